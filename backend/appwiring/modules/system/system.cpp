#include "backend/appwiring/modules/system/system.h"

#include <memory>
#include <utility>

#include "backend/modules/sidecar/api/sidecar_api.h"
#include "backend/modules/sidecar/gatewaysecret/gateway_secret.h"
#include "backend/modules/sidecar/relay/integration_relay.h"
#include "backend/modules/sidecar/service/port.h"
#include "backend/modules/sidecar/sessionrelay/services.h"
#include "backend/modules/system/envoverride/envoverride.h"
#include "backend/primitives/applog/logger.h"

namespace zolt::appwiring::system {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

// The bound engine object together with the integration services it forwards
// to and their relay: one allocation, so the services live exactly as long as
// the object the page calls.
struct SidecarWithServices {
  SidecarWithServices(sidecar::Supervisor* supervisor, std::shared_ptr<sidecar::service::Supervisor> port,
                      sidecar::api::SidecarAPI::PhaseMark mark_phase)
      : relay(sidecar::relay::NewIntegrationRelay(supervisor)),
        sessions(relay.get()),
        timeline(relay.get()),
        imports(relay.get()),
        plans(relay.get()),
        api(std::move(port), std::move(mark_phase)) {
    api.SetServices({.session = &sessions, .timeline = &timeline, .session_import = &imports, .plans = &plans});
  }

  std::unique_ptr<sidecar::relay::GatewayHTTPRelay> relay;
  sidecar::sessionrelay::SessionService sessions;
  sidecar::sessionrelay::TimelineService timeline;
  sidecar::sessionrelay::SessionImportService imports;
  sidecar::sessionrelay::PlansService plans;
  sidecar::api::SidecarAPI api;
};

// The engine's bound object over the supervisor's port (none when the program
// registered no supervisor adapters: the status members then answer empty).
void BuildSidecar(Context& context) {
  const std::shared_ptr<sidecar::Supervisor> supervisor = context.runtime.supervisor.Get();
  const sidecar::service::SupervisorAdapters& adapters = sidecar::service::RegisteredSupervisorAdapters();
  std::shared_ptr<sidecar::service::Supervisor> port;
  if (supervisor && adapters.port) port = adapters.port(supervisor.get());
  auto built = std::make_shared<SidecarWithServices>(supervisor.get(), std::move(port), context.deps.mark_boot_phase);
  context.runtime.sidecar_api.Set(std::shared_ptr<sidecar::api::SidecarAPI>(built, &built->api));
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
                                                       {"source", resolved.selection.source}});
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
