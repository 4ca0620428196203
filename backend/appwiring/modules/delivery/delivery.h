#pragma once
// Module "delivery". The delivery region provider, the managed command-line tool coordinator, the agent
// bridge and the managed Lark CLI.

#include <string>
#include <vector>

#include "backend/modulewiring/module.h"

namespace zolt::appwiring::delivery {

class Module final : public modulewiring::Module {
 public:
  std::string Name() const override;
  std::vector<modulewiring::Step> Steps() const override;
  std::vector<modulewiring::BoundEntry> Bindings(const modulewiring::Context& context) const override;
};

}  // namespace zolt::appwiring::delivery
