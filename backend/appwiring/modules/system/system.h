#pragma once
// Module "system". The base objects most later steps and the page need: the system API, the engine's bound
// API, the account objects and the hub environment, diagnostics, debug capture and
// configuration, the installer, logs, the gateway secret, the code forges and usage
// statistics.

#include <string>
#include <vector>

#include "backend/modulewiring/module.h"

namespace zolt::appwiring::system {

class Module final : public modulewiring::Module {
 public:
  std::string Name() const override;
  std::vector<modulewiring::Step> Steps() const override;
  std::vector<modulewiring::BoundEntry> Bindings(const modulewiring::Context& context) const override;
};

}  // namespace zolt::appwiring::system
