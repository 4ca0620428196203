#pragma once
// Module "analytics". The product analytics plane: the analytics and consent APIs, the analytics and audit
// uploaders and the audit sink, tied to the hub account object both ways.

#include <string>
#include <vector>

#include "backend/modulewiring/module.h"

namespace zolt::appwiring::analytics {

class Module final : public modulewiring::Module {
 public:
  std::string Name() const override;
  std::vector<modulewiring::Step> Steps() const override;
  std::vector<modulewiring::BoundEntry> Bindings(const modulewiring::Context& context) const override;
};

}  // namespace zolt::appwiring::analytics
