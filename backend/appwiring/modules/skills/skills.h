#pragma once
// Module "skills". Skill import with the organisation's skill catalogue and the delivery region of skill and
// theme bundles.

#include <string>
#include <vector>

#include "backend/modulewiring/module.h"

namespace zolt::appwiring::skills {

class Module final : public modulewiring::Module {
 public:
  std::string Name() const override;
  std::vector<modulewiring::Step> Steps() const override;
  std::vector<modulewiring::BoundEntry> Bindings(const modulewiring::Context& context) const override;
};

}  // namespace zolt::appwiring::skills
