#include "backend/appwiring/modules/coding/coding.h"

namespace zolt::appwiring::coding {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

}  // namespace

std::string Module::Name() const { return "coding"; }

std::vector<Step> Module::Steps() const {
  return {{260, "coding runs, events and processes", modulewiring::NotInThisBuild},
          {721, "worktree and workspace", modulewiring::NotInThisBuild},
          {752, "verifier, debug bundle and delivery", modulewiring::NotInThisBuild}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.code_runs),
          Bound(runtime.code_events),
          Bound(runtime.background_tasks),
          Bound(runtime.code_processes),
          Bound(runtime.code_debug_bundle),
          Bound(runtime.code_delivery),
          Bound(runtime.worktree),
          Bound(runtime.workspace),
          Bound(runtime.workspace_lease),
          Bound(runtime.verifier)};
}

}  // namespace zolt::appwiring::coding
