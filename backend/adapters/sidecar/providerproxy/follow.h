#pragma once
// Following the system proxy: the engine is given one loopback router (the
// follow shell) in front of the system proxy of the moment. When an upstream
// stops accepting connections the shell asks the system again, once for all
// the connections that failed on it together, switches and retries once.
// Each repair is counted, logged and handed to the self-heal sink.
//
// Also retiring the loopback hops (follow shell, SOCKS bridges) that a newly
// spawned engine is no longer told about, except hops a live consumer holds a
// lease on (the egress router's upstream).
//
// Thread-safety: any thread. Hooks, the sink and the slot are process-wide.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/adapters/sidecar/spawnenv/envlist.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/netproxy/url.h"

namespace zolt::sidecar::providerproxy {

class providerProxyRouter;

// Whether following is allowed, and how to make the next system proxy lookup
// read the system afresh (may be empty).
using FollowAllowedFunc = std::function<bool()>;
using RefreshFunc = std::function<void()>;
// Installs the hooks; an empty `allowed` removes them.
void SetSystemProxyFollow(FollowAllowedFunc allowed, RefreshFunc refresh);
// Hooks installed, the system proxy resolver installed, and allowed says yes.
bool followSystemProxyAllowed();

// Receives (event name, fields) of every self-heal; installed by the boot
// wiring to record product analytics.
using SelfHealSink = std::function<void(std::string_view event, const std::map<std::string, std::string>& fields)>;
void SetSelfHealSink(SelfHealSink sink);

struct SelfHealCounts {
  std::uint64_t attempted = 0;
  std::uint64_t succeeded = 0;
  std::uint64_t exhausted = 0;
};
SelfHealCounts SelfHealCountersForTest();
void ResetSelfHealCountersForTest();
// "" when nothing was counted; else the diagnostics block of the counters.
std::string ProxySelfHealDiagnosticsText();

// The upstream each scheme of the follow shell goes to now, and the re-reads
// in flight.
class systemProxyFollower {
 public:
  // Replaces every upstream by `upstreams` (scheme -> proxy URL text).
  void seed(const std::map<std::string, std::string>& upstreams);
  // The scheme's upstream; "" = direct.
  std::string upstream(std::string_view scheme) const;
  // After `failed` stopped answering for `scheme`: the upstream to use now and
  // whether it differs from `failed`. One lookup per scheme runs at a time;
  // the others wait for it (or for their context).
  std::pair<std::string, bool> reread(const ctx::Context& context, const std::string& scheme,
                                      const std::string& failed);

 private:
  struct Flight;
  mutable std::mutex mu_;
  std::map<std::string, std::string> current_;                // Guarded by mu_.
  std::map<std::string, std::shared_ptr<Flight>> flights_;     // Guarded by mu_.
};

// Whether `err` says the upstream (or the target, going direct) could not be
// connected to, while the caller still waits.
bool upstreamUnreachable(const ctx::Context& context, const std::optional<Error>& err);

// What one scheme of the engine is given: the proxy URL, and when that is a
// loopback front, the system proxy behind it without user information.
struct resolvedSystemProxy {
  std::string proxy{};
  std::string upstream{};
};

// The follow shell for the system proxies given (scheme -> parsed URL, absent
// for none): one result per scheme, when following is allowed and the shell
// runs; nullopt otherwise.
std::optional<std::vector<resolvedSystemProxy>> followedSystemProxies(
    const std::vector<std::string>& schemes, const std::vector<std::optional<netproxy::URL>>& proxies);
// The follow shell now in the slot, if any.
std::shared_ptr<providerProxyRouter> currentFollowShell();

// While held, the hop whose handed-out URL is `url` is not retired: a consumer
// other than the engine (the egress router) dials through it.
class ProxyHopLease {
 public:
  ProxyHopLease() = default;
  explicit ProxyHopLease(std::string url);
  ~ProxyHopLease();
  ProxyHopLease(ProxyHopLease&& other) noexcept;
  ProxyHopLease& operator=(ProxyHopLease&& other) noexcept;
  ProxyHopLease(const ProxyHopLease&) = delete;
  ProxyHopLease& operator=(const ProxyHopLease&) = delete;

 private:
  std::string url_{};
};

// The hops neither `env`'s proxy variables nor a lease name, taken out of the
// follow slot and the bridge pool (the follow shell first); the caller closes
// them once its own locks are released.
std::vector<std::shared_ptr<providerProxyRouter>> detachSystemProxyHopsNotNamedBy(const spawnenv::EnvList& env);

// `url` without user information; "" when it does not parse or has no host.
std::string redactProxyURLString(std::string_view url);

}  // namespace zolt::sidecar::providerproxy
