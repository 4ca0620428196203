#pragma once
// The builders of the program's HTTP clients and transports. Every transport
// starts from the default settings, dials with the racing dial and asks a
// proxy function for each request; the hub's clients share one transport per
// set of endpoints, replaced when the proxy route to any of them changes.
//
// Thread-safety: any thread; the clients and transports returned may be used
// from many threads at once.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/primitives/netproxy/http.h"
#include "backend/primitives/netproxy/transport.h"

namespace zolt::netproxy {

// A client over a new transport with the full proxy chain, or with the proxy
// typed in `explicit_proxy` when it is not blank: an http(s) proxy then
// carries every request (loopback targets too); a socks5/socks5h proxy, with
// the user name and password of its URL if any, carries every request with
// target names unresolved, reached directly. Errors: those of
// ParseExplicitURL, or "invalid proxy url" for an unusable SOCKS5 URL. A zero
// timeout means no overall limit.
[[nodiscard]] Result<Client> HTTPClient(std::string_view explicit_proxy, std::chrono::nanoseconds timeout);
// The same with the chain that leaves out the user's own proxy setting; for
// requests to AI providers.
[[nodiscard]] Result<Client> ProviderHTTPClient(std::string_view explicit_proxy, std::chrono::nanoseconds timeout);
[[nodiscard]] Result<Client> explicitOrChainClient(std::string_view explicit_proxy, std::chrono::nanoseconds timeout,
                                                   ProxyFunc chain);

// A new transport with the racing dial and the full chain; callers may change
// its options before the first request.
std::shared_ptr<Transport> ProxyResolverTransport();
std::shared_ptr<RoundTripper> ProxyResolverRoundTripper();
Client ProxyResolverHTTPClient(std::chrono::nanoseconds timeout);

// A client over the transport shared by every caller naming the same
// endpoints (compared as lower-cased scheme://host, in any order). The
// transport is replaced, and the old one's idle connections closed, when the
// proxy route to any endpoint changed since it was built. Without a usable
// endpoint, or when the chain fails, a fresh client that shares nothing.
Client SharedHTTPClient(std::chrono::nanoseconds timeout, const std::vector<std::string>& endpoints);

// Fits `transport` with the racing dial over its dial function and `proxy`.
void withRacingDial(Transport& transport, ProxyFunc proxy);

// The cache key and route label of an endpoint list, or nullopt.
struct SharedRoutes {
  std::string key;
  std::string label;
};
std::optional<SharedRoutes> sharedRoutes(const std::vector<std::string>& endpoints);

// How many transports the shared cache holds; emptying it.
size_t SharedTransportCountForTest();
void ClearSharedTransportsForTest();

}  // namespace zolt::netproxy
