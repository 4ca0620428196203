#include "backend/appwiring/modules/maintenance/maintenance.h"

namespace zolt::appwiring::maintenance {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

}  // namespace

std::string Module::Name() const { return "maintenance"; }

std::vector<Step> Module::Steps() const {
  return {{889, "scenario credentials and command line tools", modulewiring::NotInThisBuild},
          {893, "maintenance owner", modulewiring::NotInThisBuild}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.maintenance),
          Bound(runtime.scenario_creds),
          Bound(runtime.command_line_tools)};
}

}  // namespace zolt::appwiring::maintenance
