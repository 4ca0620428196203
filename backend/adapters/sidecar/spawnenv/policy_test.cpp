#include "backend/adapters/sidecar/spawnenv/policy.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/primitives/applog/capture_testing.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar::spawnenv {
namespace {

using testsupport::TempHome;

int CountOf(const std::string& text, std::string_view needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Installs test resolvers over plain maps; every slot is emptied afterwards.
class SpawnEnvPolicy : public applog::CapturedLogTest {
 protected:
  void TearDown() override {
    SetManagedFlagResolver({});
    SetManagedModuleResolver({});
    SetManagedPolicyResolver({});
    SetManagedPolicyPeek({});
    CapturedLogTest::TearDown();
  }
  void Govern(std::map<std::string, std::string> values) {
    SetManagedPolicyResolver([values, this](std::string_view key) {
      audited_.emplace_back(key);
      const auto it = values.find(std::string(key));
      return it == values.end() ? PolicyAnswer{} : PolicyAnswer{.value = it->second, .governed = true};
    });
    SetManagedPolicyPeek([values](std::string_view key) {
      const auto it = values.find(std::string(key));
      return it == values.end() ? PolicyAnswer{} : PolicyAnswer{.value = it->second, .governed = true};
    });
  }
  std::vector<std::string> audited_;
  TempHome home_;
};

TEST_F(SpawnEnvPolicy, WithoutResolversNoPolicyIsInForce) {
  EXPECT_TRUE(ModuleEnabled("agent-engines"));
  EXPECT_EQ(GovernedFlagLock("sessionDiagLogs"), "");
  EXPECT_EQ(GovernedPolicyString("permissionMode"), std::nullopt);
  EXPECT_EQ(PeekGovernedMemoryEmbedder(), std::nullopt);
  const EnvList env = {"ZOLT_TRIGGERS_ENABLED=1", "A=1"};
  const EnvLegRecorder recorder = [](std::string_view) { ADD_FAILURE() << "nothing to record"; };
  EXPECT_EQ(DaemonEnvWithManagedPermissionMode(env, recorder), env);
  EXPECT_EQ(DaemonEnvWithManagedAutoRunRoutines(env, recorder), env);
  EXPECT_EQ(DaemonEnvWithManagedAdaptiveResponse(env, recorder), env);
  home_.Write("desktop/feature_flags.json", R"({"version":1,"flags":{"marketRecall":true,"other":false}})");
  EXPECT_EQ(ManagedFlag(home_.agent_home(), "marketRecall"), std::optional<bool>(true));
  EXPECT_EQ(ManagedFlag(home_.agent_home(), "missing"), std::nullopt);
}

TEST_F(SpawnEnvPolicy, ALockedFlagWinsOverTheUsersFileAndAnUnreadableFileSetsNothing) {
  SetManagedFlagResolver([](std::string_view flag) {
    return flag == "marketRecall" ? FlagLockAnswer{.value = false, .locked = true} : FlagLockAnswer{};
  });
  home_.Write("desktop/feature_flags.json", R"({"flags":{"marketRecall":true,"sessionDiagLogs":true}})");
  EXPECT_EQ(ManagedFlag(home_.agent_home(), "marketRecall"), std::optional<bool>(false));
  EXPECT_EQ(GovernedFlagLock("marketRecall"), "off");
  EXPECT_EQ(ManagedFlag(home_.agent_home(), "sessionDiagLogs"), std::optional<bool>(true));

  const struct {
    const char* name;
    std::string content;
  } unreadable[] = {
      {"malformed", R"({"flags":)"},
      {"a flag that is no boolean", R"({"flags":{"sessionDiagLogs":"yes"}})"},
      {"over 256 KiB", R"({"flags":{"sessionDiagLogs":true},"pad":")" + std::string(300 * 1024, 'x') + "\"}"},
  };
  for (const auto& c : unreadable) {
    SCOPED_TRACE(c.name);
    home_.Write("desktop/feature_flags.json", c.content);
    EXPECT_EQ(DesktopFeatureFlag(home_.agent_home(), "sessionDiagLogs"), std::nullopt);
  }
  std::filesystem::remove(home_.agent_home() / "desktop" / "feature_flags.json");
  const auto missing = ReadDesktopFeatureFlags(home_.agent_home());
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(SpawnEnvPolicy, ManagedPermissionModesMapToTheEnginesApprovalRungs) {
  const struct {
    const char* managed;
    std::optional<std::string> tool_approval;
  } cases[] = {
      {"Bypass_Permissions", "bypass"}, {" ASK ", "default"}, {"riskgated", "risk-gated"},
      {"accept_edits", "accept-edits"}, {"plan", "plan"},     {"custom", "custom"},
      {"yolo", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.managed);
    Govern({{"permissionMode", c.managed}});
    std::vector<std::string> recorded;
    const EnvList env = DaemonEnvWithManagedPermissionMode(
        {"ZOLT_TOOL_APPROVAL=plan"}, [&](std::string_view key) { recorded.emplace_back(key); });
    const std::string expected = "ZOLT_TOOL_APPROVAL=" + c.tool_approval.value_or("plan");
    EXPECT_EQ(env, EnvList{expected});
    EXPECT_EQ(recorded, c.tool_approval ? std::vector<std::string>{"permissionMode"} : std::vector<std::string>{});
  }
  // The unknown mode warns at spawn only, never in the silent replay.
  const std::string warning = "managed permissionMode names no kernel approval rung";
  EXPECT_EQ(CountOf(sink_.All(), warning), 1);
  (void)DaemonEnvWithManagedPermissionMode({}, {});
  EXPECT_EQ(CountOf(sink_.All(), warning), 1);
}

TEST_F(SpawnEnvPolicy, OnlyAGovernedFalseSwitchesRoutinesAndAdaptiveResponseOff) {
  const struct {
    const char* value;
    bool off;
  } cases[] = {{"false", true}, {"true", false}, {"False", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Govern({{"autoRunRoutines", c.value}, {"adaptiveResponseAllowed", c.value}});
    std::vector<std::string> recorded;
    const EnvLegRecorder recorder = [&](std::string_view key) { recorded.emplace_back(key); };
    const EnvList env = DaemonEnvWithManagedAdaptiveResponse(
        DaemonEnvWithManagedAutoRunRoutines({"ZOLT_TRIGGERS_ENABLED=1", "AFFECTIVE_ENABLED=1"}, recorder), recorder);
    const EnvList off = {"ZOLT_TRIGGERS_ENABLED=0", "AFFECTIVE_ENABLED=0"};
    const EnvList on = {"ZOLT_TRIGGERS_ENABLED=1", "AFFECTIVE_ENABLED=1"};
    const std::vector<std::string> told = {"autoRunRoutines", "adaptiveResponseAllowed"};
    EXPECT_EQ(env, c.off ? off : on);
    EXPECT_EQ(recorded, c.off ? told : std::vector<std::string>());
  }
}

TEST_F(SpawnEnvPolicy, WithARecorderLegsReadTheAuditingResolverAndWithoutOneThePeek) {
  Govern({{"permissionMode", "plan"}});
  audited_.clear();
  (void)DaemonEnvWithManagedPermissionMode({}, {});
  EXPECT_TRUE(audited_.empty());
  (void)DaemonEnvWithManagedPermissionMode({}, [](std::string_view) {});
  EXPECT_EQ(audited_, std::vector<std::string>{"permissionMode"});
  // Without a peek, the resolver answers both.
  SetManagedPolicyPeek({});
  EXPECT_EQ(PeekGovernedPolicyString("permissionMode"), std::optional<std::string>("plan"));
  Govern({{"memoryEmbedder", " OpenAI "}, {"blank", "   "}});
  EXPECT_EQ(PeekGovernedMemoryEmbedder(), std::optional<std::string>("openai"));
  EXPECT_EQ(GovernedPolicyString("blank"), std::nullopt);
  Govern({{"memoryEmbedder", "open ai"}});
  EXPECT_EQ(PeekGovernedMemoryEmbedder(), std::nullopt);
}

TEST_F(SpawnEnvPolicy, TheAgentPolicyFileReachesTheEngineOnlyWhileGoverned) {
  EXPECT_EQ(DaemonEnvWithAgentPolicyFile({"A=1"}, "/etc/zolt/policy.json", true),
            (EnvList{"A=1", "ZOLT_AGENT_POLICY_FILE=/etc/zolt/policy.json"}));
  EXPECT_EQ(DaemonEnvWithAgentPolicyFile({"A=1"}, "/etc/zolt/policy.json", false), (EnvList{"A=1"}));
  EXPECT_EQ(DaemonEnvWithAgentPolicyFile({"ZOLT_AGENT_POLICY_FILE=/x"}, "", true),
            (EnvList{"ZOLT_AGENT_POLICY_FILE=/x"}));
}

}  // namespace
}  // namespace zolt::sidecar::spawnenv
