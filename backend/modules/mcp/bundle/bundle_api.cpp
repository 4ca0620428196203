#include "backend/modules/mcp/bundle/bundle_api.h"

namespace zolt::mcp::bundle {

shell::bindings::TypeDescription<McpBundleAPI> McpBundleAPI::Describe() {
  using shell::bindings::Method;
  return {"McpBundleAPI",
          {Method<&McpBundleAPI::Status>("Status"), Method<&McpBundleAPI::Recheck>("Recheck"),
           Method<&McpBundleAPI::StartupReconcile>("StartupReconcile")}};
}

Result<nlohmann::json> McpBundleAPI::Status() {
  const std::vector<mcpregistry::BundleLaneStatus> lanes = TRY(lanes_.Status());
  nlohmann::json out = nlohmann::json::array();
  for (const mcpregistry::BundleLaneStatus& lane : lanes) {
    out.push_back(nlohmann::json::parse(lane.ToJSON()));
  }
  return out;
}

nlohmann::json McpBundleAPI::Recheck(std::string capability) {
  return nlohmann::json::parse(lanes_.Recheck(capability).ToJSON());
}

}  // namespace zolt::mcp::bundle
