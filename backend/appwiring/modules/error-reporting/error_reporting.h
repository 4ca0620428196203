#pragma once
// Module "error-reporting". The crash and error reporter and the bound error reporting API.

#include <string>
#include <vector>

#include "backend/modulewiring/module.h"

namespace zolt::appwiring::error_reporting {

class Module final : public modulewiring::Module {
 public:
  std::string Name() const override;
  std::vector<modulewiring::Step> Steps() const override;
  std::vector<modulewiring::BoundEntry> Bindings(const modulewiring::Context& context) const override;
};

}  // namespace zolt::appwiring::error_reporting
