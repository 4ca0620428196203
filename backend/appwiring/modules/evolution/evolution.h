#pragma once
// Module "evolution". The page's objects for the evolution tool and its hub exchange, and the learning assets.

#include <string>
#include <vector>

#include "backend/modulewiring/module.h"

namespace zolt::appwiring::evolution {

class Module final : public modulewiring::Module {
 public:
  std::string Name() const override;
  std::vector<modulewiring::Step> Steps() const override;
  std::vector<modulewiring::BoundEntry> Bindings(const modulewiring::Context& context) const override;
};

}  // namespace zolt::appwiring::evolution
