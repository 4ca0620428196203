#include "backend/appwiring/modules/system/system.h"

#include <memory>
#include <utility>

#include "backend/modules/sidecar/api/sidecar_api.h"
#include "backend/modules/sidecar/service/port.h"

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
