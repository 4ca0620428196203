#include "backend/adapters/sidecar/spawnenv/governed.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adapters/sidecar/spawnenv/policy.h"

namespace zolt::sidecar::spawnenv {
namespace {

using namespace std::string_literals;

class SpawnEnvGoverned : public ::testing::Test {
 protected:
  void TearDown() override {
    SetManagedPolicyResolver({});
    SetManagedPolicyPeek({});
    SetManagedFlagResolver({});
  }
};

TEST_F(SpawnEnvGoverned, OutcomesKeepAbsentApartFromEmpty) {
  const struct {
    const char* name;
    EnvList env;
    const char* key;
    std::string outcome;
  } cases[] = {
      {"absent", {}, "toolApproval", ""},
      {"present and empty", {"ZOLT_TOOL_APPROVAL="}, "toolApproval", "="},
      {"first value, any case", {"zolt_tool_approval=plan", "ZOLT_TOOL_APPROVAL=auto"}, "toolApproval", "=plan"},
      {"several variables", {"ZOLT_WEB_SEARCH_OFFICIAL_FALLBACK=0"}, "webSearch", "\0\0=0"s},
      {"triggers off", {"ZOLT_TRIGGERS_ENABLED=false", "AUTORESEARCH_ENABLED=1"}, "triggers", "off"},
      {"triggers on", {"ZOLT_TRIGGERS_ENABLED=1"}, "triggers", "on"},
      {"triggers with research", {"ZOLT_TRIGGERS_ENABLED=1", "AUTORESEARCH_ENABLED=yes"}, "triggers",
       "on+autoresearch"},
      {"hub embedder lock", {"ZOLT_MEMORY_EMBEDDER_LOCK= HUB "}, "memoryEmbedder", "hub"},
      {"other embedder lock", {"ZOLT_MEMORY_EMBEDDER_LOCK=gemini"}, "memoryEmbedder", "local"},
      {"unknown embedder lock", {"ZOLT_MEMORY_EMBEDDER_LOCK=mystery"}, "memoryEmbedder", ""},
      {"engines canonical", {"ZOLT_AGENT_ENGINES_ALLOWED=b, a,zolt,a"}, "agentEngines", "a,b"},
      {"allow-list off", {"ZOLT_MCP_ALLOWLIST_ONLY=False"}, "mcpAllowlist", ""},
      {"allow-list on", {"ZOLT_MCP_ALLOWLIST_ONLY=1"}, "mcpAllowlist", "on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcomes = GovernedKernelOutcomes(c.env);
    EXPECT_EQ(outcomes.size(), kGovernedKeys.size());
    EXPECT_EQ(outcomes.at(c.key), c.outcome);
  }
}

TEST_F(SpawnEnvGoverned, TheBlockAppliesPolicyAndDropsTheLongTaskSwitches) {
  SetManagedPolicyPeek([](std::string_view key) {
    return key == "permissionMode" ? PolicyAnswer{.value = "auto", .governed = true} : PolicyAnswer{};
  });
  const EnvList env = GovernedKernelEnv(
      {"zolt_long_task_autopilot=1", "ZOLT_LEDGER_CONTINUATION=1", "A=1", "ZOLT_EXECUTION_CLOUD_ALLOWED=1"}, false, "",
      false, {});
  EXPECT_EQ(env, (EnvList{"A=1", "ZOLT_WIDGET_PREVIEW=1", "ZOLT_EXECUTION_CLOUD_ALLOWED=0", "ZOLT_MEMORY_EMBEDDER=hash",
                          "ZOLT_TRIGGERS_ENABLED=1", "ZOLT_TOOL_APPROVAL=auto", "ZOLT_AGENT_ENGINES_ALLOWED=*",
                          "ZOLT_PHASE_DETAIL=on"}));
  SetManagedPolicyPeek({});
  EXPECT_EQ(GovernedKernelEnv({"ZOLT_EXECUTION_CLOUD_ALLOWED=1"}, true, "", true, {}),
            (EnvList{"ZOLT_EXECUTION_CLOUD_ALLOWED=1", "ZOLT_WIDGET_PREVIEW=1", "ZOLT_MEMORY_EMBEDDER=hash",
                     "ZOLT_TRIGGERS_ENABLED=1", "ZOLT_AGENT_ENGINES_ALLOWED=*", "ZOLT_PHASE_DETAIL=off"}));
}

TEST_F(SpawnEnvGoverned, GovernanceAnswersReadThePeekAndTheFlagLock) {
  SetManagedPolicyPeek([](std::string_view key) {
    if (key == "permissionMode") return PolicyAnswer{.value = "Accept_Edits", .governed = true};
    if (key == "autoRunRoutines") return PolicyAnswer{.value = "false", .governed = true};
    if (key == "allowedAgentEngines") return PolicyAnswer{.value = R"(["b","a","zolt"])", .governed = true};
    return PolicyAnswer{};
  });
  SetManagedFlagResolver([](std::string_view flag) {
    return flag == "scheduledTasks" || flag == "egressPolicyRouting" ? FlagLockAnswer{.value = true, .locked = true}
                                                                      : FlagLockAnswer{};
  });
  const auto g = GovernedSpawnGovernance(false, EgressRoutingGovernance(""));
  EXPECT_EQ(g.at("toolApproval"), "accept-edits");
  EXPECT_EQ(g.at("triggers"), "deny\0on\0"s);
  EXPECT_EQ(g.at("agentEngines"), "\0list:a,b"s);
  EXPECT_EQ(g.at("affective"), "");
  EXPECT_EQ(g.at("cloudExecution"), "false");
  EXPECT_EQ(g.at("egressRouting"), "on\0"s);
}

TEST_F(SpawnEnvGoverned, OnlyAnOutcomeThatMovedWithItsGovernanceIsPending) {
  GovernedSpawnRecord record;
  record.outcomes = {{"toolApproval", ""}, {"affective", "=0"}, {"memoryEmbedder", ""}, {"egressRouting", "direct"},
                     {"webSearch", ""}, {"agentEngines", ""}};
  record.governance = {{"toolApproval", ""}, {"affective", "deny"}, {"memoryEmbedder", ""}, {"egressRouting", ""}};
  const struct {
    const char* name;
    std::map<std::string, std::string> outcomes_now;
    std::map<std::string, std::string> governance_now;
    std::vector<std::string> features;
    std::string placement;
    std::vector<std::string> pending;
  } cases[] = {
      {"nothing moved", record.outcomes, record.governance, {}, "", {}},
      {"policy and outcome moved", {{"toolApproval", "=bypass"}, {"affective", "=0"}, {"egressRouting", "direct"}},
       {{"toolApproval", "bypass"}, {"affective", "deny"}}, {}, "", {"toolApproval"}},
      {"only the outcome moved", {{"toolApproval", "=bypass"}, {"affective", "=0"}, {"egressRouting", "direct"}},
       record.governance, {}, "", {}},
      {"only the policy moved", record.outcomes, {{"toolApproval", "bypass"}, {"affective", ""}}, {}, "", {}},
      {"empty now present counts as a change", {{"affective", "=0"}, {"toolApproval", "="}, {"egressRouting", "direct"}},
       {{"toolApproval", "plan"}, {"affective", "deny"}}, {}, "", {"toolApproval"}},
      {"web search never", {{"webSearch", "=x"}, {"affective", "=0"}, {"egressRouting", "direct"}},
       {{"webSearch", "x"}, {"affective", "deny"}}, {}, "", {}},
      {"a gated key without its feature", {{"memoryEmbedder", "hub"}, {"affective", "=0"}, {"egressRouting", "direct"}},
       {{"memoryEmbedder", "hub"}, {"affective", "deny"}}, {}, "", {}},
      {"a gated key with its feature", {{"memoryEmbedder", "hub"}, {"affective", "=0"}, {"egressRouting", "direct"}},
       {{"memoryEmbedder", "hub"}, {"affective", "deny"}}, {"memory_embedder_lock_v1"}, "", {"memoryEmbedder"}},
      {"the placement stands in", {{"memoryEmbedder", "hub"}, {"affective", "=0"}, {"egressRouting", "direct"}},
       {{"memoryEmbedder", "hub"}, {"affective", "deny"}}, {"memory_embedder_lock_v1"}, "hub", {}},
      {"egress routing switched on by policy", {{"affective", "=0"}, {"egressRouting", "routed"}},
       {{"affective", "deny"}, {"egressRouting", "on\0"s}}, {}, "", {"egressRouting"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcomes_now = c.outcomes_now;
    EXPECT_EQ(PendingGovernedKeys(record, outcomes_now, c.governance_now, c.features, c.placement), c.pending);
  }
}

}  // namespace
}  // namespace zolt::sidecar::spawnenv
