#pragma once
// Module "mcp". The session MCP server with its bridges to the page, the MCP account sources, the Office
// tool, the MCP bundle and the MCP runtime providers.

#include <string>
#include <vector>

#include "backend/modulewiring/module.h"

namespace zolt::appwiring::mcp {

class Module final : public modulewiring::Module {
 public:
  std::string Name() const override;
  std::vector<modulewiring::Step> Steps() const override;
  std::vector<modulewiring::BoundEntry> Bindings(const modulewiring::Context& context) const override;
};

}  // namespace zolt::appwiring::mcp
