#include "backend/appwiring/modules/kernel/kernel.h"

#include <memory>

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
}  // namespace

std::string Module::Name() const { return "kernel"; }

std::vector<Step> Module::Steps() const {
  return {{92, "runtime base", BuildRuntimeBase},
          {706, "runtime report and context", modulewiring::NotInThisBuild}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.runtime_context)};
}

}  // namespace zolt::appwiring::kernel
