#include "backend/appwiring/modules/system/system.h"

namespace zolt::appwiring::system {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

}  // namespace

std::string Module::Name() const { return "system"; }

std::vector<Step> Module::Steps() const {
  return {{178, "system, sidecar and auth", modulewiring::NotInThisBuild},
          {193, "tollan, diagnostic and debug bindings", modulewiring::NotInThisBuild},
          {214, "installer, logs and logging", modulewiring::NotInThisBuild},
          {232, "gateway secret and repository bindings", modulewiring::NotInThisBuild},
          {393, "usage statistics", modulewiring::NotInThisBuild}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.system),
          Bound(runtime.sidecar_api),
          Bound(runtime.auth),
          Bound(runtime.tollan),
          Bound(runtime.diagnostic),
          Bound(runtime.debug_capture),
          Bound(runtime.debug_config),
          Bound(runtime.installer),
          Bound(runtime.logs),
          Bound(runtime.logging),
          Bound(runtime.gateway_secret),
          Bound(runtime.github),
          Bound(runtime.gitlab),
          Bound(runtime.pr_automation),
          Bound(runtime.usage_stats)};
}

}  // namespace zolt::appwiring::system
