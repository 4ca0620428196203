#include "backend/appwiring/modules/kernel/kernel.h"

#include <memory>

#include "backend/modules/runtimecontext/api/runtime_context_api.h"
#include "backend/modules/runtimecontext/report/report.h"
#include "backend/modules/system/envoverride/envoverride.h"

namespace zolt::appwiring::kernel {
namespace {

using modulewiring::BootResult;
using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

// Copies the boot result and its supervisor into the runtime record: nearly
// every later step that talks to the engine reads the supervisor from there.
void BuildRuntimeBase(Context& context) {
  const BootResult& boot = context.deps.boot;
  context.runtime.boot_result.Set(std::make_shared<BootResult>(boot));
  context.runtime.supervisor.Set(boot.supervisor);
}

// The runtime report and the page's runtime-context object over it. The
// report's environment function reads the override at each call, so a saved
// override shows at the next resolution without a restart. The diagnostics
// object that would share the report's snapshots is not in this build.
void BuildRuntimeReportAndContext(Context& context) {
  std::shared_ptr<runtimecontext::Report> report = runtimecontext::Report::New(
      {.environment = [agent_home = context.deps.boot.agent_dir] { return system::envoverride::ResolveEnvironment(agent_home); },
       .supervisor = context.runtime.supervisor.Get()});
  context.runtime.runtime_report.Set(report);
  auto api = std::make_shared<runtimecontext::RuntimeContextAPI>();
  api->SetSnapshotProvider([report](const ctx::Context& c) { return report->Snapshot(c); });
  context.runtime.runtime_context.Set(std::move(api));
}
}  // namespace

std::string Module::Name() const { return "kernel"; }

std::vector<Step> Module::Steps() const {
  return {{92, "runtime base", BuildRuntimeBase},
          {706, "runtime report and context", BuildRuntimeReportAndContext}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.runtime_context)};
}

}  // namespace zolt::appwiring::kernel
