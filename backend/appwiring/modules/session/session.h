#pragma once
// Module "session". The session coordinator, the graph index, the integration wire to the engine, session
// metadata, commands, state snapshots, style presets and the account profile.

#include <string>
#include <vector>

#include "backend/modulewiring/module.h"

namespace zolt::appwiring::session {

class Module final : public modulewiring::Module {
 public:
  std::string Name() const override;
  std::vector<modulewiring::Step> Steps() const override;
  std::vector<modulewiring::BoundEntry> Bindings(const modulewiring::Context& context) const override;
};

}  // namespace zolt::appwiring::session
