#pragma once
// Module "enterprise". The enterprise hub connection and the agent policy loader with its catalogues, and the
// skill provisioner's convergence with that loader.

#include <string>
#include <vector>

#include "backend/modulewiring/module.h"

namespace zolt::appwiring::enterprise {

class Module final : public modulewiring::Module {
 public:
  std::string Name() const override;
  std::vector<modulewiring::Step> Steps() const override;
  std::vector<modulewiring::BoundEntry> Bindings(const modulewiring::Context& context) const override;
};

}  // namespace zolt::appwiring::enterprise
