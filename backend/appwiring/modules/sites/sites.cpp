#include "backend/appwiring/modules/sites/sites.h"

namespace zolt::appwiring::sites {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

}  // namespace

std::string Module::Name() const { return "sites"; }

std::vector<Step> Module::Steps() const {
  return {{240, "sites workspace and publish bindings", modulewiring::NotInThisBuild}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.sites),
          Bound(runtime.sites_deploy)};
}

}  // namespace zolt::appwiring::sites
