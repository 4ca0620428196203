#pragma once
// Module "vuruva". The co-work task objects: the artifact access registry, attachments, the app window, the
// task workspace, the artifact index, deliverables, SSH configuration, preferences and
// onboarding.

#include <string>
#include <vector>

#include "backend/modulewiring/module.h"

namespace zolt::appwiring::vuruva {

class Module final : public modulewiring::Module {
 public:
  std::string Name() const override;
  std::vector<modulewiring::Step> Steps() const override;
  std::vector<modulewiring::BoundEntry> Bindings(const modulewiring::Context& context) const override;
};

}  // namespace zolt::appwiring::vuruva
