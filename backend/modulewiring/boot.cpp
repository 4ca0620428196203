#include "backend/modulewiring/boot.h"

#include <algorithm>

#include "backend/contract/errors/panic.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::modulewiring {

std::vector<OrderedStep> OrderedSteps(const Modules& modules) {
  std::vector<OrderedStep> steps;
  for (const auto& module : modules) {
    const std::string name = module->Name();
    for (Step& step : module->Steps()) steps.push_back({name, std::move(step)});
  }
  // Stable: equal keys keep module position, then the module's own order.
  std::stable_sort(steps.begin(), steps.end(),
                   [](const OrderedStep& a, const OrderedStep& b) { return a.step.at < b.step.at; });
  return steps;
}

void Run(Runtime& runtime, const Modules& modules, const Deps& deps) {
  const applog::Logger log = applog::For("app");
  Context context{runtime, deps, {}, {}};
  for (OrderedStep& ordered : OrderedSteps(modules)) {
    StepRef ref{ordered.step.at, ordered.module, ordered.step.name};
    runtime.trace.BeginStep(ref);
    try {
      ordered.step.build(context);
    } catch (...) {
      // A step has no result and never fails the boot.
      CaughtPanic panic = CatchCurrent();
      log.Warn("boot step failed; boot goes on",
               {{"step", ref.name}, {"module", ref.module}, {"at", ref.at}, {"err", panic.value}});
      safego::ReportPanic(panic.value, panic.stack);
    }
    runtime.trace.EndStep();
  }
}

std::vector<BoundEntry> Bindings(Runtime& runtime, const Modules& modules) {
  const Deps none;
  const Context context{runtime, none, {}, {}};
  std::vector<BoundEntry> entries;
  for (const auto& module : modules) {
    for (BoundEntry& entry : module->Bindings(context)) entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace zolt::modulewiring
