#pragma once
// Governed spawn values: what the governed legs gave an engine at spawn and
// what managed policy answered then, so that a later policy change can be
// compared with the running engine. Outcomes and governance answers are texts;
// a part that is absent is "" and a present variable is "=" followed by its
// value, the parts of a several-part answer joined by one NUL.
//
// Pure functions over environment lists plus reads of the policy slots; any
// thread.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adapters/sidecar/spawnenv/envlist.h"
#include "backend/adapters/sidecar/spawnenv/policy.h"

namespace zolt::sidecar::spawnenv {

// The variables the governed block sets or removes; their inherited values
// are kept so that the block can be replayed later with today's policy.
extern const std::vector<std::string_view> kGovernedBaseKeys;
// The governed keys, in the order of the comparison.
extern const std::vector<std::string_view> kGovernedKeys;
inline constexpr std::string_view kEgressRoutingKey = "egressRouting";

// What one spawn's governed legs gave the engine. Never changed once the
// assembly that built it returned; share it freely between threads.
struct GovernedSpawnRecord {
  EnvList base{};
  bool session_diag_default_off = false;
  bool session_import_extended_sources = false;
  std::string session_import_governance{};
  bool safe_boot = false;
  std::map<std::string, std::string> governance{};
  std::map<std::string, std::string> outcomes{};
};

// The governed block: widget preview, cloud execution, memory embedder,
// scheduled tasks and auto-research, managed routines, permission mode and
// adaptive response, the removal of the long-task switches, web search, hub
// gene refresh and market recall, agent engines, built-in skill digests and
// session diagnostics.
EnvList GovernedKernelEnv(EnvList env, bool cloud_execution_allowed, const std::filesystem::path& agent_home,
                          bool session_diag_default_off, const EnvLegRecorder& recorder);
// Each governed key's outcome in `env`.
std::map<std::string, std::string> GovernedKernelOutcomes(const EnvList& env);
// Each governed key's governance answer now, plus "cloudExecution" ("true" or
// "false") and "egressRouting" (`egress_routing_governance`).
std::map<std::string, std::string> GovernedSpawnGovernance(bool cloud_execution_allowed,
                                                           std::string_view egress_routing_governance);
// The flag lock of "egressPolicyRouting" and the egress store's managed
// switch ("" without a store), joined by NUL.
std::string EgressRoutingGovernance(std::string_view store_switch);

// The keys whose outcome now differs from the record's while their governance
// changed too, in table order then "egressRouting". Feature-gated keys count
// only when `features` holds their feature; webSearch and builtinSkills never.
// `memory_placement` stands in for an empty recorded memoryEmbedder outcome.
std::vector<std::string> PendingGovernedKeys(const GovernedSpawnRecord& record,
                                             const std::map<std::string, std::string>& outcomes_now,
                                             const std::map<std::string, std::string>& governance_now,
                                             const std::vector<std::string>& features,
                                             std::string_view memory_placement);

// "deny" when the peek of `key` is exactly "false"; "" otherwise.
std::string DenyOnlyGovernance(std::string_view key);
// The parts joined by one NUL.
std::string GovernedAnswers(std::initializer_list<std::string_view> parts);
// For each name: "" when absent, else "=" and its first value; joined by NUL.
std::string VariableOutcome(const EnvList& env, std::initializer_list<std::string_view> names);
// "off", "on+autoresearch" or "on".
std::string TriggerRuntimeOutcome(const EnvList& env);
// "hub", "local" or "" from ZOLT_MEMORY_EMBEDDER_LOCK.
std::string MemoryEmbedderOutcome(const EnvList& env);
// The canonical allow-list of ZOLT_AGENT_ENGINES_ALLOWED; "" when absent.
std::string AgentEnginesOutcome(const EnvList& env);
// "on" when ZOLT_MCP_ALLOWLIST_ONLY is set to anything but "", "0" or "false".
std::string McpAllowlistOutcome(const EnvList& env);

}  // namespace zolt::sidecar::spawnenv
