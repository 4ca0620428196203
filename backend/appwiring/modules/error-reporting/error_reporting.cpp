#include "backend/appwiring/modules/error-reporting/error_reporting.h"

namespace zolt::appwiring::error_reporting {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

}  // namespace

std::string Module::Name() const { return "error-reporting"; }

std::vector<Step> Module::Steps() const {
  return {{828, "error reporter and reporting", modulewiring::NotInThisBuild}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.error_reporter),
          Bound(runtime.error_reporting)};
}

}  // namespace zolt::appwiring::error_reporting
