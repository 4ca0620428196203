#include "backend/appwiring/modules/updater/updater.h"

namespace zolt::appwiring::updater {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

// This step's feature is not in this build yet: it builds nothing and its
// fields stay empty, which every later reader accepts.
void NotInThisBuild(Context&) {}

}  // namespace

std::string Module::Name() const { return "updater"; }

std::vector<Step> Module::Steps() const {
  return {{845, "updater", NotInThisBuild}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.updater)};
}

}  // namespace zolt::appwiring::updater
