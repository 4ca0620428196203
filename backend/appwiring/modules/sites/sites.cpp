#include "backend/appwiring/modules/sites/sites.h"

namespace zolt::appwiring::sites {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

// This step's feature is not in this build yet: it builds nothing and its
// fields stay empty, which every later reader accepts.
void NotInThisBuild(Context&) {}

}  // namespace

std::string Module::Name() const { return "sites"; }

std::vector<Step> Module::Steps() const {
  return {{240, "sites workspace and publish bindings", NotInThisBuild}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.sites),
          Bound(runtime.sites_deploy)};
}

}  // namespace zolt::appwiring::sites
