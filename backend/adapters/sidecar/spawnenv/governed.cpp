#include "backend/adapters/sidecar/spawnenv/governed.h"

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/spawnenv/hub_env.h"
#include "backend/adapters/sidecar/spawnenv/switches.h"
#include "backend/adapters/sidecar/spawnenv/telemetry.h"
#include "backend/primitives/agentengine/allowed.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/memoryembedder/memoryembedder.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::sidecar::spawnenv {

const std::vector<std::string_view> kGovernedBaseKeys = {
    "ZOLT_WIDGET_PREVIEW",        "ZOLT_EXECUTION_CLOUD_ALLOWED",        "ZOLT_MEMORY_EMBEDDER",
    "ZOLT_MEMORY_EMBEDDER_LOCK",  "ZOLT_TRIGGERS_ENABLED",               "ZOLT_SCHEDULED_TASKS_ENABLED",
    "ZOLT_TRIGGERS_PATH",         "AUTORESEARCH_ENABLED",                "ZOLT_TOOL_APPROVAL",
    "AFFECTIVE_ENABLED",          "ZOLT_WEB_SEARCH_CHANNEL_LOCK",        "ZOLT_WEB_SEARCH_ENTERPRISE_ENDPOINT",
    "ZOLT_WEB_SEARCH_OFFICIAL_FALLBACK", "ZOLT_HUB_GENE_REFRESH_SECS",   "ZOLT_RECALL_MARKET",
    "ZOLT_PHASE_DETAIL",          "ZOLT_AGENT_ENGINES_ALLOWED",          "ZOLT_MCP_ALLOWLIST_ONLY",
    "ZOLT_LEDGER_CONTINUATION",   "ZOLT_LONG_TASK_AUTOPILOT",            "ZOLT_LONG_TASK_NO_AUTO_CONTINUE",
    "ZOLT_BUILTIN_SKILL_DIGESTS",
};

const std::vector<std::string_view> kGovernedKeys = {
    "widgetPreview",  "triggers",     "toolApproval",    "affective",    "webSearch",    "cloudExecution", "memoryEmbedder",
    "hubGeneRefresh", "marketRecall", "sessionDiagLogs", "agentEngines", "mcpAllowlist", "builtinSkills",
};

namespace {

constexpr std::string_view kNul("\0", 1);

struct GovernedRow {
  std::string_view key;
  std::function<std::string(const EnvList&)> outcome;
  // Empty for rows whose answer comes from elsewhere or that are never
  // compared.
  std::function<std::string()> governance;
  std::string_view required_feature;  // Empty: always compared (unless never).
  bool never_compared = false;
};

std::string AgentEnginesGovernance() {
  const std::string off = ModuleEnabled("agent-engines") ? "" : "off";
  std::string list;
  if (const auto raw = PeekGovernedPolicyString("allowedAgentEngines")) {
    const nlohmann::json doc = nlohmann::json::parse(*raw, nullptr, false);
    if (doc.is_array() && !doc.empty() &&
        std::all_of(doc.begin(), doc.end(), [](const nlohmann::json& v) { return v.is_string(); })) {
      list = "list:" + agentengine::AllowedOutcome(agentengine::AllowedValue(doc.get<std::vector<std::string>>()));
    }
  }
  return GovernedAnswers({off, list});
}

std::string McpAllowlistGovernance() {
  const std::string off = ModuleEnabled("agent-engines") ? "" : "off";
  const std::string on = PeekGovernedPolicyString("mcpAllowlistOnly") == std::optional<std::string>("true") ? "on" : "";
  return GovernedAnswers({off, on});
}

const std::vector<GovernedRow>& Rows() {
  static const auto* const rows = new std::vector<GovernedRow>{
      {"widgetPreview", [](const EnvList& e) { return VariableOutcome(e, {"ZOLT_WIDGET_PREVIEW"}); },
       [] { return GovernedFlagLock("streamingWidgetPreview"); }, "", false},
      {"triggers", TriggerRuntimeOutcome,
       [] {
         return GovernedAnswers({DenyOnlyGovernance("autoRunRoutines"), GovernedFlagLock("scheduledTasks"),
                                 GovernedFlagLock("autoresearchDaily")});
       },
       "", false},
      {"toolApproval", [](const EnvList& e) { return VariableOutcome(e, {"ZOLT_TOOL_APPROVAL"}); },
       [] {
         const auto mode = PeekGovernedPolicyString("permissionMode");
         return mode ? KernelApprovalMode(*mode).value_or("") : std::string();
       },
       "", false},
      {"affective", [](const EnvList& e) { return VariableOutcome(e, {"AFFECTIVE_ENABLED"}); },
       [] { return DenyOnlyGovernance("adaptiveResponseAllowed"); }, "", false},
      {"webSearch",
       [](const EnvList& e) {
         return VariableOutcome(e, {"ZOLT_WEB_SEARCH_CHANNEL_LOCK", "ZOLT_WEB_SEARCH_ENTERPRISE_ENDPOINT",
                                    "ZOLT_WEB_SEARCH_OFFICIAL_FALLBACK"});
       },
       {}, "", true},
      {"cloudExecution", [](const EnvList& e) { return VariableOutcome(e, {"ZOLT_EXECUTION_CLOUD_ALLOWED"}); }, {}, "",
       false},
      {"memoryEmbedder", MemoryEmbedderOutcome, [] { return PeekGovernedMemoryEmbedder().value_or(""); },
       "memory_embedder_lock_v1", false},
      {"hubGeneRefresh", [](const EnvList& e) { return VariableOutcome(e, {"ZOLT_HUB_GENE_REFRESH_SECS"}); },
       [] { return GovernedFlagLock("frequentHubConsult"); }, "", false},
      {"marketRecall", [](const EnvList& e) { return VariableOutcome(e, {"ZOLT_RECALL_MARKET"}); },
       [] { return GovernedFlagLock("marketRecall"); }, "", false},
      {"sessionDiagLogs", [](const EnvList& e) { return VariableOutcome(e, {"ZOLT_PHASE_DETAIL"}); },
       [] { return GovernedFlagLock("sessionDiagLogs"); }, "", false},
      {"agentEngines", AgentEnginesOutcome, AgentEnginesGovernance, "agent_engines_v1", false},
      {"mcpAllowlist", McpAllowlistOutcome, McpAllowlistGovernance, "mcp_allowlist_v1", false},
      {"builtinSkills", [](const EnvList& e) { return VariableOutcome(e, {"ZOLT_BUILTIN_SKILL_DIGESTS"}); },
       BuiltinSkillDigestsGovernance, "",
       true},
  };
  return *rows;
}

std::string Entry(const std::map<std::string, std::string>& map, std::string_view key) {
  const auto it = map.find(std::string(key));
  return it == map.end() ? std::string() : it->second;
}

}  // namespace

std::string GovernedAnswers(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) out += kNul;
    first = false;
    out += part;
  }
  return out;
}

std::string VariableOutcome(const EnvList& env, std::initializer_list<std::string_view> names) {
  std::string out;
  bool first = true;
  for (std::string_view name : names) {
    if (!first) out += kNul;
    first = false;
    if (const auto value = EnvAssignment(env, name)) out += "=" + *value;
  }
  return out;
}

std::string DenyOnlyGovernance(std::string_view key) {
  return PeekGovernedPolicyString(key) == std::optional<std::string>("false") ? "deny" : "";
}

std::string TriggerRuntimeOutcome(const EnvList& env) {
  if (!KernelEnvTruthy(env, "ZOLT_TRIGGERS_ENABLED")) return "off";
  return KernelEnvTruthy(env, "AUTORESEARCH_ENABLED") ? "on+autoresearch" : "on";
}

std::string MemoryEmbedderOutcome(const EnvList& env) {
  const auto lock = EnvAssignment(env, "ZOLT_MEMORY_EMBEDDER_LOCK");
  if (!lock) return {};
  const auto name = memoryembedder::KernelName(*lock);
  if (!name) return {};
  return *name == "hub" ? "hub" : "local";
}

std::string AgentEnginesOutcome(const EnvList& env) {
  const auto value = EnvAssignment(env, "ZOLT_AGENT_ENGINES_ALLOWED");
  return value ? agentengine::AllowedOutcome(*value) : std::string();
}

std::string McpAllowlistOutcome(const EnvList& env) {
  const auto value = EnvAssignment(env, "ZOLT_MCP_ALLOWLIST_ONLY");
  if (!value) return {};
  const std::string_view v = utf8::TrimUnicodeSpace(*value);
  return v.empty() || v == "0" || ascii::EqualFold(v, "false") ? "" : "on";
}

EnvList GovernedKernelEnv(EnvList env, bool cloud_execution_allowed, const std::filesystem::path& agent_home,
                          bool session_diag_default_off, const EnvLegRecorder& recorder) {
  env = DaemonEnvWithWidgetPreview(std::move(env));
  if (!cloud_execution_allowed) env = SetEnv(std::move(env), "ZOLT_EXECUTION_CLOUD_ALLOWED", "0");
  env = DaemonEnvWithDesktopMemoryDefaults(std::move(env), recorder);
  env = DaemonEnvWithScheduledTasks(std::move(env), agent_home);
  env = DaemonEnvWithAutoResearch(std::move(env), agent_home);
  env = DaemonEnvWithManagedAutoRunRoutines(std::move(env), recorder);
  env = DaemonEnvWithManagedPermissionMode(std::move(env), recorder);
  env = DaemonEnvWithManagedAdaptiveResponse(std::move(env), recorder);
  static constexpr std::string_view kLongTask[] = {"ZOLT_LEDGER_CONTINUATION", "ZOLT_LONG_TASK_AUTOPILOT",
                                                   "ZOLT_LONG_TASK_NO_AUTO_CONTINUE"};
  env = WithoutEnvKeys(std::move(env), kLongTask);
  env = DaemonEnvWithManagedWebSearch(std::move(env), recorder);
  env = DaemonEnvWithHubGeneRefresh(std::move(env), agent_home);
  env = DaemonEnvWithMarketRecall(std::move(env), agent_home);
  env = DaemonEnvWithAgentEngines(std::move(env), recorder);
  env = DaemonEnvWithBuiltinSkillDigests(std::move(env));
  return DaemonEnvWithSessionDiagLogs(std::move(env), agent_home, session_diag_default_off);
}

std::map<std::string, std::string> GovernedKernelOutcomes(const EnvList& env) {
  std::map<std::string, std::string> outcomes;
  for (const GovernedRow& row : Rows()) outcomes[std::string(row.key)] = row.outcome(env);
  return outcomes;
}

std::string EgressRoutingGovernance(std::string_view store_switch) {
  return GovernedAnswers({GovernedFlagLock("egressPolicyRouting"), store_switch});
}

std::map<std::string, std::string> GovernedSpawnGovernance(bool cloud_execution_allowed,
                                                           std::string_view egress_routing_governance) {
  std::map<std::string, std::string> governance;
  for (const GovernedRow& row : Rows()) {
    if (row.governance) governance[std::string(row.key)] = row.governance();
  }
  governance["cloudExecution"] = cloud_execution_allowed ? "true" : "false";
  governance[std::string(kEgressRoutingKey)] = std::string(egress_routing_governance);
  return governance;
}

std::vector<std::string> PendingGovernedKeys(const GovernedSpawnRecord& record,
                                             const std::map<std::string, std::string>& outcomes_now,
                                             const std::map<std::string, std::string>& governance_now,
                                             const std::vector<std::string>& features,
                                             std::string_view memory_placement) {
  std::vector<std::string> pending;
  auto compare = [&](std::string_view key, std::string recorded) {
    if (Entry(outcomes_now, key) == recorded) return;
    if (Entry(governance_now, key) == Entry(record.governance, key)) return;
    pending.emplace_back(key);
  };
  for (const GovernedRow& row : Rows()) {
    if (row.never_compared) continue;
    if (!row.required_feature.empty() &&
        std::find(features.begin(), features.end(), row.required_feature) == features.end()) {
      continue;
    }
    std::string recorded = Entry(record.outcomes, row.key);
    if (row.key == "memoryEmbedder" && recorded.empty() && !memory_placement.empty()) {
      recorded = std::string(memory_placement);
    }
    compare(row.key, std::move(recorded));
  }
  compare(kEgressRoutingKey, Entry(record.outcomes, kEgressRoutingKey));
  return pending;
}

}  // namespace zolt::sidecar::spawnenv
