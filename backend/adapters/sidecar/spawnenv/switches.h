#pragma once
// The engine's feature switches: environment variables that turn the
// engine's memory, swarm, agent, messaging, media, search and workspace
// features on ("1") or off ("0" or absent). Each leg takes the environment
// list and returns it with its variables set or removed; none fails.
//
// Sources: the supervisor's pre-switch callback (may be empty), the feature
// flag lock and the governed values of the policy slots (policy.h), and the
// user's feature_flags.json through ManagedFlag.
//
// Thread-safety: any thread; the digest source slot is atomic.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/adapters/sidecar/spawnenv/envlist.h"
#include "backend/adapters/sidecar/spawnenv/policy.h"

namespace zolt::sidecar::spawnenv {

// Answers whether a named early-access switch is on: (name, default).
using PreSwitchFn = std::function<bool(std::string_view name, bool fallback)>;

// Off without a callback or when it answers off; otherwise off only when the
// flag lock resolver locks the same name off.
bool PreSwitchCapabilityEnabled(const PreSwitchFn& pre_switch, std::string_view name);
// On unless the flag lock resolver locks `name` off; "mu-daro-judgment" is
// also off while the module "extensions" is disabled.
bool MuEnhancementEnabled(std::string_view name);
// A governed decimal whole number in 1..4294967295; nullopt otherwise.
std::optional<std::uint32_t> GovernedWholeCap(std::string_view key);

// --- Memory, swarm and agent ---
EnvList DaemonEnvWithTestLogFolding(EnvList env);
EnvList DaemonEnvWithSwarmCollaboration(EnvList env, const PreSwitchFn& pre_switch);
EnvList DaemonEnvWithSwarmModes(EnvList env, const PreSwitchFn& pre_switch);
EnvList DaemonEnvWithSwarmBudget(EnvList env, const PreSwitchFn& pre_switch);
EnvList DaemonEnvWithSwarmForceSkipTrivial(EnvList env);
EnvList DaemonEnvWithLongHorizonSwitches(EnvList env);
EnvList DaemonEnvWithMemoryProvenanceGate(EnvList env, const PreSwitchFn& pre_switch);
EnvList DaemonEnvWithMemoryRecycleBin(EnvList env, const PreSwitchFn& pre_switch);
EnvList DaemonEnvWithAgentProgressStrip(EnvList env);
EnvList DaemonEnvWithMemoryCloudCache(EnvList env, bool cache_on);
EnvList DaemonEnvWithStreamCutContinuation(EnvList env, const PreSwitchFn& pre_switch);
EnvList DaemonEnvWithContextWindowSelection(EnvList env);

// Governed legs (the recorder is told each managed key they applied).
EnvList DaemonEnvWithDesktopMemoryDefaults(EnvList env, const EnvLegRecorder& recorder);
EnvList DaemonEnvWithScheduledTasks(EnvList env, const std::filesystem::path& agent_home);
EnvList DaemonEnvWithAutoResearch(EnvList env, const std::filesystem::path& agent_home);
EnvList DaemonEnvWithAgentEngines(EnvList env, const EnvLegRecorder& recorder);
EnvList DaemonEnvWithBuiltinSkillDigests(EnvList env);

// A governed JSON array of strings through the recorder; nullopt when not
// governed, empty, or not such an array (warned about with a recorder).
std::optional<std::vector<std::string>> PolicyStringList(const EnvLegRecorder& recorder, std::string_view key);

// The skills' answer of built-in skill digests ("name=digest,..."); an empty
// source empties the slot.
using BuiltinSkillDigestSource = std::function<std::string()>;
void SetBuiltinSkillDigestSource(BuiltinSkillDigestSource source);
// The installed source's answer, trimmed; "" without one.
std::string BuiltinSkillDigestsGovernance();

// --- Messaging, media, search and workspace ---
EnvList DaemonEnvWithImageInputRecovery(EnvList env);
EnvList DaemonEnvWithImReplyExpression(EnvList env, const PreSwitchFn& pre_switch);
EnvList DaemonEnvWithWhatsAppQuoteDraft(EnvList env, const PreSwitchFn& pre_switch);
EnvList DaemonEnvWithChatSaveToDesktop(EnvList env, const PreSwitchFn& pre_switch);
EnvList DaemonEnvWithChatLocalFileRead(EnvList env, const PreSwitchFn& pre_switch);
EnvList DaemonEnvWithImageRelay(EnvList env, const PreSwitchFn& pre_switch);
EnvList DaemonEnvWithImProactive(EnvList env, const PreSwitchFn& pre_switch);
EnvList DaemonEnvWithLocalKnowledge(EnvList env, const PreSwitchFn& pre_switch);
EnvList DaemonEnvWithCloudDesktop(EnvList env, bool allowed);
EnvList DaemonEnvWithCloudWorkstation(EnvList env, bool allowed);
// `org_allows`: SystemBrowserOrgAllows, evaluated once by the caller.
EnvList DaemonEnvWithSystemBrowser(EnvList env, bool org_allows);
EnvList DaemonEnvWithWidgetPreview(EnvList env);
EnvList DaemonEnvWithSlackFilesDir(EnvList env, const std::filesystem::path& agent_home);
EnvList DaemonEnvWithManagedWebSearch(EnvList env, const EnvLegRecorder& recorder);

// False when the module "computer-use" is disabled or the managed flag
// "computerUse" is false; else the governed "computerUseAllowed", else true.
bool ComputerUseAllowed(const std::filesystem::path& agent_home);
// Computer use allowed and "systemBrowserProvidersDisabled" not governed true.
bool SystemBrowserOrgAllows(const std::filesystem::path& agent_home);
// Cloud computer access on, computer use and cloud execution allowed.
bool CloudDesktopAllowed(bool access_on, bool computer_use_allowed, bool cloud_execution_allowed);
// As CloudDesktopAllowed, and "cloudWorkstationAllowed" not governed false.
bool CloudWorkstationAllowed(bool access_on, bool computer_use_allowed, bool cloud_execution_allowed);

// The channel a managed web search value names (trimmed, any case), or
// nullopt for an unknown one.
std::optional<std::string> WebSearchChannel(std::string_view managed);
// The value trimmed without trailing "/"; nullopt unless it is an https base.
std::optional<std::string> WebSearchEndpoint(std::string_view managed);

}  // namespace zolt::sidecar::spawnenv
