#include "backend/adapters/sidecar/providerproxy/inject.h"

#include <algorithm>

#include "backend/adapters/sidecar/providerproxy/router.h"
#include "backend/adapters/sidecar/providerproxy/selection.h"
#include "backend/adapters/sidecar/spawnenv/logger.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/netproxy/system_proxy.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::sidecar::providerproxy {
namespace {

std::mutex hooks_mu;  // Guards the two hooks; held only to copy them.
SystemProxyResolver& Resolver() {
  static auto* resolver = new SystemProxyResolver();
  return *resolver;
}
BypassPatternSupplier& Bypass() {
  static auto* supplier = new BypassPatternSupplier();
  return *supplier;
}

constexpr std::string_view kProxyNames[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                            "http_proxy",  "ALL_PROXY",   "all_proxy"};

bool IsProxyName(std::string_view name) {
  return std::find(std::begin(kProxyNames), std::end(kProxyNames), name) != std::end(kProxyNames);
}

bool IsSocks(const netproxy::URL& url) { return url.scheme == "socks5" || url.scheme == "socks5h"; }

}  // namespace

void SetSystemProxyResolver(SystemProxyResolver resolver) {
  const std::lock_guard lock(hooks_mu);
  Resolver() = std::move(resolver);
}

SystemProxyResolver InstalledSystemProxyResolver() {
  const std::lock_guard lock(hooks_mu);
  return Resolver();
}

void SetSystemProxyBypassSupplier(BypassPatternSupplier supplier) {
  const std::lock_guard lock(hooks_mu);
  Bypass() = std::move(supplier);
}

bool envNamesProxy(const spawnenv::EnvList& env) {
  for (const auto& entry : env) {
    const auto name = envEntryName(entry);
    if (name && IsProxyName(*name) && entry.size() > name->size() + 1) return true;
  }
  return false;
}

std::vector<resolvedSystemProxy> systemProxiesForDaemon(const std::vector<std::string>& schemes) {
  const SystemProxyResolver resolver = InstalledSystemProxyResolver();
  std::vector<std::optional<netproxy::URL>> proxies(schemes.size());
  std::vector<std::string> socks;
  for (std::size_t i = 0; i < schemes.size(); ++i) {
    const std::string answer = resolver ? resolver(schemes[i]) : "";
    if (utf8::TrimUnicodeSpace(answer).empty()) continue;
    auto parsed = parseProviderProxyURL(answer);
    if (!parsed) continue;
    proxies[i] = *parsed;
    if (IsSocks(*parsed)) socks.push_back(parsed->String());
  }
  if (auto followed = followedSystemProxies(schemes, proxies)) return *followed;
  const auto bridges = SocksBridges().ensure(socks);
  std::vector<resolvedSystemProxy> out(schemes.size());
  for (std::size_t i = 0; i < schemes.size(); ++i) {
    if (!proxies[i]) continue;
    const std::string text = proxies[i]->String();
    if (IsSocks(*proxies[i])) {
      if (const auto it = bridges.find(text); it != bridges.end()) {
        out[i] = {.proxy = it->second, .upstream = redactProxyURLString(text)};
      }
    } else {
      out[i] = {.proxy = text, .upstream = ""};
    }
  }
  return out;
}

spawnenv::EnvList injectSystemProxyEnv(spawnenv::EnvList env) {
  if (!InstalledSystemProxyResolver() || envNamesProxy(env)) return env;
  const auto resolved = systemProxiesForDaemon({"https", "http"});
  const resolvedSystemProxy& https = resolved[0];
  const resolvedSystemProxy& http = resolved[1];
  spawnenv::EnvList added;
  if (!https.proxy.empty()) {
    added.push_back("HTTPS_PROXY=" + https.proxy);
    added.push_back("https_proxy=" + https.proxy);
  }
  if (!http.proxy.empty()) {
    added.push_back("HTTP_PROXY=" + http.proxy);
    added.push_back("http_proxy=" + http.proxy);
  }
  if (!https.proxy.empty() && https.proxy == http.proxy && !https.upstream.empty() && !http.upstream.empty()) {
    added.push_back("ALL_PROXY=" + https.proxy);
    added.push_back("all_proxy=" + https.proxy);
  }
  if (added.empty()) return env;
  const resolvedSystemProxy& first = !https.proxy.empty() ? https : http;
  added.push_back("ZOLT_PROXY_ORIGIN=os-system" + (first.upstream.empty() ? "" : ";" + first.upstream));

  spawnenv::EnvList out;
  out.reserve(env.size() + added.size());
  for (auto& entry : env) {
    const auto name = envEntryName(entry);
    const bool empty_value = name && entry.size() == name->size() + 1;
    if (name && empty_value && (IsProxyName(*name) || *name == "ZOLT_PROXY_ORIGIN")) continue;
    out.push_back(std::move(entry));
  }
  out.insert(out.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));

  BypassPatternSupplier supplier;
  {
    const std::lock_guard lock(hooks_mu);
    supplier = Bypass();
  }
  if (supplier) {
    if (const auto patterns = supplier(); !patterns.empty()) out = mergeNoProxyPatterns(std::move(out), patterns);
  }
  return out;
}

socksBridgePool::socksBridgePool(Factory factory) : factory_(std::move(factory)) {}

std::map<std::string, std::string> socksBridgePool::ensure(const std::vector<std::string>& socks_urls) {
  const std::lock_guard lock(mu_);
  std::map<std::string, std::string> out;
  for (const std::string& url : socks_urls) {
    if (out.contains(url)) continue;
    if (const auto it = shells_.find(url); it != shells_.end()) {
      if (it->second->alive()) {
        out[url] = urls_[url];
        continue;
      }
      it->second->close();
      shells_.erase(it);
      urls_.erase(url);
    }
    auto shell = factory_(url);
    auto started = shell->ensureStarted();
    if (!started) {
      spawnenv::Log().Warn("system SOCKS proxy bridge unavailable", {{"err", started.error()}});
      continue;
    }
    shells_[url] = shell;
    urls_[url] = *started;
    out[url] = *started;
  }
  return out;
}

std::vector<std::shared_ptr<providerProxyRouter>> socksBridgePool::detachExcept(const std::vector<std::string>& keep) {
  const std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<providerProxyRouter>> taken;
  for (auto it = urls_.begin(); it != urls_.end();) {
    if (std::find(keep.begin(), keep.end(), it->second) != keep.end()) {
      ++it;
      continue;
    }
    taken.push_back(shells_[it->first]);
    shells_.erase(it->first);
    it = urls_.erase(it);
  }
  return taken;
}

socksBridgePool& SocksBridges() {
  static auto* pool = new socksBridgePool(
      [](const std::string& url) { return providerProxyRouter::newFixedProviderProxyRouter(url); });
  return *pool;
}

std::string joinNoProxyPatterns(std::string_view existing, const std::vector<std::string>& patterns) {
  std::vector<std::string> parts;
  std::string_view rest = existing;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view part = utf8::TrimUnicodeSpace(rest.substr(0, comma));
    if (!part.empty() && std::find(parts.begin(), parts.end(), part) == parts.end()) parts.emplace_back(part);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  for (const auto& pattern : patterns) {
    if (!pattern.empty() && std::find(parts.begin(), parts.end(), pattern) == parts.end()) parts.push_back(pattern);
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
  return out;
}

spawnenv::EnvList mergeNoProxyPatterns(spawnenv::EnvList env, const std::vector<std::string>& patterns) {
  bool found = false;
  for (auto& entry : env) {
    const auto name = envEntryName(entry);
    if (!name || (*name != "NO_PROXY" && *name != "no_proxy")) continue;
    found = true;
    const std::string key(*name);
    const std::string value = entry.substr(key.size() + 1);
    if (utf8::TrimUnicodeSpace(value) == "*") continue;
    entry = key + "=" + joinNoProxyPatterns(value, patterns);
  }
  if (!found) {
    const std::string joined = joinNoProxyPatterns("", patterns);
    env.push_back("NO_PROXY=" + joined);
    env.push_back("no_proxy=" + joined);
  }
  return env;
}

std::string firstNonEmptyEnvValue(const spawnenv::EnvList& env, const std::vector<std::string_view>& names) {
  for (const std::string_view wanted : names) {
    for (const auto& entry : env) {
      const auto name = envEntryName(entry);
      if (!name || ascii::Lower(*name) != ascii::Lower(wanted)) continue;
      const std::string value = entry.substr(name->size() + 1);
      if (!utf8::TrimUnicodeSpace(value).empty()) return value;
      break;
    }
  }
  return "";
}

DaemonProxyFacts daemonProxyFactsFrom(const spawnenv::EnvList& env) {
  DaemonProxyFacts facts;
  facts.Bypass = firstNonEmptyEnvValue(env, {"NO_PROXY", "no_proxy"});
  const std::string proxy = firstNonEmptyEnvValue(
      env, {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"});
  if (proxy.empty()) return facts;
  facts.Proxy = redactProxyURLString(proxy);
  const std::string origin = firstNonEmptyEnvValue(env, {"ZOLT_PROXY_ORIGIN"});
  if (origin.empty()) {
    facts.Source = "inherited";
    return facts;
  }
  const auto semicolon = origin.find(';');
  facts.Source = std::string(utf8::TrimUnicodeSpace(std::string_view(origin).substr(0, semicolon)));
  if (semicolon != std::string::npos) {
    facts.Upstream = std::string(utf8::TrimUnicodeSpace(std::string_view(origin).substr(semicolon + 1)));
  }
  return facts;
}

DaemonProxyFacts reflectFollowShell(DaemonProxyFacts facts) {
  if (facts.Source != "os-system" || facts.Upstream.empty()) return facts;
  const auto shell = currentFollowShell();
  if (!shell || redactProxyURLString(shell->handedOutURL()) != facts.Proxy) return facts;
  for (const char* scheme : {"https", "http"}) {
    if (const std::string upstream = shell->follow()->upstream(scheme); !upstream.empty()) {
      facts.Upstream = redactProxyURLString(upstream);
      break;
    }
  }
  return facts;
}

}  // namespace zolt::sidecar::providerproxy
