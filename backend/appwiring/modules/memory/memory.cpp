#include "backend/appwiring/modules/memory/memory.h"

#include <memory>

#include "backend/adapters/sidecar/supervisor.h"
#include "backend/modules/sidecar/toolresults/toolresults.h"

namespace zolt::appwiring::memory {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

// Step 277: the persisted tool results. Memory governance and message
// feedback are not in this build.
void BuildMemoryTools(Context& context) {
  modulewiring::Runtime& runtime = context.runtime;
  const std::shared_ptr<modulewiring::BootResult> boot = runtime.boot_result.Get();
  if (boot == nullptr) return;
  // Asked at each use: the engine's folding switch follows its spawns.
  const std::weak_ptr<sidecar::Supervisor> supervisor = runtime.supervisor.Get();
  runtime.tool_results.Set(sidecar::toolresults::NewToolResultsAPI(boot->agent_dir, [supervisor] {
    const std::shared_ptr<sidecar::Supervisor> s = supervisor.lock();
    return s != nullptr && s->TestLogFoldingEnabled();
  }));
}

}  // namespace

std::string Module::Name() const { return "memory"; }

std::vector<Step> Module::Steps() const {
  return {{277, "memory governance, feedback and tools", BuildMemoryTools}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.memory_governance),
          Bound(runtime.message_feedback),
          Bound(runtime.tool_results)};
}

}  // namespace zolt::appwiring::memory
