#pragma once
// Module "im". The IM install flow, the bound IM objects, the two bridge process owners and the IM
// bridge work the app host starts and stops.

#include <string>
#include <vector>

#include "backend/modulewiring/module.h"

namespace zolt::appwiring::im {

class Module final : public modulewiring::Module {
 public:
  std::string Name() const override;
  std::vector<modulewiring::Step> Steps() const override;
  std::vector<modulewiring::BoundEntry> Bindings(const modulewiring::Context& context) const override;
};

}  // namespace zolt::appwiring::im
