#include "backend/appwiring/modules/memory/memory.h"

namespace zolt::appwiring::memory {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

}  // namespace

std::string Module::Name() const { return "memory"; }

std::vector<Step> Module::Steps() const {
  return {{277, "memory governance, feedback and tools", modulewiring::NotInThisBuild}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.memory_governance),
          Bound(runtime.message_feedback),
          Bound(runtime.tool_results)};
}

}  // namespace zolt::appwiring::memory
