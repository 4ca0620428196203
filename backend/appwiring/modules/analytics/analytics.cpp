#include "backend/appwiring/modules/analytics/analytics.h"

namespace zolt::appwiring::analytics {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

}  // namespace

std::string Module::Name() const { return "analytics"; }

std::vector<Step> Module::Steps() const {
  return {{532, "analytics, consent and audit plane", modulewiring::NotInThisBuild}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.analytics),
          Bound(runtime.analytics_consent)};
}

}  // namespace zolt::appwiring::analytics
