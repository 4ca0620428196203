#include "backend/appwiring/modules/mcp/mcp.h"

namespace zolt::appwiring::mcp {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

}  // namespace

std::string Module::Name() const { return "mcp"; }

std::vector<Step> Module::Steps() const {
  return {{926, "session MCP server and bridges", modulewiring::NotInThisBuild},
          {946, "MCP account sources, Office and bundle", modulewiring::NotInThisBuild},
          {1058, "MCP runtime providers and Office apply policy", modulewiring::NotInThisBuild}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.session_mcp_bridge),
          Bound(runtime.computer_use_mcp_bridge),
          Bound(runtime.officecli),
          Bound(runtime.mcp_bundle)};
}

}  // namespace zolt::appwiring::mcp
