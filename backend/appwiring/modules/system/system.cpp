#include "backend/appwiring/modules/system/system.h"

#include <memory>
#include <utility>

#include "backend/modules/sidecar/api/sidecar_api.h"
#include "backend/modules/sidecar/relay/integration_relay.h"
#include "backend/modules/sidecar/service/port.h"
#include "backend/modules/sidecar/sessionrelay/services.h"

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

}  // namespace

std::string Module::Name() const { return "system"; }

std::vector<Step> Module::Steps() const {
  return {{178, "system, sidecar and auth", BuildSidecar},
          {193, "tollan, diagnostic and debug bindings", modulewiring::NotInThisBuild},
          {214, "installer, logs and logging", modulewiring::NotInThisBuild},
          {232, "gateway secret and repository bindings", modulewiring::NotInThisBuild},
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
