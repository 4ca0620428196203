#include "backend/adapters/shippedcapability/shippedcapability.h"

#include <gtest/gtest.h>

#include "backend/adapters/mcpbstore/mcpbstore.h"
#include "backend/adapters/mirrorlane/store_lanes_testing.h"
#include "backend/adapters/noderuntime/noderuntime_testing.h"
#include "testsupport/temp_home.h"

namespace zolt::shippedcapability {
namespace {

namespace fs = std::filesystem;
using noderuntime::testing::WriteFile;

TEST(BundleTierTest, TheStoreAnswersOnlyWhenTheSwitchIsOn) {
  testsupport::TempHome home;
  mirrorlane::testing::StoreLanes lanes(home.root());
  const nlohmann::ordered_json manifest = {
      {"manifest_version", "0.3"},
      {"name", "pdf-mcp"},
      {"version", "1.2.0"},
      {"server", {{"type", "node"}, {"entry_point", "dist/index.js"}, {"mcp_config", {{"command", "node"}}}}}};
  lanes.Publish("mcpb/pdf-mcp/1.2.0", "pdf-mcp.mcpb",
                mirrorlane::testing::ZipBytes({{"manifest.json", manifest.dump()}, {"dist/index.js", "// pdf\n"}}));
  zolt::Result<std::unique_ptr<mcpbstore::Store>> store =
      mcpbstore::New((home.agent_home() / "mcpb").string(), lanes.Origins(), nullptr, {});
  ASSERT_TRUE(store.has_value());
  zolt::Result<mcpbstore::Result> installed = (*store)->Ensure(
      ctx::Context::Background(), {.Capability = "pdf-mcp", .Version = "1.2.0", .File = "pdf-mcp.mcpb"});
  ASSERT_TRUE(installed.has_value()) << installed.error().Text();

  const fs::path app = home.root() / "app";
  noderuntime::testing::WriteRuntime(app / "resources" / "weixin-bridge" / "runtime");
  noderuntime::testing::ShippedFromForTest shipped(app);
  const fs::path flags = home.agent_home() / "desktop" / "feature_flags.json";
  const std::string on = R"({"version":1,"flags":{"mcpbBundleTier":true,"other":false}})";
  struct Case {
    std::string name;
    std::optional<std::string> flags;  // nullopt: no file.
    std::string capability;
    bool from_store;
  };
  const std::vector<Case> cases = {
      {"switch on", on, "pdf-mcp", true},
      {"switch off", R"({"version":1,"flags":{"mcpbBundleTier":false}})", "pdf-mcp", false},
      {"switch absent", R"({"version":1,"flags":{}})", "pdf-mcp", false},
      {"no flag file", std::nullopt, "pdf-mcp", false},
      {"flag file too large", on + std::string(262145 - on.size(), ' '), "pdf-mcp", false},
      {"flag file at the limit", on + std::string(262144 - on.size(), ' '), "pdf-mcp", true},
      {"not a boolean map", R"({"flags":{"mcpbBundleTier":true,"x":1}})", "pdf-mcp", false},
      {"nothing installed", on, "playwright-mcp", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(flags);
    if (c.flags) WriteFile(flags, *c.flags);
    const std::optional<ShippedCapability> got = ResolveShippedCapabilityWithAgentDir(home.agent_home(), c.capability);
    EXPECT_EQ(got.has_value(), c.from_store);
    EXPECT_EQ(BundleTierEnabled(home.agent_home()), c.flags == on || c.name == "flag file at the limit");
    if (!got) continue;
    EXPECT_TRUE(got->FromBundleStore);
    EXPECT_EQ(got->Entry, installed->EntryPath);
    EXPECT_EQ(got->Node, (app / "resources" / "weixin-bridge" / "runtime" / "node").string());
    EXPECT_EQ(got->Package, "pdf-mcp");
    EXPECT_EQ(got->Version, "1.2.0");
    EXPECT_TRUE(IsBundleStoreEntryPath(got->Entry));
    EXPECT_FALSE(IsShippedCapabilityPayloadPath(got->Entry));
  }
  EXPECT_FALSE(BundleTierEnabled(""));
}

TEST(ManagedPathTest, BundleEntriesAndWindowsPayloads) {
  const struct {
    std::string path;
    bool bundle;
    bool payload;
  } cases[] = {
      {"C:\\Users\\u\\.zolt\\agent\\mcpb\\pdf-mcp\\1.2.0\\dist\\index.js", true, false},
      {"/h/.zolt/agent/mcpb/pdf-mcp/1.2.0/server.mjs", true, false},
      {"/h/.zolt/agent/mcpb/pdf-mcp/server.js", false, false},
      {"/h/.zolt/agent/mcpb/pdf-mcp/1.2.0/server.JS", false, false},
      {"/h/.zolt/agent/mcpb//1.2.0/server.js", false, false},
      {"c:/app/resources/node-capabilities/x86_64-pc-windows-msvc/node_modules/x/cli.js", false, true},
      {"c:/app/resources/node-capabilities/aarch64-pc-windows-msvc/node_modules/x/cli.js", false, true},
      {"/opt/zolt/resources/node-capabilities/x86_64-unknown-linux-gnu/node_modules/x/cli.js", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsBundleStoreEntryPath(c.path), c.bundle) << c.path;
    EXPECT_EQ(IsShippedCapabilityPayloadPath(c.path), c.payload) << c.path;
  }
}

TEST(PayloadAuditTest, CountsMissingAndMismatchedFiles) {
  testsupport::TempHome home;
  const fs::path root = home.root() / "payload";
  WriteFile(root / "capabilities.json", "{}");
  nlohmann::json files = nlohmann::json::array();
  for (int i = 0; i < 10; ++i) files.push_back({{"path", fmt::format("node_modules/gone/{}.js", i)}, {"bytes", 1}});
  WriteFile(root / "node_modules/x/ok.js", "12345");
  WriteFile(root / "node_modules/x/short.js", "12");
  fs::create_directories(root / "node_modules/x/dir");
  files.push_back({{"path", "node_modules/x/ok.js"}, {"bytes", 5}});
  files.push_back({{"path", "node_modules/x/short.js"}, {"bytes", 5}});
  files.push_back({{"path", "node_modules/x/dir"}, {"bytes", 0}});
  files.push_back({{"path", "node_modules/../escape.js"}, {"bytes", 1}});
  WriteFile(root / "file-hashes.json", nlohmann::json{{"schema_version", 1}, {"files", files}}.dump());

  std::string deep = "node_modules/x";
  for (int i = 0; i < 9; ++i) deep += "/d";  // The script's directory lies 11 levels below the root.
  const std::optional<PayloadAudit> audit = AuditCapabilityPayload((root / deep / "cli.js").string());
  ASSERT_TRUE(audit.has_value());
  EXPECT_EQ(audit->Root, root.string());
  EXPECT_EQ(audit->ManifestFiles, 14);
  EXPECT_EQ(audit->Missing, 10);
  EXPECT_EQ(audit->FirstMissing.size(), 8u);
  EXPECT_EQ(audit->FirstMissing.front(), "node_modules/gone/0.js");
  EXPECT_EQ(audit->SizeMismatch, 2);
  EXPECT_EQ(audit->FirstSizeMismatch, (std::vector<std::string>{"node_modules/x/short.js", "node_modules/x/dir"}));

  EXPECT_FALSE(AuditCapabilityPayload((root / deep / "d" / "cli.js").string()).has_value());  // 12 levels.
  EXPECT_FALSE(AuditCapabilityPayload("  ").has_value());
  WriteFile(root / "file-hashes.json", R"({"schema_version":1,"files":[]})");
  EXPECT_FALSE(AuditCapabilityPayload((root / "node_modules/x/ok.js").string()).has_value());
}

}  // namespace
}  // namespace zolt::shippedcapability
