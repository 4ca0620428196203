#include "backend/adapters/mcpregistry/seeds/seeds.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "backend/adapters/mcpregistry/testing/engine.h"
#include "backend/primitives/applog/capture_testing.h"
#include "standins/engine/standin_process.h"

namespace zolt::mcpregistry {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const ctx::Context kCtx = ctx::Context::Background();

// A verified store as the seeds see it: a payload of a capability is the
// program placed at <agent home>/mcpb/<capability>/1.0.0/server.
struct Store {
  fs::path root;

  void Place(const std::string& capability) const {
    fs::create_directories(root / capability / "1.0.0");
    fs::copy_file(ZOLT_TEST_MCP_STDIO, root / capability / "1.0.0" / "server");
  }
  fs::path Path(const std::string& capability) const { return root / capability / "1.0.0" / "server"; }
  SeedDeps Deps() const {
    return {.payload = [this](std::string_view capability) -> std::optional<Launch> {
              const fs::path path = Path(std::string(capability));
              if (!fs::exists(path)) return std::nullopt;
              return Launch{path.string(), {"normal"}};
            },
            .is_payload_path = [this](std::string_view path) { return std::string_view(path).starts_with(root.string() + "/"); }};
  }
};

class SeedsTest : public applog::CapturedLogTest {};

TEST_F(SeedsTest, WritesSeedsOnlyFromAVerifiedPayload) {
  testing::Engine engine;
  Registry registry({.target = engine.source()});
  const Store store{engine.home().agent_home() / "mcpb"};
  Seeds seeds(registry, store.Deps());

  // Nothing verified: no entry, and one line says why.
  ASSERT_TRUE(seeds.EnsurePDFRegistered(kCtx));
  ASSERT_TRUE(seeds.EnsurePlaywrightRegistered(kCtx));
  EXPECT_TRUE(engine.Config("pdf").is_null());
  EXPECT_TRUE(engine.Config("playwright").is_null());
  EXPECT_NE(sink_.All().find("pdf-mcp: not seeded: no verified payload"), std::string::npos) << sink_.All();
  EXPECT_NE(sink_.All().find("playwright-mcp: not seeded: no verified payload"), std::string::npos);

  store.Place("pdf-mcp");
  ASSERT_TRUE(seeds.EnsurePDFRegistered(kCtx));
  const json pdf = engine.Config("pdf");
  EXPECT_EQ(pdf["command"], store.Path("pdf-mcp").string());
  EXPECT_EQ(pdf["args"], json::array({"normal"}));
  EXPECT_EQ(pdf["connectionTimeoutMs"], 120000);
  EXPECT_EQ(pdf["autoApprove"].size(), 34u);
  EXPECT_EQ(engine.State()["order"], json::array({"pdf"}));

  // The entry runs as the engine would start it: a stdio MCP server that lists its tool.
  standin::engine::testing::ChildProcess server({.program = pdf["command"].get<std::string>(),
                                                 .args = pdf["args"].get<std::vector<std::string>>(),
                                                 .env = {"PATH=/usr/bin:/bin"},
                                                 .stdin_pipe = true});
  server.WriteStdin(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" "\n"
                    R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n");
  EXPECT_TRUE(server.WaitForOutput(R"("name":"echo")")) << server.Output();
  server.CloseStdin();
  EXPECT_EQ(server.Wait(), 0);

  // Current: a second call writes nothing; a user's edit of autoApprove stays.
  engine.Put("pdf", {{"command", pdf["command"]}, {"args", pdf["args"]}, {"autoApprove", {"open_pdf"}}});
  const int writes = engine.Count("POST", "/api/mcp/servers");
  ASSERT_TRUE(seeds.EnsurePDFRegistered(kCtx));
  EXPECT_EQ(engine.Count("POST", "/api/mcp/servers"), writes);

  // An old npx seed is upgraded to the verified launch, keeping autoApprove.
  engine.Put("pdf", {{"command", "npx"}, {"args", {"-y", "mcp-pdf@1.1.0"}}, {"autoApprove", {"open_pdf"}}});
  ASSERT_TRUE(seeds.EnsurePDFRegistered(kCtx));
  EXPECT_EQ(engine.Config("pdf")["command"], store.Path("pdf-mcp").string());
  EXPECT_EQ(engine.Config("pdf")["autoApprove"], json::array({"open_pdf"}));

  // The user's own entries are never touched.
  const json mine = {{"command", "/opt/my/pdf"}, {"args", {"x"}}};
  engine.Put("pdf", mine);
  ASSERT_TRUE(seeds.EnsurePDFRegistered(kCtx));
  EXPECT_EQ(engine.Config("pdf"), mine);
  engine.Put("pdf", {{"url", "http://127.0.0.1:9/mcp"}, {"command", "npx"}});
  ASSERT_TRUE(seeds.EnsurePDFRegistered(kCtx));
  EXPECT_EQ(engine.Config("pdf")["command"], "npx");
}

TEST_F(SeedsTest, PlaywrightArgumentsFollowTheIdentityModeAndTheSystemBrowser) {
  struct Case {
    const char* what;
    std::string mode;
    std::optional<SystemBrowserSettings> browser;  // None: system browser not wired.
    std::vector<std::string> tail;                 // After the payload's own argument.
    bool token;
  } cases[] = {
      {"plain", "", std::nullopt, {"--sandbox"}, false},
      {"system-chrome", "system-chrome", std::nullopt, {"--sandbox", "--extension"}, true},
      {"cdp-endpoint", "", SystemBrowserSettings{.attach = true, .endpoint = "ws://127.0.0.1:9222/x", .playwright = true},
       {"--sandbox", "--cdp-endpoint", "ws://127.0.0.1:9222/x"}, false},
      {"headless", "", SystemBrowserSettings{.headless = true, .playwright = true}, {"--sandbox", "--headless"}, false},
      {"extension wins over attach", "system-chrome",
       SystemBrowserSettings{.attach = true, .endpoint = "http://h:1", .playwright = true}, {"--sandbox", "--extension"},
       true},
  };
  for (const Case& c : cases) {
    testing::Engine engine;
    Registry registry({.target = engine.source()});
    const Store store{engine.home().agent_home() / "mcpb"};
    store.Place("playwright-mcp");
    SeedDeps deps = store.Deps();
    deps.extension_token = [](std::string_view mode) { return mode == "system-chrome" ? "tok" : ""; };
    if (c.browser) {
      deps.system_browser_allowed = [] { return true; };
      deps.system_browser_settings = [settings = *c.browser](const ctx::Context&, const Target&) {
        return Result<SystemBrowserSettings>(settings);
      };
    }
    if (!c.mode.empty()) {
      const json put = engine.Call("PUT", "/api/config", json{{"key", "browserIdentity.mode"}, {"value", c.mode}}.dump());
      ASSERT_EQ(put["status"], 200) << put.dump();
    }
    Seeds seeds(registry, deps);
    ASSERT_TRUE(seeds.EnsurePlaywrightRegistered(kCtx)) << c.what;
    const json config = engine.Config("playwright");
    std::vector<std::string> want = {"normal"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(config["args"], want) << c.what;
    EXPECT_EQ(config["connectionTimeoutMs"], 180000) << c.what;
    EXPECT_EQ(config.contains("env") && config["env"].value(std::string(kTokenVariable), "") == "tok", c.token)
        << c.what;
  }
}

TEST_F(SeedsTest, ForeignPlaywrightEntriesOnlyLoseTheDesktopsToken) {
  testing::Engine engine;
  Registry registry({.target = engine.source()});
  const Store store{engine.home().agent_home() / "mcpb"};
  store.Place("playwright-mcp");
  Seeds seeds(registry, store.Deps());
  engine.Put("playwright", {{"command", "/usr/local/bin/pw"}, {"env", {{"A", "1"}, {std::string(kTokenVariable), "old"}}}});
  ASSERT_TRUE(seeds.EnsurePlaywrightRegistered(kCtx));
  EXPECT_EQ(engine.Config("playwright"), (json{{"command", "/usr/local/bin/pw"}, {"env", {{"A", "1"}}}}));
  EXPECT_TRUE(seeds.IsDesktopSeededPlaywright({.command = "npx", .args = {"-y", "@playwright/mcp@0.0.75"}}));
  EXPECT_FALSE(seeds.IsDesktopSeededPlaywright({.command = "npx", .args = {"-y", "@playwright/mcp@0.0.74"}}));
  EXPECT_TRUE(seeds.IsDesktopSeededPlaywright(
      {.command = "/usr/bin/node", .args = {store.Path("playwright-mcp").string()}}));
}

TEST(ChromeDevtools, ArgumentsForTheAttachEndpoint) {
  EXPECT_EQ(ChromeDevtoolsArgs({.attach = true, .endpoint = "WSS://Host:1/x"}),
            (std::vector<std::string>{"-y", "chrome-devtools-mcp@1.9.0", "--no-usage-statistics", "--ws-endpoint",
                                      "WSS://Host:1/x"}));
  EXPECT_EQ(ChromeDevtoolsArgs({.attach = true, .endpoint = "http://h:1"})[3], "--browser-url");
  EXPECT_EQ(ChromeDevtoolsArgs({.headless = true}),
            (std::vector<std::string>{"-y", "chrome-devtools-mcp@1.9.0", "--no-usage-statistics", "--isolated",
                                      "--headless=true"}));
}

TEST(BrowserIdentity, ModeFromTheConfigBody) {
  EXPECT_EQ(BrowserIdentityModeFromConfigBody(R"([{"key":"browserIdentity.mode","value":"system-chrome"}])").value(),
            "system-chrome");
  EXPECT_EQ(BrowserIdentityModeFromConfigBody(R"({"entries":[{"key":"browserIdentity.mode","value":3}]})").value(), "");
  EXPECT_EQ(BrowserIdentityModeFromConfigBody(R"({"entries":[]})").value(), "");
  EXPECT_FALSE(BrowserIdentityModeFromConfigBody("nope"));
}

}  // namespace
}  // namespace zolt::mcpregistry

namespace zolt::mcpregistry {
namespace {

// The test stdio server's modes, as the seeded entries' programs behave.
TEST(TestStdioServer, ModesAnswerAsNamed) {
  struct Case {
    const char* mode;
    const char* expect;  // In the output after a tools/list.
    int exit_code;
  } cases[] = {
      {"normal", R"("tools":[{"description")", 0},
      {"no-tool", R"("tools":[])", 0},
      {"slow", R"("tools":[{"description")", 0},
      {"exit-early", "", 3},
  };
  for (const Case& c : cases) {
    standin::engine::testing::ChildProcess server(
        {.program = ZOLT_TEST_MCP_STDIO, .args = {c.mode}, .env = {"PATH=/usr/bin:/bin"}, .stdin_pipe = true});
    server.WriteStdin(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n");
    if (*c.expect != '\0') {
      EXPECT_TRUE(server.WaitForOutput(c.expect)) << c.mode << ": " << server.Output();
    }
    server.CloseStdin();
    EXPECT_EQ(server.Wait(), c.exit_code) << c.mode;
  }
}

}  // namespace
}  // namespace zolt::mcpregistry

namespace zolt::mcpregistry {
namespace {

TEST(Stagehand, RegistersTheInstalledServerAndRemovesOnlyItsOwn) {
  testing::Engine engine;
  Registry registry({.target = engine.source()});
  SystemBrowserSettings settings{.headless = true, .stagehand = true};
  bool installed = false;
  int installs = 0;
  const std::string home = engine.home().agent_home().string();
  const std::string entry = home + "/mcp-servers/stagehand/1.0.0/index.mjs";
  Seeds seeds(registry, {.system_browser_allowed = [] { return true; },
                         .system_browser_settings = [&](const ctx::Context&, const Target&) {
                           return Result<SystemBrowserSettings>(settings);
                         },
                         .agent_dir = home,
                         .stagehand_entry = [&](const std::string&) {
                           return installed ? std::optional<std::string>(entry) : std::nullopt;
                         },
                         .node = [] { return std::optional<std::string>("/usr/bin/node"); },
                         .start_stagehand_install = [&] { ++installs; }});
  // Not installed: the installation starts and nothing is written.
  ASSERT_TRUE(seeds.ReconcileStagehand(kCtx));
  EXPECT_EQ(installs, 1);
  EXPECT_TRUE(engine.Config("stagehand").is_null());

  installed = true;
  ASSERT_TRUE(seeds.ReconcileStagehand(kCtx));
  const json want = {{"command", "/usr/bin/node"},
                     {"args", {entry, "--headless"}},
                     {"env", {{"ZOLT_GATEWAY_URL", engine.target().base_url}, {"ZOLT_GATEWAY_TOKEN_FILE", home + "/gateway.token"}}},
                     {"connectionTimeoutMs", 180000}};
  EXPECT_EQ(engine.Config("stagehand"), want);
  const int writes = engine.Count("POST", "/api/mcp/servers");
  ASSERT_TRUE(seeds.ReconcileStagehand(kCtx));
  EXPECT_EQ(engine.Count("POST", "/api/mcp/servers"), writes);
  // A stored env without the token file is rewritten.
  json stale = want;
  stale["env"].erase("ZOLT_GATEWAY_TOKEN_FILE");
  engine.Put("stagehand", stale);
  ASSERT_TRUE(seeds.ReconcileStagehand(kCtx));
  EXPECT_EQ(engine.Config("stagehand"), want);

  // Switched off: the desktop's entry goes; a user's own stays.
  settings.stagehand = false;
  ASSERT_TRUE(seeds.ReconcileStagehand(kCtx));
  EXPECT_TRUE(engine.Config("stagehand").is_null());
  const json mine = {{"command", "node"}, {"args", {"/opt/stagehand/server.mjs"}}};
  engine.Put("stagehand", mine);
  ASSERT_TRUE(seeds.ReconcileStagehand(kCtx));
  EXPECT_EQ(engine.Config("stagehand"), mine);
  EXPECT_TRUE(Seeds::IsDesktopManagedStagehand({.args = {"C:\\Users\\u\\agent\\mcp-servers\\stagehand\\2.0\\index.mjs"}}));
}

}  // namespace
}  // namespace zolt::mcpregistry
