#pragma once
// Module "policy". The administrator's and the organisation's policy: managed settings, permissions,
// branding, the energy profile, policy convergence and the managed settings watch.

#include <string>
#include <vector>

#include "backend/modulewiring/module.h"

namespace zolt::appwiring::policy {

class Module final : public modulewiring::Module {
 public:
  std::string Name() const override;
  std::vector<modulewiring::Step> Steps() const override;
  std::vector<modulewiring::BoundEntry> Bindings(const modulewiring::Context& context) const override;
};

}  // namespace zolt::appwiring::policy
