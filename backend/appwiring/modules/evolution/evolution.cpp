#include "backend/appwiring/modules/evolution/evolution.h"

namespace zolt::appwiring::evolution {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

}  // namespace

std::string Module::Name() const { return "evolution"; }

std::vector<Step> Module::Steps() const {
  return {{682, "evolution bindings", modulewiring::NotInThisBuild},
          {720, "learning assets", modulewiring::NotInThisBuild}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.evolution_settings),
          Bound(runtime.reuse_provenance),
          Bound(runtime.evolution_commands),
          Bound(runtime.hxp_assets),
          Bound(runtime.wextorn_proxy),
          Bound(runtime.learning_assets)};
}

}  // namespace zolt::appwiring::evolution
