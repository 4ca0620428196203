#pragma once
// Module "governance". The governance resolvers and the bound egress approval object.

#include <string>
#include <vector>

#include "backend/modulewiring/module.h"

namespace zolt::appwiring::governance {

class Module final : public modulewiring::Module {
 public:
  std::string Name() const override;
  std::vector<modulewiring::Step> Steps() const override;
  std::vector<modulewiring::BoundEntry> Bindings(const modulewiring::Context& context) const override;
};

}  // namespace zolt::appwiring::governance
