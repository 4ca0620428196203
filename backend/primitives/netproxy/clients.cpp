#include "backend/primitives/netproxy/clients.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/netproxy/proxy.h"

namespace zolt::netproxy {
namespace {

constexpr size_t kMaxSharedTransports = 8;

struct SharedTransport {
  std::string routes;
  const TransportOptions* base = nullptr;
  std::shared_ptr<Transport> transport;
};

struct SharedCache {
  std::mutex mu;
  std::map<std::string, SharedTransport> entries;  // Guarded by mu.
};

// Per process: one transport per set of routes serves every client that dials them.
SharedCache& Shared() {
  static SharedCache* cache = new SharedCache();
  return *cache;
}

std::shared_ptr<Transport> NewFittedTransport(ProxyFunc proxy) {
  auto transport = std::make_shared<Transport>(DefaultTransportOptions());
  withRacingDial(*transport, std::move(proxy));
  return transport;
}

}  // namespace

void withRacingDial(Transport& transport, ProxyFunc proxy) {
  DialFunc base = transport.options().dial ? transport.options().dial : DefaultDialer().AsFunc();
  transport.options().dial = RacingDial(std::move(base));
  transport.options().proxy = std::move(proxy);
}

Result<Client> explicitOrChainClient(std::string_view explicit_proxy, std::chrono::nanoseconds timeout,
                                     ProxyFunc chain) {
  auto transport = NewFittedTransport(std::move(chain));
  if (!ascii::TrimSpace(explicit_proxy).empty()) {
    const URL proxy = TRY(ParseExplicitURL(explicit_proxy));
    if (proxy.scheme != "http" && proxy.scheme != "https") {
      // SOCKS5: libcurl speaks the protocol, with names unresolved; the
      // connection to the proxy is made directly, without a race.
      const std::string port = proxy.Port();
      if (!port.empty()) {
        int n = 0;
        const bool digits = port.size() <= 5 && std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; });
        if (digits) n = std::stoi(port);
        if (!digits || n < 1 || n > 65535) return Fail("invalid proxy url");
      }
      transport->options().dial = DefaultDialer().AsFunc();
    }
    transport->options().proxy = [proxy](const Request&) -> Result<std::optional<URL>> { return proxy; };
  }
  return Client(transport, timeout);
}

Result<Client> HTTPClient(std::string_view explicit_proxy, std::chrono::nanoseconds timeout) {
  return explicitOrChainClient(explicit_proxy, timeout, ProxyEnvOrSystem);
}

Result<Client> ProviderHTTPClient(std::string_view explicit_proxy, std::chrono::nanoseconds timeout) {
  return explicitOrChainClient(explicit_proxy, timeout, MachineProxyFor);
}

std::shared_ptr<Transport> ProxyResolverTransport() { return NewFittedTransport(ProxyEnvOrSystem); }

std::shared_ptr<RoundTripper> ProxyResolverRoundTripper() { return ProxyResolverTransport(); }

Client ProxyResolverHTTPClient(std::chrono::nanoseconds timeout) { return Client(ProxyResolverRoundTripper(), timeout); }

std::optional<SharedRoutes> sharedRoutes(const std::vector<std::string>& endpoints) {
  std::map<std::string, std::string> routes;  // Sorted by byte order.
  for (const std::string& text : endpoints) {
    auto url = ParseURL(ascii::TrimSpace(text));
    if (!url || url->scheme.empty() || url->host.empty()) continue;
    const std::string target = ascii::Lower(url->scheme) + "://" + ascii::Lower(url->host);
    if (routes.contains(target)) continue;
    URL bare;
    bare.scheme = url->scheme;
    bare.host = url->host;
    auto proxy = ProxyEnvOrSystem(Request{.url = bare});
    if (!proxy) return std::nullopt;
    routes[target] = *proxy ? (*proxy)->String() : "direct";
  }
  if (routes.empty()) return std::nullopt;
  SharedRoutes out;
  for (const auto& [target, route] : routes) {
    if (!out.key.empty()) {
      out.key += ' ';
      out.label += ' ';
    }
    out.key += target;
    out.label += target + " via " + route;
  }
  return out;
}

Client SharedHTTPClient(std::chrono::nanoseconds timeout, const std::vector<std::string>& endpoints) {
  const auto routes = sharedRoutes(endpoints);
  if (!routes) return ProxyResolverHTTPClient(timeout);
  const TransportOptions* base = &DefaultTransportOptions();
  std::vector<std::shared_ptr<Transport>> retired;
  std::shared_ptr<Transport> transport;
  {
    SharedCache& cache = Shared();
    std::lock_guard lock(cache.mu);
    auto it = cache.entries.find(routes->key);
    if (it != cache.entries.end() && it->second.routes == routes->label && it->second.base == base) {
      transport = it->second.transport;
    } else {
      if (it != cache.entries.end()) {
        retired.push_back(it->second.transport);
      } else if (cache.entries.size() >= kMaxSharedTransports) {
        for (auto& [key, entry] : cache.entries) retired.push_back(entry.transport);
        cache.entries.clear();
      }
      transport = NewFittedTransport(ProxyEnvOrSystem);
      cache.entries[routes->key] = SharedTransport{routes->label, base, transport};
    }
  }
  for (const auto& old : retired) old->CloseIdleConnections();
  return Client(transport, timeout);
}

size_t SharedTransportCountForTest() {
  SharedCache& cache = Shared();
  std::lock_guard lock(cache.mu);
  return cache.entries.size();
}

void ClearSharedTransportsForTest() {
  SharedCache& cache = Shared();
  std::lock_guard lock(cache.mu);
  cache.entries.clear();
}

}  // namespace zolt::netproxy
