#pragma once
// Module "ui". Window chrome, the pet and pane windows, notifications, attention, dictation, the SSH
// tunnel, custom themes, sub-agents and hooks.

#include <string>
#include <vector>

#include "backend/modulewiring/module.h"

namespace zolt::appwiring::ui {

class Module final : public modulewiring::Module {
 public:
  std::string Name() const override;
  std::vector<modulewiring::Step> Steps() const override;
  std::vector<modulewiring::BoundEntry> Bindings(const modulewiring::Context& context) const override;
};

}  // namespace zolt::appwiring::ui
