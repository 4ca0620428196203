#include "backend/adapters/mcpregistry/profiles/profiles.h"

#include <gtest/gtest.h>

#include "backend/adapters/mcpregistry/testing/engine.h"
#include "backend/primitives/applog/capture_testing.h"

namespace zolt::mcpregistry {
namespace {

using nlohmann::json;

const ctx::Context kCtx = ctx::Context::Background();

LocalProfiles Local(std::map<std::string, std::string> urls) {
  return {.url = [urls](std::string_view name) {
            const auto it = urls.find(std::string(name));
            return it == urls.end() ? std::string() : it->second;
          },
          .self_check = [](const ctx::Context&, std::string_view) { return Ok(); },
          .builtin_urls = [urls] { return urls; }};
}

TEST(ProfileRegistrar, KeepsEntriesAsTheyStandWhereThePartSaysSo) {
  testing::Engine engine;
  Registry registry({.target = engine.source(), .blocked = [](std::string_view n) { return n == "image-generation"; }});
  bool computer_use = true;
  LocalProfiles local = Local({{"computer-use", "http://127.0.0.1:1/mcp/computer-use/t"},
                               {"speech-generation", "http://127.0.0.1:1/mcp/speech-generation/t"},
                               {"image-generation", "http://127.0.0.1:1/mcp/image-generation/t"}});
  local.computer_use_allowed = [&computer_use] { return computer_use; };
  ProfileRegistrar profiles(registry, local);

  // Same URL, disabled: left alone.
  const json disabled_cu = {{"transport", "streamable-http"}, {"url", "http://127.0.0.1:1/mcp/computer-use/t"},
                            {"disabled", true}};
  engine.Put("computer-use", disabled_cu);
  ASSERT_TRUE(profiles.EnsureComputerUseRegistered(kCtx));
  EXPECT_EQ(engine.Config("computer-use"), disabled_cu);
  // Refused by governance: deleted, also a hand-made entry.
  engine.Put("computer-use", {{"url", "http://elsewhere"}});
  computer_use = false;
  ASSERT_TRUE(profiles.EnsureComputerUseRegistered(kCtx));
  EXPECT_TRUE(engine.Config("computer-use").is_null());

  // A user's mark survives a new URL.
  engine.Put("speech-generation", {{"url", "http://old"}, {"disabled", true}, {"disabledSource", "user"}});
  ASSERT_TRUE(profiles.EnsureSpeechGenerationRegistered(kCtx));
  EXPECT_EQ(engine.Config("speech-generation"),
            (json{{"url", "http://127.0.0.1:1/mcp/speech-generation/t"}, {"disabled", true}, {"disabledSource", "user"},
                  {"transport", "streamable-http"}}));
  // A policy mark the block still stands behind stays.
  engine.Put("image-generation", {{"url", "http://old"}, {"disabled", true}, {"disabledSource", "policy"}});
  ASSERT_TRUE(profiles.EnsureImageGenerationRegistered(kCtx));
  EXPECT_EQ(engine.Config("image-generation")["disabledSource"], "policy");
  EXPECT_EQ(engine.Config("image-generation")["disabled"], true);

  // No URL: not started; a failing list fails every profile but the sessions one.
  auto chart = profiles.EnsureChartGenerationRegistered(kCtx);
  ASSERT_FALSE(chart);
  EXPECT_EQ(chart.error().Text(), "chart-generation-mcp: server not started");
  engine.Script("GET", "/api/mcp/servers", json::array({{{"status", 500}, {"body", "{}"}}}));
  computer_use = true;
  auto listed = profiles.EnsureComputerUseRegistered(kCtx);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Text(), "computer-use-mcp list existing servers: gateway request failed: HTTP 500");
}

class BuiltinTest : public applog::CapturedLogTest {};

TEST_F(BuiltinTest, RegistersLiveBuiltinsAndTakesAllNineBackBestEffort) {
  testing::Engine engine;
  Registry registry({.target = engine.source()});
  int agent_context = 0;
  LocalProfiles local = Local({{"zolt-sessions", "http://127.0.0.1:1/mcp/t"}, {"agent-context", "http://127.0.0.1:1/mcp/agent-context/t"}});
  local.agent_context_registered = [&agent_context] { ++agent_context; };
  ProfileRegistrar profiles(registry, local);
  ASSERT_TRUE(profiles.EnsureBuiltinRegistered(kCtx, "zolt-sessions"));
  ASSERT_TRUE(profiles.EnsureBuiltinRegistered(kCtx, "agent-context"));
  EXPECT_EQ(agent_context, 1);
  auto browser = profiles.EnsureBuiltinRegistered(kCtx, "zolt-browser");
  ASSERT_FALSE(browser);
  EXPECT_EQ(browser.error().Text(), "zolt-browser builtin register: no live loopback URL this run");
  EXPECT_EQ(engine.State()["builtins"]["zolt-sessions"]["url"], "http://127.0.0.1:1/mcp/t");

  engine.Script("POST", "/api/mcp/builtin/unregister", json::array({{{"status", 500}, {"body", "{}"}}}));
  ASSERT_TRUE(profiles.UnregisterBuiltinsBestEffort(kCtx));
  EXPECT_EQ(engine.Count("POST", "/api/mcp/builtin/unregister"), 9);
  std::size_t warnings = 0;
  for (std::size_t at = 0; (at = sink_.All().find("builtin unregister failed", at)) != std::string::npos; ++at) ++warnings;
  EXPECT_EQ(warnings, 9u);
}

TEST(ProfileRegistrar, SessionAutoApproveList) {
  EXPECT_EQ(SessionMcpAutoApproveTools({{"a", true, true},
                                        {"lark_workflow_run", true, true},
                                        {"b", false, false},
                                        {"send_finding", false, false},
                                        {"c", true, false}}),
            (std::vector<std::string>{"a", "send_finding"}));
}

}  // namespace
}  // namespace zolt::mcpregistry
