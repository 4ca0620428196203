#include "backend/appwiring/modules/cloud-sync/cloud_sync.h"

namespace zolt::appwiring::cloud_sync {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

}  // namespace

std::string Module::Name() const { return "cloud-sync"; }

std::vector<Step> Module::Steps() const {
  return {{767, "cloud sync", modulewiring::NotInThisBuild},
          {768, "remote control", modulewiring::NotInThisBuild}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.cloud_sync),
          Bound(runtime.remote_control)};
}

}  // namespace zolt::appwiring::cloud_sync
