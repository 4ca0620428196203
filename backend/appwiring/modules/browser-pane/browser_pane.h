#pragma once
// Module "browser-pane". The browser panel the user and the agent share, attached to the session MCP server
// once that exists.

#include <string>
#include <vector>

#include "backend/modulewiring/module.h"

namespace zolt::appwiring::browser_pane {

class Module final : public modulewiring::Module {
 public:
  std::string Name() const override;
  std::vector<modulewiring::Step> Steps() const override;
  std::vector<modulewiring::BoundEntry> Bindings(const modulewiring::Context& context) const override;
};

}  // namespace zolt::appwiring::browser_pane
