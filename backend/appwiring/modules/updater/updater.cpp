#include "backend/appwiring/modules/updater/updater.h"

namespace zolt::appwiring::updater {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

}  // namespace

std::string Module::Name() const { return "updater"; }

std::vector<Step> Module::Steps() const {
  return {{845, "updater", modulewiring::NotInThisBuild}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.updater)};
}

}  // namespace zolt::appwiring::updater
