#include "backend/appwiring/modules/governance/governance.h"

namespace zolt::appwiring::governance {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

}  // namespace

std::string Module::Name() const { return "governance"; }

std::vector<Step> Module::Steps() const {
  return {{107, "governance resolvers and egress approval", modulewiring::NotInThisBuild}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.egress_approval)};
}

}  // namespace zolt::appwiring::governance
