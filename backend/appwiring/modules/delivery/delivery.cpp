#include "backend/appwiring/modules/delivery/delivery.h"

namespace zolt::appwiring::delivery {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

// This step's feature is not in this build yet: it builds nothing and its
// fields stay empty, which every later reader accepts.
void NotInThisBuild(Context&) {}

}  // namespace

std::string Module::Name() const { return "delivery"; }

std::vector<Step> Module::Steps() const {
  return {{851, "delivery region", NotInThisBuild},
          {864, "managed CLI coordinator and Lark", NotInThisBuild}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.agent_bridge),
          Bound(runtime.larkcli)};
}

}  // namespace zolt::appwiring::delivery
