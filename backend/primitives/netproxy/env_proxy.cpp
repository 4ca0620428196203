#include "backend/primitives/netproxy/env_proxy.h"

#include <algorithm>

#include <fmt/format.h>

#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/sys/env.h"

namespace zolt::netproxy {
namespace {

std::string EnvAny(const char* upper, const char* lower) { return sys::EnvOr(upper, sys::EnvOr(lower, "")); }

// The value with any user information hidden, for error texts.
std::string Redacted(std::string_view value) {
  const size_t at = value.rfind('@');
  if (at == std::string_view::npos) return std::string(value);
  const size_t scheme = value.find("://");
  const size_t from = scheme == std::string_view::npos || scheme > at ? 0 : scheme + 3;
  return std::string(value.substr(0, from)) + "***" + std::string(value.substr(at));
}

Result<std::optional<URL>> ParseProxy(const std::string& proxy) {
  auto url = ParseURL(proxy);
  if (!url || (url->scheme != "http" && url->scheme != "https" && url->scheme != "socks5")) {
    // A bare "host:port" reads as an http proxy.
    if (auto with_scheme = ParseURL("http://" + proxy)) return std::optional<URL>(*with_scheme);
  }
  if (!url) {
    // The parser's reason without its copy of the value, which may hold a password.
    std::string reason = url.error().Text();
    if (const std::string prefix = "parse \"" + proxy + "\": "; reason.starts_with(prefix)) {
      reason.erase(0, prefix.size());
    }
    return Fail(fmt::format("invalid proxy address \"{}\": {}", Redacted(proxy), reason));
  }
  return std::optional<URL>(*url);
}

}  // namespace

EnvProxyConfig::EnvProxyConfig(std::string http_proxy, std::string https_proxy, std::string no_proxy)
    : http_proxy_(std::move(http_proxy)), https_proxy_(std::move(https_proxy)) {
  auto add = [this](const std::string& p) {
    if (auto cidr = ParseCIDR(p)) {
      cidrs_.push_back(*cidr);
      return;
    }
    std::string host = p;
    std::string port;
    if (auto split = SplitHostPort(p)) {
      host = split->first;
      port = split->second;
      if (host.empty()) return;  // A port without a host names nothing.
    }
    if (auto ip = ParseIP(host)) {
      ips_.push_back({*ip, port});
      return;
    }
    if (host.empty()) return;
    if (host.starts_with("*.")) host.erase(0, 1);
    bool match_host = false;
    if (host[0] != '.') {
      match_host = true;
      host = "." + host;
    }
    domains_.push_back({host, port, match_host});
  };
  std::string_view rest = no_proxy;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string p = ascii::Lower(ascii::TrimSpace(rest.substr(0, comma)));
    if (p == "*") {
      all_ = true;
      return;
    }
    if (!p.empty()) add(p);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

EnvProxyConfig EnvProxyConfig::FromEnvironment() {
  return EnvProxyConfig(EnvAny("HTTP_PROXY", "http_proxy"), EnvAny("HTTPS_PROXY", "https_proxy"),
                        EnvAny("NO_PROXY", "no_proxy"));
}

bool EnvProxyConfig::UseProxy(const URL& target) const {
  const std::string host = ascii::Lower(target.Hostname());
  std::string port = target.Port();
  if (port.empty()) {
    if (target.scheme == "http") port = "80";
    if (target.scheme == "https") port = "443";
    if (target.scheme == "socks5") port = "1080";
  }
  if (host.empty() && port.empty()) return true;
  if (host == "localhost") return false;
  const auto ip = ParseIP(host);
  if (ip && ip->IsLoopback()) return false;
  if (all_) return false;
  if (ip) {
    for (const IPNet& net : cidrs_) {
      if (net.Contains(*ip)) return false;
    }
    for (const IPMatch& m : ips_) {
      if (m.ip == *ip && (m.port.empty() || m.port == port)) return false;
    }
  }
  for (const DomainMatch& m : domains_) {
    if (host.ends_with(m.host) || (m.match_host && host == std::string_view(m.host).substr(1))) {
      if (m.port.empty() || m.port == port) return false;
    }
  }
  return true;
}

Result<std::optional<URL>> EnvProxyConfig::ProxyForURL(const URL& target) const {
  const std::string* proxy = nullptr;
  if (target.scheme == "https") {
    proxy = &https_proxy_;
  } else if (target.scheme == "http") {
    proxy = &http_proxy_;
  }
  if (proxy == nullptr || proxy->empty()) return std::optional<URL>();
  if (!UseProxy(target)) return std::optional<URL>();
  return ParseProxy(*proxy);
}

}  // namespace zolt::netproxy
