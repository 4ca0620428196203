#pragma once
// Module "maintenance". Scenario credentials, the command-line tools and the maintenance owner.

#include <string>
#include <vector>

#include "backend/modulewiring/module.h"

namespace zolt::appwiring::maintenance {

class Module final : public modulewiring::Module {
 public:
  std::string Name() const override;
  std::vector<modulewiring::Step> Steps() const override;
  std::vector<modulewiring::BoundEntry> Bindings(const modulewiring::Context& context) const override;
};

}  // namespace zolt::appwiring::maintenance
