#include "backend/appwiring/modules/skills/skills.h"

namespace zolt::appwiring::skills {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

}  // namespace

std::string Module::Name() const { return "skills"; }

std::vector<Step> Module::Steps() const {
  return {{801, "skill import and enterprise catalog", modulewiring::NotInThisBuild},
          {859, "skill and theme delivery region", modulewiring::NotInThisBuild}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.skill_import)};
}

}  // namespace zolt::appwiring::skills
