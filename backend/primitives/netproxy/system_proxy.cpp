#include "backend/primitives/netproxy/system_proxy.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/netproxy/ip.h"

namespace zolt::netproxy {
namespace {

std::string Trim(std::string_view s) { return std::string(ascii::TrimSpace(s)); }

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (true) {
    const size_t next = s.find(sep, pos);
    out.push_back(s.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  return out;
}

std::optional<InternetSettings> ReadPlatformSettings() {
  if (auto gnome = ReadGnomeProxySettings()) return gnome;
  return ReadKdeProxySettings();
}

// The kept reading and the source it came from; per process, as the system's
// settings are. One mutex guards both; it is never held while the source runs,
// so concurrent misses may both read.
struct SettingsCache {
  std::mutex mu;
  InternetSettingsReader reader;                           // Guarded by mu; empty: the platform's.
  std::uint64_t generation = 0;                            // Guarded by mu; bumped by every drop.
  std::optional<std::chrono::steady_clock::time_point> at;  // Guarded by mu.
  std::optional<InternetSettings> value;                   // Guarded by mu.
};

SettingsCache& Cache() {
  static SettingsCache* cache = new SettingsCache();
  return *cache;
}

// Forgets the kept reading; a read in flight will not keep its result.
void DropLocked(SettingsCache& cache) {
  ++cache.generation;
  cache.at.reset();
  cache.value.reset();
}

std::optional<InternetSettings> ReadSettings() {
  SettingsCache& cache = Cache();
  InternetSettingsReader reader;
  std::uint64_t generation = 0;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(cache.mu);
    if (cache.at && now - *cache.at < kSystemProxyCacheTTL) return cache.value;
    reader = cache.reader;
    generation = cache.generation;
  }
  std::optional<InternetSettings> value = reader ? reader() : ReadPlatformSettings();
  std::lock_guard lock(cache.mu);
  // A drop while reading means the reading may be stale: hand it out once, keep nothing.
  if (cache.generation == generation) {
    cache.at = now;
    cache.value = value;
  }
  return value;
}

}  // namespace

std::optional<WinINETEndpoint> winINETEndpoint(std::string_view text, std::string_view default_scheme) {
  const std::string trimmed = Trim(text);
  const size_t sep = trimmed.find("://");
  if (sep == std::string::npos) return WinINETEndpoint{std::string(default_scheme), trimmed};
  std::string host_port = trimmed.substr(sep + 3);
  if (host_port.ends_with('/')) host_port.pop_back();
  const std::string scheme = ascii::Lower(trimmed.substr(0, sep));
  std::string mapped;
  if (scheme == "http") {
    mapped = "http";
  } else if (scheme == "https") {
    mapped = "https";
  } else if (scheme == "socks" || scheme == "socks5" || scheme == "socks5h") {
    mapped = "socks5";
  } else {
    return std::nullopt;
  }
  return WinINETEndpoint{mapped, host_port};
}

std::optional<WinINETEndpointText> winINETProxyForScheme(std::string_view proxy_server, std::string_view scheme) {
  if (proxy_server.find('=') == std::string_view::npos) {
    return WinINETEndpointText{std::string(proxy_server), "http"};
  }
  std::map<std::string, std::string> entries;
  for (const std::string_view raw : Split(proxy_server, ';')) {
    const std::string piece = Trim(raw);
    const size_t eq = piece.find('=');
    if (eq == std::string::npos) continue;
    entries[ascii::Lower(Trim(piece.substr(0, eq)))] = Trim(piece.substr(eq + 1));
  }
  if (auto it = entries.find(std::string(scheme)); it != entries.end() && !it->second.empty()) {
    return WinINETEndpointText{it->second, scheme == "socks" ? "socks5" : "http"};
  }
  if (auto it = entries.find("socks"); it != entries.end() && !it->second.empty()) {
    return WinINETEndpointText{it->second, "socks5"};
  }
  return std::nullopt;
}

bool wildcardMatch(std::string_view pattern, std::string_view text) {
  const std::vector<std::string_view> pieces = Split(pattern, '*');
  if (!text.starts_with(pieces.front())) return false;
  text.remove_prefix(pieces.front().size());
  if (pieces.size() == 1) return text.empty();
  for (size_t i = 1; i + 1 < pieces.size(); ++i) {
    const size_t at = text.find(pieces[i]);
    if (at == std::string_view::npos) return false;
    text.remove_prefix(at + pieces[i].size());
  }
  return text.ends_with(pieces.back());
}

bool winINETBypasses(std::string_view host_text, std::string_view proxy_override) {
  const std::string host = ascii::Lower(Trim(host_text));
  if (host.empty() || host == "localhost") return true;
  if (auto ip = ParseIP(host); ip && ip->IsLoopback()) return true;
  for (const std::string_view raw : Split(proxy_override, ';')) {
    const std::string entry = ascii::Lower(Trim(raw));
    if (entry.empty()) continue;
    if (entry == "<local>") {
      if (host.find('.') == std::string::npos) return true;
      continue;
    }
    if (entry == host) return true;
    if (entry.find('*') != std::string::npos && wildcardMatch(entry, host)) return true;
  }
  return false;
}

std::vector<std::string> winINETOverrideToNoProxyPatterns(std::string_view proxy_override) {
  std::vector<std::string> out;
  for (const std::string_view raw : Split(proxy_override, ';')) {
    std::string entry = ascii::Lower(Trim(raw));
    if (entry.empty() || entry == "<local>") continue;
    if (entry.find('*') != std::string::npos) {
      if (!entry.starts_with("*.") || entry.find('*', 1) != std::string::npos) continue;
      entry.erase(0, 1);
    }
    if (std::ranges::find(out, entry) == out.end()) out.push_back(std::move(entry));
  }
  return out;
}

std::optional<URL> parseWinINETProxy(const InternetSettings& settings, const URL& target) {
  if (settings.ProxyEnable == 0) return std::nullopt;
  const std::string server = Trim(settings.ProxyServer);
  if (server.empty()) return std::nullopt;
  if (winINETBypasses(target.Hostname(), settings.ProxyOverride)) return std::nullopt;
  const std::string scheme = target.scheme.empty() ? "http" : ascii::Lower(target.scheme);
  const auto text = winINETProxyForScheme(server, scheme);
  if (!text) return std::nullopt;
  const auto endpoint = winINETEndpoint(text->text, text->default_scheme);
  if (!endpoint) return std::nullopt;
  auto url = ParseURL(endpoint->scheme + "://" + endpoint->host_port);
  if (!url || url->Hostname().empty() || !url->path.empty()) return std::nullopt;
  return *url;
}

std::optional<URL> systemProxyURL(const URL& target) {
  const auto settings = ReadSettings();
  if (!settings) return std::nullopt;
  return parseWinINETProxy(*settings, target);
}

bool systemProxyExceptionBypass(std::string_view host) {
  const auto settings = ReadSettings();
  if (!settings || Trim(settings->ProxyOverride).empty()) return false;
  return winINETBypasses(host, settings->ProxyOverride);
}

std::vector<std::string> SystemProxyBypassPatterns() {
  const auto settings = ReadSettings();
  if (!settings || settings->ProxyEnable == 0 || Trim(settings->ProxyServer).empty()) return {};
  return winINETOverrideToNoProxyPatterns(settings->ProxyOverride);
}

bool AutomaticProxyConfigured() {
  const auto settings = ReadSettings();
  if (!settings) return false;
  if (!settings->AutoConfigURL.empty()) return true;
  return settings->AutoDetect != 0;
}

void RefreshSystemProxy() {
  SettingsCache& cache = Cache();
  std::lock_guard lock(cache.mu);
  DropLocked(cache);
}

void SetInternetSettingsReaderForTest(InternetSettingsReader reader) {
  SettingsCache& cache = Cache();
  std::lock_guard lock(cache.mu);
  cache.reader = std::move(reader);
  DropLocked(cache);
}

}  // namespace zolt::netproxy
