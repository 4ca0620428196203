#include "backend/appwiring/modules/delivery/delivery.h"

namespace zolt::appwiring::delivery {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

}  // namespace

std::string Module::Name() const { return "delivery"; }

std::vector<Step> Module::Steps() const {
  return {{851, "delivery region", modulewiring::NotInThisBuild},
          {864, "managed CLI coordinator and Lark", modulewiring::NotInThisBuild}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.agent_bridge),
          Bound(runtime.larkcli)};
}

}  // namespace zolt::appwiring::delivery
