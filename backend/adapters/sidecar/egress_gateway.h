#pragma once
// What the supervisor keeps of egress routing: the egress policy router of
// the engine, the policy the egress wiring installs (whether it is switched
// on, its decision for a host, the administrator's switch), the posture of
// the last spawn and the single-flight gateway restart.
//
//   supervisor->InstallEgressPolicy({.policy = p, .enabled = on, .managed_switch = sw});
//   EgressGatewayStatus s = supervisor->EgressGatewayStatus();
//   Result<void> r = supervisor->RestartEgressGateway();   // closes the router, restarts the engine

#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <string>

#include "backend/adapters/sidecar/egress/router/router.h"
#include "backend/contract/errors/result.h"

namespace zolt::sidecar {

struct EgressPolicyHooks {
  std::shared_ptr<egress::egressPolicy> policy;
  // The effective policy's switch.
  std::function<bool()> enabled;
  // The administrator's switch as text, for the governed spawn record.
  std::function<std::string()> managed_switch;
};

struct EgressGatewayStatus {
  bool policy_active = false;
  bool degraded = false;
  bool operator==(const EgressGatewayStatus&) const = default;
};

// The proxy the engine gets while routing is on and the router cannot serve:
// nothing under ".invalid" resolves, so every connection through it fails.
inline constexpr std::string_view kEgressFailClosedProxy = "http://egress-policy-unavailable.invalid:80";

// The single restart in progress: joined callers wait for its end.
struct EgressRestartFlight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // Guarded by mu.
  Result<void> err;   // Guarded by mu; set before done.
};

}  // namespace zolt::sidecar
