#include "backend/modules/mcp/bundle/bundle_api.h"

#include <gtest/gtest.h>

namespace zolt::mcp::bundle {
namespace {

// The bound object on this platform: the gate is closed, so the page reads
// an empty list and an empty status, and nothing is asked of any store.
TEST(McpBundleAPI, AnswersInertlyOnLinux) {
  bool store_opened = false;
  McpBundleAPI api({.agent_dir = "/home/u/.zolt/agent",
                    .flag_enabled = [](const std::string&) { return true; },
                    .runtime_ready = [](const std::string&) { return true; },
                    .extensions_enabled = [] { return true; },
                    .new_store = [&store_opened]() -> Result<std::shared_ptr<mcpregistry::BundleStore>> {
                      store_opened = true;
                      return Fail("no store");
                    }});
  auto status = api.Status();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, nlohmann::json::array());
  const nlohmann::json recheck = api.Recheck("pdf-mcp");
  EXPECT_EQ(recheck["state"], "");
  EXPECT_EQ(recheck["updatedAt"], "0001-01-01T00:00:00Z");
  api.StartupReconcile();
  EXPECT_FALSE(store_opened);
  EXPECT_EQ(McpBundleAPI::Describe().type_name, "McpBundleAPI");
}

}  // namespace
}  // namespace zolt::mcp::bundle
