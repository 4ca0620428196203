#include "backend/appwiring/modules/feature-flags/feature_flags.h"

namespace zolt::appwiring::feature_flags {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

}  // namespace

std::string Module::Name() const { return "feature-flags"; }

std::vector<Step> Module::Steps() const {
  return {{285, "feature flags, widget assets and pre-switch", modulewiring::NotInThisBuild},
          {454, "feature change hooks", modulewiring::NotInThisBuild}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.widget_asset),
          Bound(runtime.feature_flags),
          Bound(runtime.pre_switch),
          Bound(runtime.kb_registry)};
}

}  // namespace zolt::appwiring::feature_flags
