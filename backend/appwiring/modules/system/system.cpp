#include "backend/appwiring/modules/system/system.h"

#include <memory>
#include <utility>

#include "backend/modules/sidecar/api/sidecar_api.h"
#include "backend/modules/sidecar/gatewaysecret/gateway_secret.h"
#include "backend/modules/sidecar/service/port.h"
#include "backend/modules/system/envoverride/envoverride.h"
#include "backend/primitives/applog/logger.h"

namespace zolt::appwiring::system {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

// The engine's bound object over the supervisor's port (none when the program
// registered no supervisor adapters: the status members then answer empty).
// Its integration services come from the integration wire at a later step;
// it is bound even without a supervisor.
void BuildSidecar(Context& context) {
  const std::shared_ptr<sidecar::Supervisor> supervisor = context.runtime.supervisor.Get();
  const sidecar::service::SupervisorAdapters& adapters = sidecar::service::RegisteredSupervisorAdapters();
  std::shared_ptr<sidecar::service::Supervisor> port;
  if (supervisor && adapters.port) port = adapters.port(supervisor.get());
  context.runtime.sidecar_api.Set(
      std::make_shared<sidecar::api::SidecarAPI>(std::move(port), context.deps.mark_boot_phase));
}

// The engine's bound object, then the start-up repair of the stored
// credentials, which the app host offers.
void BuildSystemSidecarAndAuth(Context& context) {
  BuildSidecar(context);
  if (context.deps.harden_stored_credentials) context.deps.harden_stored_credentials(context.deps.boot.agent_dir);
}

// The hub environment every later step and the app host start from: the
// step context's copy for the steps, the app host's shared one for switches
// at run time.
void BuildTollanEnvironment(Context& context) {
  const buildenv::Resolution resolved = ::zolt::system::envoverride::ResolveEnvironment(context.deps.boot.agent_dir);
  applog::For("app").Info("hub environment resolved", {{"environment", resolved.environment.name},
                                                       {"selection", resolved.selection.source}});
  context.env = resolved.environment;
  if (context.deps.tollan_env) {
    context.deps.tollan_env->store(std::make_shared<const buildenv::Environment>(context.env));
  }
}

void BuildGatewaySecret(Context& context) {
  context.runtime.gateway_secret.Set(
      std::make_shared<sidecar::gatewaysecret::GatewaySecretAPI>(context.deps.boot.agent_dir));
}

}  // namespace

std::string Module::Name() const { return "system"; }

std::vector<Step> Module::Steps() const {
  return {{178, "system, sidecar and auth", BuildSystemSidecarAndAuth},
          {193, "tollan, diagnostic and debug bindings", BuildTollanEnvironment},
          {214, "installer, logs and logging", modulewiring::NotInThisBuild},
          {232, "gateway secret and repository bindings", BuildGatewaySecret},
          {393, "usage statistics", modulewiring::NotInThisBuild}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.system),
          Bound(runtime.sidecar_api),
          Bound(runtime.auth),
          Bound(runtime.tollan),
          Bound(runtime.diagnostic),
          Bound(runtime.debug_capture),
          Bound(runtime.debug_config),
          Bound(runtime.installer),
          Bound(runtime.logs),
          Bound(runtime.logging),
          Bound(runtime.gateway_secret),
          Bound(runtime.github),
          Bound(runtime.gitlab),
          Bound(runtime.pr_automation),
          Bound(runtime.usage_stats)};
}

}  // namespace zolt::appwiring::system
