#include "backend/appwiring/modules/browser-pane/browser_pane.h"

namespace zolt::appwiring::browser_pane {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

}  // namespace

std::string Module::Name() const { return "browser-pane"; }

std::vector<Step> Module::Steps() const {
  return {{979, "browser pane service and API", modulewiring::NotInThisBuild}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.browser_pane_api)};
}

}  // namespace zolt::appwiring::browser_pane
