#include "backend/appwiring/modules/coding/coding.h"

namespace zolt::appwiring::coding {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

// This step's feature is not in this build yet: it builds nothing and its
// fields stay empty, which every later reader accepts.
void NotInThisBuild(Context&) {}

}  // namespace

std::string Module::Name() const { return "coding"; }

std::vector<Step> Module::Steps() const {
  return {{260, "coding runs, events and processes", NotInThisBuild},
          {721, "worktree and workspace", NotInThisBuild},
          {752, "verifier, debug bundle and delivery", NotInThisBuild}};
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
