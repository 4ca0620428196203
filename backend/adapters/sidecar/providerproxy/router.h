#pragma once
// The engine's loopback forward proxy: listens on 127.0.0.1 on a port the
// system picks, admits only the user "zolt" with a secret drawn for each
// listener, tunnels CONNECT requests and forwards absolute-form requests,
// choosing for every target the upstream it goes through (a provider's proxy,
// the proxy policy locks, or none).
//
//   auto router = providerProxyRouter::Create(agent_home);   // chooses per host
//   std::string url = TRY(router->ensureStarted());          // "" = nothing to serve
//   ... the engine is told `url` in its proxy variables ...
//   router->close();                                         // at engine stop
//
// A fixed router (newFixedProviderProxyRouter) sends every target through one
// upstream; the follow shell fronts the system proxy and follows it when it
// changes (follow.h). Redirects are answered to the client as they come.
//
// Thread-safety: any thread; each connection is served on a task of its own
// and every tunnel adds two copy tasks. Routers are shared (tasks of the
// listener keep it alive), hence the factories returning shared_ptr.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backend/adapters/sidecar/providerproxy/proxy_listener.h"
#include "backend/adapters/sidecar/providerproxy/upstream.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/netproxy/http.h"
#include "backend/primitives/netproxy/transport.h"

namespace zolt::sidecar::providerproxy {

class systemProxyFollower;

// Generations of a loopback listener: which serving started last and which
// ended last. Lock-free; any thread.
class listenerGeneration {
 public:
  std::uint64_t nextServeGeneration() { return serve_gen_.fetch_add(1) + 1; }
  // Raises the stopped generation to `g`; never lowers it.
  void markServeStopped(std::uint64_t g);
  bool alive() const;
  std::uint64_t currentServeGeneration() const { return serve_gen_.load(); }
  // Whether serving `g` has ended or a newer one has started.
  bool generationOver(std::uint64_t g) const;

 private:
  std::atomic<std::uint64_t> serve_gen_{0};
  std::atomic<std::uint64_t> stopped_gen_{0};
};

// The user and password of a Proxy-Authorization value ("Basic", any case,
// then padded standard base64 of "user:password"); nullopt when it is not one.
std::optional<std::pair<std::string, std::string>> proxyBasicAuth(std::string_view header);
// 32 random bytes in unpadded URL-safe base64 (43 characters).
Result<std::string> providerProxySecret();
// Whether two texts are equal, taking the same time wherever they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);
// Deletes the headers a `Connection` value names, then the hop-by-hop headers.
void stripHopByHopHeaders(netproxy::Headers& header);
// The provider id whose API host `host` is or is a subdomain of; "" for none.
// `host` may carry a scheme, a port or IPv6 brackets.
std::string providerForProxyHost(std::string_view host);

class providerProxyRouter : public std::enable_shared_from_this<providerProxyRouter> {
 public:
  // The supervisor's router: upstreams chosen per host from `agent_dir`.
  static std::shared_ptr<providerProxyRouter> Create(std::filesystem::path agent_dir);
  // Every target through `upstream` (trimmed).
  static std::shared_ptr<providerProxyRouter> newFixedProviderProxyRouter(std::string_view upstream);
  // The follow shell: every target through the system proxy `follow` names.
  static std::shared_ptr<providerProxyRouter> newFollowShell(std::shared_ptr<systemProxyFollower> follow);

  ~providerProxyRouter();
  providerProxyRouter(const providerProxyRouter&) = delete;
  providerProxyRouter& operator=(const providerProxyRouter&) = delete;

  // The URL to hand out ("http://zolt:<secret>@127.0.0.1:<port>"), starting a
  // listener when none serves; the same URL while one serves. "" with no error
  // when there is nothing to serve (no fixed upstream, no locked proxy, no
  // provider proxy configured). Errors: "provider proxy auth: <cause>", or
  // the listen error. Blocks briefly.
  Result<std::string> ensureStarted();
  // Stops accepting, waits at most the grace for requests in progress, and
  // forgets the credentials and cached transports. Tunnels already open run on.
  void close();
  bool alive() const { return generation_.alive(); }
  std::string handedOutURL() const;

  // The upstream for a target host ("" = direct).
  std::string proxyForHost(std::string_view host) const;
  // The cached transport for `upstream`, built on first use; the cache holds
  // 32 upstreams and is emptied whole when a 33rd comes.
  Result<std::shared_ptr<netproxy::Transport>> transportForProxyURL(const std::string& upstream);
  Result<std::shared_ptr<netproxy::Transport>> transportForHost(std::string_view host);

  // The follow shell's ways to a target (follow.cpp).
  Result<UpstreamConn> followDial(const ctx::Context& context, std::string_view target);
  Result<netproxy::Response> followRoundTrip(const netproxy::Request& request);
  const std::shared_ptr<systemProxyFollower>& follow() const { return follow_; }

  std::size_t transportCacheSizeForTest() const;
  // How long close waits for requests in progress (1 s).
  void SetCloseGraceForTest(std::chrono::nanoseconds grace) { close_grace_ = grace; }


 private:
  providerProxyRouter(std::filesystem::path agent_dir, std::string fixed, std::shared_ptr<systemProxyFollower> follow);

  bool authorized(std::string_view proxy_authorization) const;
  Result<UpstreamConn> dialTarget(const ctx::Context& context, std::string_view target);
  Result<netproxy::Response> roundTripProxied(const netproxy::Request& request);
  ProxyNext answer(ProxyConnection& connection, ProxyRequest& request);

  const std::filesystem::path agent_dir_;
  const std::string fixed_proxy_url_;
  const std::shared_ptr<systemProxyFollower> follow_;
  std::chrono::nanoseconds close_grace_{std::chrono::seconds(1)};

  mutable std::mutex mu_;
  std::shared_ptr<ProxyListener> srv_;  // Guarded by mu_.
  std::string url_;               // Guarded by mu_.
  std::string auth_user_;         // Guarded by mu_.
  std::string auth_pass_;         // Guarded by mu_.
  listenerGeneration generation_;

  mutable std::mutex transport_mu_;  // Taken after mu_, never before.
  std::map<std::string, std::shared_ptr<netproxy::Transport>> transport_cache_;  // Guarded by transport_mu_.
};

// The number of upstreams a router keeps transports for.
inline constexpr std::size_t kTransportCacheLimit = 32;

}  // namespace zolt::sidecar::providerproxy
