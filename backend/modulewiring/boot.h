#pragma once
// Running the boot steps of all modules and collecting their bound objects.
//
//   modulewiring::Runtime runtime;
//   modulewiring::Run(runtime, modules, deps);                      // on the boot task
//   std::vector<BoundEntry> bound = modulewiring::Bindings(runtime, modules);
//   for (const auto& fault : runtime.trace.Faults()) ...            // boot plan check

#include <string>
#include <vector>

#include "backend/modulewiring/module.h"
#include "backend/modulewiring/runtime.h"

namespace zolt::modulewiring {

struct OrderedStep {
  std::string module;
  Step step;
};

// The steps of all modules, sorted by order key, then module position, then
// position within the module.
std::vector<OrderedStep> OrderedSteps(const Modules& modules);

// Runs every step once, in OrderedSteps order, on the calling thread, with one
// context holding `runtime` and `deps`. A step that throws is contained: the
// warning (domain app) names the step, the panic is reported, the fields it
// wrote so far stay, and the next step runs. Each step is recorded in
// runtime.trace while it runs.
void Run(Runtime& runtime, const Modules& modules, const Deps& deps);

// Every module's bound objects, in module order, read from `runtime` now; the
// app host puts its own object in front.
std::vector<BoundEntry> Bindings(Runtime& runtime, const Modules& modules);

}  // namespace zolt::modulewiring
