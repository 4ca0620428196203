#pragma once
// The common reading of the proxy environment variables: HTTP_PROXY for http
// targets, HTTPS_PROXY for https targets, and the NO_PROXY exclusions
// (comma-separated; "*" excludes everything; IP addresses, CIDR ranges, host
// names with an optional port; a name excludes itself and its subdomains, a
// leading "." or "*." only the subdomains; IPv6 addresses with or without
// brackets). Loopback targets are never proxied; a value without a scheme is
// an http proxy, a value with one must be a whole http, https, socks5 or
// socks5h URL with a host. Internal to netproxy.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/primitives/netproxy/ip.h"
#include "backend/primitives/netproxy/url.h"

namespace zolt::netproxy {

class EnvProxyConfig {
 public:
  EnvProxyConfig(std::string http_proxy, std::string https_proxy, std::string no_proxy);
  // HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy, NO_PROXY/no_proxy as set now.
  static EnvProxyConfig FromEnvironment();

  // The proxy for `target`, none, or "invalid proxy address ..." when the
  // value that applies does not parse; that text never holds the value's
  // user information.
  Result<std::optional<URL>> ProxyForURL(const URL& target) const;

 private:
  bool UseProxy(const URL& target) const;

  struct DomainMatch {
    std::string host;  // With a leading ".".
    std::string port;
    bool match_host;   // Also the name itself, not only its subdomains.
  };
  struct IPMatch {
    IP ip;
    std::string port;
  };
  std::string http_proxy_;
  std::string https_proxy_;
  bool all_ = false;
  std::vector<IPNet> cidrs_;
  std::vector<IPMatch> ips_;
  std::vector<DomainMatch> domains_;
};

}  // namespace zolt::netproxy
