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

// A proxy address as written in full: a URL of a scheme a proxy speaks, with
// a host name and, after a colon, a port. The host-and-port check refuses the
// doubled scheme "http://http://user:secret@host", which parses with host
// "http:" and the credentials in the path.
Result<URL> ParseProxyAddress(std::string_view text) {
  URL url = TRY(ParseURL(text));
  if (url.Hostname().empty()) return Fail("missing host");
  if (url.host.ends_with(':')) return Fail("invalid port \":\" after host");
  if (url.scheme != "http" && url.scheme != "https" && url.scheme != "socks5" && url.scheme != "socks5h") {
    return Fail(fmt::format("unsupported proxy scheme: {}", url.scheme));
  }
  return url;
}

// The reason keeps a quoted piece of the value only when the redacted value
// shows that piece too: a password holding "/" or "#" ends the authority
// early, and the parser then quotes part of it as the host's port.
std::string RedactedReason(std::string reason, std::string_view parsed, std::string_view shown) {
  if (const std::string prefix = fmt::format("parse \"{}\": ", parsed); reason.starts_with(prefix)) {
    reason.erase(0, prefix.size());
  }
  const size_t open = reason.find('"');
  const size_t close = reason.rfind('"');
  if (open == close) return reason;
  if (shown.find(std::string_view(reason).substr(open + 1, close - open - 1)) != std::string_view::npos) return reason;
  return "invalid userinfo";
}

// A value without a scheme is an http proxy; a value with one is used as
// written or refused, never given a second scheme.
Result<std::optional<URL>> ParseProxy(const std::string& proxy) {
  const std::string text = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
  auto url = ParseProxyAddress(text);
  if (!url) {
    const std::string shown = Redacted(proxy);
    return Fail(fmt::format("invalid proxy address \"{}\": {}", shown,
                            RedactedReason(url.error().Text(), text, shown)));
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
    } else if (host.size() > 2 && host.front() == '[' && host.back() == ']' &&
               ParseIP(std::string_view(host).substr(1, host.size() - 2))) {
      // "[fd00::1]" without a port names the address as "fd00::1" does.
      host = host.substr(1, host.size() - 2);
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
