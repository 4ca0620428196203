#include "backend/appwiring/modules/policy/policy.h"

namespace zolt::appwiring::policy {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

}  // namespace

std::string Module::Name() const { return "policy"; }

std::vector<Step> Module::Steps() const {
  return {{300, "managed settings, permission and brand", modulewiring::NotInThisBuild},
          {475, "energy profile and policy convergence", modulewiring::NotInThisBuild},
          {1093, "managedb.StartManagedSettingsWatch()", modulewiring::NotInThisBuild}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.permission_policy),
          Bound(runtime.managed_settings),
          Bound(runtime.brand_asset)};
}

}  // namespace zolt::appwiring::policy
