#include "backend/appwiring/modules/finding/finding.h"

namespace zolt::appwiring::finding {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

}  // namespace

std::string Module::Name() const { return "finding"; }

std::vector<Step> Module::Steps() const {
  return {{736, "finding coordinator and delivery", modulewiring::NotInThisBuild}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.finding_ledger),
          Bound(runtime.finding_delivery_bridge)};
}

}  // namespace zolt::appwiring::finding
