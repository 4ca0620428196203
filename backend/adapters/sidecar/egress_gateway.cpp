// Egress routing on the supervisor: whether it is active, the spawn leg that
// points the engine's proxy variables at the router (or fails closed), the
// gateway's status for the page and its single-flight restart.

#include <atomic>

#include "backend/adapters/sidecar/egress/diag/diag.h"
#include "backend/adapters/sidecar/providerproxy/follow.h"
#include "backend/adapters/sidecar/providerproxy/inject.h"
#include "backend/adapters/sidecar/providerproxy/selection.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/adapters/sidecar/spawnenv/base_env.h"
#include "backend/adapters/sidecar/spawnenv/logger.h"
#include "backend/adapters/sidecar/spawnenv/policy.h"

namespace zolt::sidecar {
namespace {

constexpr int kPostureDirect = 0;
constexpr int kPostureRouted = 1;
constexpr int kPostureFailedClosed = 2;

// The NO_PROXY notice is logged once per process.
std::atomic<bool> no_proxy_notice_logged{false};

spawnenv::EnvList FailClosed(Record& r, spawnenv::EnvList env) {
  r.egress_spawn_posture.store(kPostureFailedClosed);
  return providerproxy::daemonEnvWithPinnedProxy(std::move(env), kEgressFailClosedProxy, "egress-policy");
}

}  // namespace

bool Record::EgressPolicyActive() {
  std::function<bool()> enabled;
  {
    const std::lock_guard lock(mu);
    enabled = egress_policy.enabled;
  }
  // Without an installed policy nothing is read: the common case stays free.
  if (!enabled) return false;
  const auto flag = spawnenv::ManagedFlag(agent_home, "egressPolicyRouting");
  return flag && *flag && enabled();
}

std::string Record::EgressManagedSwitch() {
  std::function<std::string()> managed_switch;
  {
    const std::lock_guard lock(mu);
    managed_switch = egress_policy.managed_switch;
  }
  return managed_switch ? managed_switch() : "";
}

spawnenv::EnvList Record::DaemonEnvWithEgressPolicy(spawnenv::EnvList env) {
  if (!EgressPolicyActive()) {
    egress_spawn_posture.store(kPostureDirect);
    if (egress_router) {
      egress_router->close();
      // Nothing is routed now: a system proxy hop the router went through may go.
      egress_router->setUpstream("");
    }
    return env;
  }
  spawnenv::NoProxyDefaultsOnly reduced = spawnenv::WithDaemonNoProxyDefaultsOnly(std::move(env));
  env = std::move(reduced.env);
  if (reduced.dropped > 0 && !no_proxy_notice_logged.exchange(true)) {
    spawnenv::Log().Info(
        "egress policy routing is on: NO_PROXY entries beyond the default exemptions are not handed to the daemon",
        {{"dropped", reduced.dropped}});
  }
  const std::string upstream = providerproxy::firstNonEmptyEnvValue(
      env, {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"});
  if (!egress_router) {
    spawnenv::Log().Warn("egress policy on but no router is wired; failing closed",
                         {{"sentinel", std::string(kEgressFailClosedProxy)}});
    egress::recordEgressFailClosed("router_unwired");
    return FailClosed(*this, std::move(env));
  }
  egress_router->setUpstream(upstream);
  auto url = egress_router->ensureStarted();
  if (!url) {
    spawnenv::Log().Warn("egress policy router unavailable; failing closed",
                         {{"err", url.error()}, {"sentinel", std::string(kEgressFailClosedProxy)}});
    egress::recordEgressFailClosed("listen_failed");
    return FailClosed(*this, std::move(env));
  }
  egress_spawn_posture.store(kPostureRouted);
  std::string origin = "egress-policy";
  if (!upstream.empty()) origin += ";" + providerproxy::redactProxyURLString(upstream);
  return providerproxy::daemonEnvWithPinnedProxy(std::move(env), *url, origin);
}

void Supervisor::InstallEgressPolicy(EgressPolicyHooks hooks) {
  record_->egress_router->setPolicy(hooks.policy);
  const std::lock_guard lock(record_->mu);
  record_->egress_policy = std::move(hooks);
}

std::shared_ptr<egress::egressPolicyRouter> Supervisor::EgressRouter() const { return record_->egress_router; }

sidecar::EgressGatewayStatus Supervisor::EgressGatewayStatus() const {
  Record& r = *record_;
  if (!r.EgressPolicyActive()) return {false, false};
  switch (r.egress_spawn_posture.load()) {
    case kPostureFailedClosed:
      return {true, true};
    case kPostureDirect:
      return {true, false};
    default:
      return {true, !r.egress_router || !r.egress_router->alive()};
  }
}

namespace {

Result<void> RestartEgressGatewayOnce(Supervisor& supervisor, Record& r) {
  const auto restart_engine = [&]() -> Result<void> {
    return r.egress_daemon_restart_fn ? r.egress_daemon_restart_fn() : supervisor.Restart();
  };
  if (r.EgressPolicyActive()) {
    if (r.egress_router) r.egress_router->close();
    return restart_engine();
  }
  if (r.egress_router) r.egress_router->close();
  if (r.egress_spawn_posture.load() != kPostureDirect) {
    TRY(restart_engine());
    r.egress_spawn_posture.store(kPostureDirect);
  }
  return Ok();
}

}  // namespace

Result<void> Supervisor::RestartEgressGateway() {
  Record& r = *record_;
  std::shared_ptr<EgressRestartFlight> flight;
  {
    std::unique_lock lock(r.egress_restart_mu);
    if (r.egress_restart_flight) {
      flight = r.egress_restart_flight;
      lock.unlock();
      if (r.egress_restart_join_hook) r.egress_restart_join_hook();
      std::unique_lock flight_lock(flight->mu);
      flight->cv.wait(flight_lock, [&] { return flight->done; });
      return flight->err;
    }
    flight = std::make_shared<EgressRestartFlight>();
    r.egress_restart_flight = flight;
  }
  const auto settle = [&](Result<void> result) {
    {
      const std::lock_guard flight_lock(flight->mu);
      flight->err = std::move(result);
      flight->done = true;
    }
    flight->cv.notify_all();
    const std::lock_guard lock(r.egress_restart_mu);
    if (r.egress_restart_flight == flight) r.egress_restart_flight.reset();
  };
  Result<void> result;
  try {
    result = RestartEgressGatewayOnce(*this, r);
  } catch (...) {
    // Joined callers must not wait for ever on a restart that broke.
    settle(Fail("egress gateway restart failed internally"));
    throw;
  }
  settle(result);
  return result;
}

void Supervisor::SetEgressGatewayDaemonRestartForTest(std::function<Result<void>()> restart) {
  record_->egress_daemon_restart_fn = std::move(restart);
}

void Supervisor::SetEgressGatewayRestartJoinHookForTest(std::function<void()> hook) {
  record_->egress_restart_join_hook = std::move(hook);
}

}  // namespace zolt::sidecar
