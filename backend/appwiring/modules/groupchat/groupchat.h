#pragma once
// Module "groupchat". The group chat surfaces and their boot.

#include <string>
#include <vector>

#include "backend/modulewiring/module.h"

namespace zolt::appwiring::groupchat {

class Module final : public modulewiring::Module {
 public:
  std::string Name() const override;
  std::vector<modulewiring::Step> Steps() const override;
  std::vector<modulewiring::BoundEntry> Bindings(const modulewiring::Context& context) const override;
};

}  // namespace zolt::appwiring::groupchat
