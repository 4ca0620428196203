#include "backend/adapters/sidecar/spawnenv/switches.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adapters/sidecar/spawnenv/hub_env.h"
#include "backend/adapters/sidecar/spawnenv/telemetry.h"
#include "backend/primitives/applog/capture_testing.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar::spawnenv {
namespace {

using testsupport::TempHome;

std::optional<std::string> Value(const EnvList& env, std::string_view name) { return EnvAssignment(env, name); }

class SpawnEnvSwitches : public applog::CapturedLogTest {
 protected:
  void TearDown() override {
    SetManagedFlagResolver({});
    SetManagedModuleResolver({});
    SetManagedPolicyResolver({});
    SetManagedPolicyPeek({});
    SetBuiltinSkillDigestSource({});
    CapturedLogTest::TearDown();
  }
  void Govern(std::map<std::string, std::string> values) {
    auto answer = [values](std::string_view key) {
      const auto it = values.find(std::string(key));
      return it == values.end() ? PolicyAnswer{} : PolicyAnswer{.value = it->second, .governed = true};
    };
    SetManagedPolicyResolver(answer);
    SetManagedPolicyPeek(answer);
  }
  void LockFlags(std::map<std::string, bool> locks) {
    SetManagedFlagResolver([locks](std::string_view flag) {
      const auto it = locks.find(std::string(flag));
      return it == locks.end() ? FlagLockAnswer{} : FlagLockAnswer{.value = it->second, .locked = true};
    });
  }
  TempHome home_;
};

PreSwitchFn Switches(std::map<std::string, bool> on) {
  return [on](std::string_view name, bool fallback) {
    const auto it = on.find(std::string(name));
    return it == on.end() ? fallback : it->second;
  };
}

TEST_F(SpawnEnvSwitches, WithoutAPreSwitchCallbackTheCapabilitiesAreOffAndStreamCutStaysOn) {
  EnvList env = {"ZOLT_SWARM_COLLABORATION=1", "ZOLT_MEMORY_RECYCLE_BIN=1"};
  env = DaemonEnvWithSwarmCollaboration(std::move(env), {});
  env = DaemonEnvWithSwarmModes(std::move(env), {});
  env = DaemonEnvWithSwarmBudget(std::move(env), {});
  env = DaemonEnvWithMemoryProvenanceGate(std::move(env), {});
  env = DaemonEnvWithMemoryRecycleBin(std::move(env), {});
  env = DaemonEnvWithStreamCutContinuation(std::move(env), {});
  env = DaemonEnvWithImProactive(std::move(env), {});
  EXPECT_EQ(env, (EnvList{"ZOLT_SWARM_RECURSIVE=0", "ZOLT_SWARM_CONTINUOUS=0", "ZOLT_SWARM_LAN=0",
                          "ZOLT_SWARM_BUDGET=0", "ZOLT_STREAM_CUT_CONTINUATION=1"}));
}

TEST_F(SpawnEnvSwitches, PreSwitchCapabilitiesYieldToAForcedOffFlag) {
  const PreSwitchFn on =
      Switches({{"swarm-collaboration", true}, {"lan-swarm", true}, {"stream-cut-continuation", false}});
  LockFlags({{"swarm-collaboration", false}});
  EnvList env = DaemonEnvWithSwarmCollaboration({}, on);
  env = DaemonEnvWithSwarmModes(std::move(env), on);
  env = DaemonEnvWithStreamCutContinuation(std::move(env), on);
  EXPECT_EQ(Value(env, "ZOLT_SWARM_COLLABORATION"), std::nullopt);
  EXPECT_EQ(Value(env, "ZOLT_SWARM_LAN"), "1");
  EXPECT_EQ(Value(env, "ZOLT_STREAM_CUT_CONTINUATION"), std::nullopt);
  SetManagedFlagResolver({});
  EXPECT_EQ(Value(DaemonEnvWithSwarmCollaboration({}, on), "ZOLT_SWARM_COLLABORATION"), "1");
}

TEST_F(SpawnEnvSwitches, SwarmLimitsComeOnlyFromPolicyAndMustBePositive32BitNumbers) {
  struct Case {
    std::map<std::string, std::string> policy;
    std::optional<std::string> unlimited, seconds, calls;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, std::nullopt, std::nullopt},
      {{{"swarmBudgetMaxRunMinutes", "90"}}, std::nullopt, "5400", std::nullopt},
      {{{"swarmBudgetMaxRunMinutes", "71582788"}}, std::nullopt, "4294967280", std::nullopt},
      {{{"swarmBudgetMaxRunMinutes", "0"}, {"swarmBudgetMaxWorkerToolCalls", "4294967296"}},
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {{{"swarmBudgetMaxRunMinutes", "-5"}, {"swarmBudgetMaxWorkerToolCalls", "4294967295"}},
       std::nullopt,
       std::nullopt,
       "4294967295"},
      {{{"swarmBudgetAllowUnlimited", "false"}, {"swarmBudgetMaxWorkerToolCalls", "12x"}},
       "0",
       std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    Govern(c.policy);
    const EnvList env = DaemonEnvWithSwarmBudget(
        {"ZOLT_SWARM_BUDGET_MAX_RUN_SECONDS=1", "zolt_swarm_budget_allow_unlimited=1"}, Switches({}));
    EXPECT_EQ(Value(env, "ZOLT_SWARM_BUDGET_ALLOW_UNLIMITED"), c.unlimited);
    EXPECT_EQ(Value(env, "ZOLT_SWARM_BUDGET_MAX_RUN_SECONDS"), c.seconds);
    EXPECT_EQ(Value(env, "ZOLT_SWARM_BUDGET_MAX_WORKER_TOOL_CALLS"), c.calls);
    EXPECT_EQ(Value(env, "ZOLT_SWARM_BUDGET"), "0");
  }
}

TEST_F(SpawnEnvSwitches, MemoryEmbedderDefaults) {
  struct Case {
    std::optional<std::string> managed;
    EnvList inherited;
    EnvList want;
    bool recorded;
  };
  const std::vector<Case> cases = {
      {" OpenAI ",
       {"ZOLT_MEMORY_EMBEDDER=hub", "ZOLT_MEMORY_EMBEDDER_LOCK=x"},
       {"ZOLT_MEMORY_EMBEDDER=openai", "ZOLT_MEMORY_EMBEDDER_LOCK=openai"},
       true},
      {std::nullopt, {"ZOLT_MEMORY_EMBEDDER=openai"}, {"ZOLT_MEMORY_EMBEDDER=openai"}, false},
      {std::nullopt,
       {"ZOLT_MEMORY_EMBEDDER= ", "ZOLT_MEMORY_EMBEDDER_LOCK=hub"},
       {"ZOLT_MEMORY_EMBEDDER_LOCK=hub", "ZOLT_MEMORY_EMBEDDER=hash"},
       false},
      {"quantum", {}, {"ZOLT_MEMORY_EMBEDDER=hash"}, false},
      {"hub", {}, {"ZOLT_MEMORY_EMBEDDER=hub", "ZOLT_MEMORY_EMBEDDER_LOCK=hub"}, true},
  };
  for (const Case& c : cases) {
    Govern(c.managed ? std::map<std::string, std::string>{{"memoryEmbedder", *c.managed}}
                     : std::map<std::string, std::string>{});
    std::vector<std::string> told;
    const EnvList env =
        DaemonEnvWithDesktopMemoryDefaults(c.inherited, [&](std::string_view key) { told.emplace_back(key); });
    EXPECT_EQ(env, c.want) << c.managed.value_or("(none)");
    EXPECT_EQ(told, c.recorded ? std::vector<std::string>{"memoryEmbedder"} : std::vector<std::string>{});
  }
}

TEST_F(SpawnEnvSwitches, AgentEnginesAllowList) {
  struct Case {
    std::optional<std::string> list;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {R"(["a"," a","b,c","*"])", "a"},
      {R"(["*"," "])", "zolt"},
      {R"([])", "*"},
      {R"("a,b")", "*"},
      {std::nullopt, "*"},
  };
  for (const Case& c : cases) {
    Govern(c.list ? std::map<std::string, std::string>{{"allowedAgentEngines", *c.list}, {"mcpAllowlistOnly", "false"}}
                  : std::map<std::string, std::string>{{"mcpAllowlistOnly", "true"}});
    const EnvList env = DaemonEnvWithAgentEngines({"ZOLT_AGENT_ENGINES_ALLOWED=x"}, [](std::string_view) {});
    EXPECT_EQ(Value(env, "ZOLT_AGENT_ENGINES_ALLOWED"), c.want) << c.list.value_or("(none)");
    EXPECT_EQ(Value(env, "ZOLT_MCP_ALLOWLIST_ONLY"), c.list ? std::nullopt : std::optional<std::string>("1"));
  }
  SetManagedModuleResolver([](std::string_view module) { return module != "agent-engines"; });
  EXPECT_EQ(DaemonEnvWithAgentEngines({"ZOLT_MCP_ALLOWLIST_ONLY=1", "A=1"}, {}), EnvList{"A=1"});
}

TEST_F(SpawnEnvSwitches, ATriggerPathAndTheTriggerRuntimeFollowTheUsersFlags) {
  EnvList env =
      DaemonEnvWithScheduledTasks({"ZOLT_TRIGGERS_ENABLED=0", "ZOLT_SCHEDULED_TASKS_ENABLED=1"}, home_.agent_home());
  env = DaemonEnvWithAutoResearch(std::move(env), home_.agent_home());
  EXPECT_EQ(env, (EnvList{"ZOLT_TRIGGERS_PATH=" + (home_.agent_home() / "triggers.jsonl").string(),
                          "ZOLT_TRIGGERS_ENABLED=1"}));
  home_.Write("desktop/feature_flags.json", R"({"flags":{"scheduledTasks":false,"autoresearchDaily":true}})");
  env = DaemonEnvWithScheduledTasks({}, home_.agent_home());
  EXPECT_EQ(Value(env, "ZOLT_TRIGGERS_ENABLED"), std::nullopt);
  env = DaemonEnvWithAutoResearch(std::move(env), home_.agent_home());
  EXPECT_EQ(Value(env, "ZOLT_TRIGGERS_ENABLED"), "1");
  EXPECT_EQ(Value(env, "AUTORESEARCH_ENABLED"), "1");
}

TEST_F(SpawnEnvSwitches, BuiltinSkillDigestsOnlyFromTheSource) {
  EXPECT_EQ(DaemonEnvWithBuiltinSkillDigests({"ZOLT_BUILTIN_SKILL_DIGESTS=a=1"}), EnvList{});
  SetBuiltinSkillDigestSource([] { return " pdf=abc,docx=def \n"; });
  EXPECT_EQ(DaemonEnvWithBuiltinSkillDigests({}), EnvList{"ZOLT_BUILTIN_SKILL_DIGESTS=pdf=abc,docx=def"});
}

TEST_F(SpawnEnvSwitches, MessagingSwitchesNeedTheirPreSwitchAndYieldToPolicy) {
  const PreSwitchFn on = Switches({{"chat-local-file-read", true},
                                   {"im-proactive-messages", true},
                                   {"knowledge-usage", true},
                                   {"image-relay", true}});
  Govern({{"chatLocalFileReadAllowed", "false"},
          {"imProactiveMessagesDisabled", "true"},
          {"localKnowledgeSearchDisabled", "true"}});
  EnvList env = DaemonEnvWithChatLocalFileRead({"ZOLT_CHAT_LOCAL_FILE_READ=1"}, on);
  env = DaemonEnvWithImProactive(std::move(env), on);
  env = DaemonEnvWithLocalKnowledge(std::move(env), on);
  env = DaemonEnvWithImageRelay(std::move(env), on);
  env = DaemonEnvWithImReplyExpression(std::move(env), on);
  EXPECT_EQ(env, (EnvList{"ZOLT_IM_PROACTIVE=1", "ZOLT_IM_PROACTIVE_ORG_DENIED=1", "ZOLT_IMAGE_RELAY=1"}));
  Govern({{"chatLocalFileReadAllowed", "true"}});
  EXPECT_EQ(Value(DaemonEnvWithChatLocalFileRead({}, on), "ZOLT_CHAT_LOCAL_FILE_READ"), "1");
}

TEST_F(SpawnEnvSwitches, TheSystemBrowserDropsInheritedAutomationSettingsOnlyWhenAllowed) {
  const EnvList inherited = {"playwright_mcp_x=1", "PLAYWRIGHT_MCP_HEADLESS=0", "A=1"};
  EXPECT_EQ(DaemonEnvWithSystemBrowser(inherited, true),
            (EnvList{"A=1", "ZOLT_MCP_SESSION_SCOPED_SERVERS=playwright,chrome-devtools,stagehand",
                     "ZOLT_MCP_SESSION_SHARED_PROFILE_SERVERS=playwright"}));
  EnvList denied = inherited;
  denied.push_back("ZOLT_SYSTEM_BROWSER_ORG_DENIED=1");
  EXPECT_EQ(DaemonEnvWithSystemBrowser(inherited, false), denied);
  SetManagedModuleResolver([](std::string_view module) { return module != "computer-use"; });
  EXPECT_FALSE(SystemBrowserOrgAllows(home_.agent_home()));
  EXPECT_FALSE(CloudDesktopAllowed(true, ComputerUseAllowed(home_.agent_home()), true));
  SetManagedModuleResolver({});
  Govern({{"cloudWorkstationAllowed", "false"}});
  EXPECT_TRUE(CloudDesktopAllowed(true, ComputerUseAllowed(home_.agent_home()), true));
  EXPECT_FALSE(CloudWorkstationAllowed(true, true, true));
}

TEST_F(SpawnEnvSwitches, ManagedWebSearch) {
  struct Case {
    std::map<std::string, std::string> policy;
    EnvList want;
  };
  const std::vector<Case> cases = {
      {{{"webSearchChannel", " NONE "}}, {"ZOLT_WEB_SEARCH_CHANNEL_LOCK=off"}},
      {{{"webSearchChannel", "bing"}, {"webSearchEndpoint", "http://search.example"}}, {}},
      {{{"webSearchEndpoint", "HTTPS://Search.example/v1//"}, {"officialSearchFallbackAllowed", "false"}},
       {"ZOLT_WEB_SEARCH_ENTERPRISE_ENDPOINT=HTTPS://Search.example/v1", "ZOLT_WEB_SEARCH_OFFICIAL_FALLBACK=0"}},
      {{{"officialSearchFallbackAllowed", "true"}}, {}},
  };
  for (const Case& c : cases) {
    Govern(c.policy);
    EXPECT_EQ(DaemonEnvWithManagedWebSearch({}, [](std::string_view) {}), c.want);
  }
  EXPECT_NE(sink_.All().find("managed webSearchChannel names no known search channel"), std::string::npos);
  EXPECT_NE(sink_.All().find("managed webSearchEndpoint is not an https base"), std::string::npos);
}

TEST_F(SpawnEnvSwitches, SlackFilesDirKeepsANonBlankInheritedValue) {
  EXPECT_EQ(DaemonEnvWithSlackFilesDir({"ZOLT_SLACK_FILES_DIR=/x"}, home_.agent_home()),
            EnvList{"ZOLT_SLACK_FILES_DIR=/x"});
  EXPECT_EQ(DaemonEnvWithSlackFilesDir({"ZOLT_SLACK_FILES_DIR= "}, home_.agent_home()),
            EnvList{"ZOLT_SLACK_FILES_DIR=" + (home_.agent_home() / "slack-files").string()});
  EXPECT_EQ(DaemonEnvWithSlackFilesDir({}, " "), EnvList{});
}

TEST_F(SpawnEnvSwitches, HubVariables) {
  struct Case {
    EnvList inherited;
    std::string resolved;
    EnvList want;
  };
  const std::vector<Case> cases = {
      {{"TOLLAN_HUB_URL=https://staging.example"}, "https://h", {"TOLLAN_HUB_URL=https://staging.example"}},
      {{"ZOLT_HUB_URL= "}, "https://h//", {"ZOLT_HUB_URL=https://h", "TOLLAN_HUB_URL=https://h"}},
  };
  for (const Case& c : cases) EXPECT_EQ(DaemonEnvWithTollanHub(c.inherited, c.resolved), c.want);
  const EnvList fallback = DaemonEnvWithTollanHub({}, "");
  ASSERT_EQ(fallback.size(), 2u);
  EXPECT_TRUE(fallback[0].starts_with("ZOLT_HUB_URL=https://")) << fallback[0];
  EXPECT_TRUE(DaemonEnvWithInternalWextornState({}, " ").empty());
  EXPECT_EQ(Value(DaemonEnvWithInternalWextornState({}, home_.agent_home()), "EVOLUTION_DIR"),
            (home_.agent_home() / "wextorn" / "memory" / "evolution").string());
}

TEST_F(SpawnEnvSwitches, HubSwitchesFollowTheFlagsAndKeepInheritedRefreshSeconds) {
  home_.Write("desktop/feature_flags.json", R"({"flags":{"frequentHubConsult":true,"marketRecall":true}})");
  EXPECT_EQ(DaemonEnvWithHubGeneRefresh({"ZOLT_HUB_GENE_REFRESH_SECS=30"}, home_.agent_home()),
            EnvList{"ZOLT_HUB_GENE_REFRESH_SECS=30"});
  EXPECT_EQ(DaemonEnvWithHubGeneRefresh({}, home_.agent_home()), EnvList{"ZOLT_HUB_GENE_REFRESH_SECS=120"});
  EXPECT_EQ(DaemonEnvWithMarketRecall({"ZOLT_RECALL_MARKET=0"}, home_.agent_home()), EnvList{"ZOLT_RECALL_MARKET=1"});
  // Auto upload: on with the pre-switch while the user's flag is unset and
  // the file readable; managed policy can take it away.
  const PreSwitchFn on = Switches({{"tollan-auto-upload", true}});
  EXPECT_EQ(DaemonEnvWithTollanAutoUpload({}, on, home_.agent_home()), EnvList{"ZOLT_TOLLAN_AUTO_UPLOAD=1"});
  Govern({{"evolutionPublishAllowed", "false"}});
  EXPECT_EQ(DaemonEnvWithTollanAutoUpload({"ZOLT_TOLLAN_AUTO_UPLOAD=1"}, on, home_.agent_home()), EnvList{});
  EXPECT_EQ(DaemonEnvWithTollanAutoUpload({"ZOLT_TOLLAN_AUTO_UPLOAD=1"}, {}, home_.agent_home()), EnvList{});
  home_.Write("desktop/feature_flags.json", "{broken");
  EXPECT_FALSE(TollanAutoUploadEnabled(home_.agent_home()));
}

TEST_F(SpawnEnvSwitches, TelemetryAndSessionDiagnostics) {
  EXPECT_EQ(DaemonEnvWithTelemetry({"RUST_BACKTRACE=0"}, {}), EnvList{"RUST_BACKTRACE=0"});
  EXPECT_EQ(DaemonEnvWithTelemetry({"ZOLT_OTLP_HEADERS=keep"}, {.otlp_endpoint = "http://otel:4318"}),
            (EnvList{"ZOLT_OTLP_HEADERS=keep", "RUST_BACKTRACE=1", "ZOLT_OTLP_ENDPOINT=http://otel:4318"}));
  EXPECT_EQ(
      DaemonEnvWithTelemetry({}, {.otlp_endpoint = "e", .otlp_headers = "h=1", .sample_ratio = "0.5"}),
      (EnvList{"RUST_BACKTRACE=1", "ZOLT_OTLP_ENDPOINT=e", "ZOLT_OTLP_HEADERS=h=1", "ZOLT_OTLP_SAMPLE_RATIO=0.5"}));
  EXPECT_EQ(DaemonEnvWithSessionDiagLogs({"ZOLT_PHASE_DETAIL=on"}, home_.agent_home(), true),
            EnvList{"ZOLT_PHASE_DETAIL=off"});
  home_.Write("desktop/feature_flags.json", R"({"flags":{"sessionDiagLogs":true}})");
  EXPECT_EQ(DaemonEnvWithSessionDiagLogs({}, home_.agent_home(), true), EnvList{"ZOLT_PHASE_DETAIL=on"});
}

}  // namespace
}  // namespace zolt::sidecar::spawnenv
