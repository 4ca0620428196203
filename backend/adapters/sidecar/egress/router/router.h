#pragma once
// The egress policy router: a loopback forward proxy for the engine that asks
// the egress policy about the host of every request and then tunnels
// (CONNECT) or forwards (absolute-form) it, directly or through the user's
// own upstream proxy, or refuses it with 403 and the reason in
// `X-Zolt-Egress-Deny`. It admits only the user "zolt" with a secret drawn for
// each listener; each listener is one generation of `listenerGeneration`, and
// a hook hears when a generation ended (the approval broker withdraws its
// questions there).
//
//   auto router = egressPolicyRouter::Create(policy, "kernel_sidecar", requesterFromPorts, "");
//   router->setUpstream(user_proxy);                 // "" = direct
//   std::string url = TRY(router->ensureStarted());  // same URL while alive
//   router->close();                                 // ends the generation
//
// Thread-safety: any thread; each connection is served on a task of its own
// and a tunnel adds two copy tasks. Created as shared_ptr: the listener's
// tasks hold the router weakly.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/adapters/sidecar/egress/requester/requester.h"
#include "backend/adapters/sidecar/providerproxy/follow.h"
#include "backend/adapters/sidecar/providerproxy/router.h"
#include "backend/adapters/sidecar/providerproxy/upstream.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/netproxy/transport.h"

namespace zolt::sidecar::egress {

// The lane of the engine as a requester.
inline constexpr std::string_view kKernelSidecarLane = "kernel_sidecar";

struct egressVerdict {
  bool allow = false;
  std::string reason;  // The deny reason; "" when allowed.
};

using RequesterFunc =
    std::function<EgressRequester(std::string_view lane, std::uint16_t client_port, std::uint16_t server_port)>;

// Who asked, worked out at most once per request and only when needed.
// Thread-safety: Get may be called from several threads at once.
class egressRequesterLookup {
 public:
  egressRequesterLookup(std::string lane, RequesterFunc resolve, std::uint16_t client_port, std::uint16_t server_port,
                        std::optional<std::uint64_t> generation)
      : lane_(std::move(lane)),
        resolve_(std::move(resolve)),
        client_port_(client_port),
        server_port_(server_port),
        generation_(generation) {}
  EgressRequester Get();
  // The listener generation that accepted the request's connection.
  std::optional<std::uint64_t> askedGeneration() const { return generation_; }

 private:
  const std::string lane_;
  const RequesterFunc resolve_;
  const std::uint16_t client_port_;
  const std::uint16_t server_port_;
  const std::optional<std::uint64_t> generation_;
  std::once_flag once_;
  EgressRequester value_;  // Written once under once_.
};

// The decision for one host.
class egressPolicy {
 public:
  virtual ~egressPolicy() = default;
  virtual egressVerdict decideHost(std::string_view host, egressRequesterLookup& lookup) = 0;
};

// The host of an authority: the host when it splits into host and port, else
// the text without its surrounding "[" and "]".
std::string egressHostOnly(std::string_view authority);

class egressPolicyRouter : public std::enable_shared_from_this<egressPolicyRouter> {
 public:
  // `policy` may be null: then every host is allowed.
  static std::shared_ptr<egressPolicyRouter> Create(std::shared_ptr<egressPolicy> policy, std::string lane,
                                                    RequesterFunc requester_of, std::string_view upstream);
  ~egressPolicyRouter();
  egressPolicyRouter(const egressPolicyRouter&) = delete;
  egressPolicyRouter& operator=(const egressPolicyRouter&) = delete;

  // The URL for the engine ("http://zolt:<secret>@127.0.0.1:<port>"),
  // starting a listener when none serves. Errors: "provider proxy auth:
  // <cause>", or the listen error; nothing changes then.
  Result<std::string> ensureStarted();
  bool alive() const { return generation_.alive(); }
  // Stops accepting, waits up to the grace for requests in progress, forgets
  // URL and credentials and drops the cached transport. Open tunnels run on.
  void close();
  // The upstream for forwarded traffic (trimmed; "" = direct). A system
  // proxy hop named here stays up while it is the upstream, though the
  // engine's own variables no longer name it.
  void setUpstream(std::string_view upstream);
  std::string currentUpstream() const;
  // Called with the generation after each serving ended.
  void onGenerationEnded(std::function<void(std::uint64_t)> ended);
  // The policy asked for every request (null: everything is allowed).
  void setPolicy(std::shared_ptr<egressPolicy> policy);

  std::uint64_t currentServeGeneration() const { return generation_.currentServeGeneration(); }
  bool generationOver(std::uint64_t g) const { return generation_.generationOver(g); }

  // How long close waits for requests in progress (1 s).
  void SetCloseGraceForTest(std::chrono::nanoseconds grace) { close_grace_ = grace; }
  // The address listened on instead of 127.0.0.1 (one that cannot be bound
  // makes every start fail).
  void SetListenAddressForTest(std::string address) { listen_address_ = std::move(address); }


 private:
  egressPolicyRouter(std::shared_ptr<egressPolicy> policy, std::string lane, RequesterFunc requester_of,
                     std::string upstream);

  bool authorized(std::string_view proxy_authorization) const;
  egressVerdict decide(std::string_view host, egressRequesterLookup& lookup) const;
  Result<std::shared_ptr<netproxy::Transport>> upstreamTransport();
  Result<providerproxy::UpstreamConn> dialTarget(const ctx::Context& context, std::string_view address);
  providerproxy::ProxyNext answer(providerproxy::ProxyConnection& connection, providerproxy::ProxyRequest& request,
                                  std::uint16_t port, std::uint64_t generation);

  const std::string lane_;
  const RequesterFunc requester_of_;
  std::chrono::nanoseconds close_grace_{std::chrono::seconds(1)};
  std::string listen_address_{"127.0.0.1"};

  mutable std::mutex mu_;
  std::shared_ptr<egressPolicy> policy_;                 // Guarded by mu_.
  std::shared_ptr<providerproxy::ProxyListener> srv_;    // Guarded by mu_.
  std::string url_;                                      // Guarded by mu_.
  std::string auth_user_;                                // Guarded by mu_.
  std::string auth_pass_;                                // Guarded by mu_.
  std::function<void(std::uint64_t)> generation_ended_;  // Guarded by mu_.
  providerproxy::listenerGeneration generation_;

  mutable std::mutex transport_mu_;  // Taken after mu_, never before.
  std::string upstream_;                               // Guarded by transport_mu_.
  providerproxy::ProxyHopLease upstream_lease_;        // Guarded by transport_mu_; names upstream_.
  std::shared_ptr<netproxy::Transport> transport_;     // Guarded by transport_mu_.
};

}  // namespace zolt::sidecar::egress
