#include "backend/appwiring/modules/governance/governance.h"

namespace zolt::appwiring::governance {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

// This step's feature is not in this build yet: it builds nothing and its
// fields stay empty, which every later reader accepts.
void NotInThisBuild(Context&) {}

}  // namespace

std::string Module::Name() const { return "governance"; }

std::vector<Step> Module::Steps() const {
  return {{107, "governance resolvers and egress approval", NotInThisBuild}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.egress_approval)};
}

}  // namespace zolt::appwiring::governance
