#pragma once
// The managed policy the environment legs ask about, through process-wide
// resolver slots that the boot wiring fills: whether a module is enabled,
// whether a feature flag is locked, and what a governed key holds. An empty
// slot answers as if no policy were in force. Also the user's own feature
// flags (`feature_flags.json`) and the small legs that apply managed kernel
// policy.
//
// Thread-safety: any thread. Slots are replaced as a whole and read without
// blocking; resolvers are called on the asking thread with no lock of ours.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "backend/adapters/sidecar/spawnenv/envlist.h"
#include "backend/contract/errors/result.h"

namespace zolt::sidecar::spawnenv {

struct FlagLockAnswer {
  bool value = false;
  bool locked = false;
};
struct PolicyAnswer {
  std::string value{};
  bool governed = false;
};
using ManagedFlagResolver = std::function<FlagLockAnswer(std::string_view flag)>;
using ManagedModuleResolver = std::function<bool(std::string_view module)>;
// The policy resolver may audit what it reads; the peek answers the same
// without side effects.
using ManagedPolicyResolver = std::function<PolicyAnswer(std::string_view key)>;

// Each stores its operation; an empty one empties the slot.
void SetManagedFlagResolver(ManagedFlagResolver resolver);
void SetManagedModuleResolver(ManagedModuleResolver resolver);
void SetManagedPolicyResolver(ManagedPolicyResolver resolver);
void SetManagedPolicyPeek(ManagedPolicyResolver resolver);

// The module resolver's answer; true without one.
bool ModuleEnabled(std::string_view module);
// The locked value when the flag lock resolver locks `flag`, else the user's
// value from feature_flags.json; nullopt when neither says.
std::optional<bool> ManagedFlag(const std::filesystem::path& agent_home, std::string_view flag);
// The user's value of `flag`; nullopt when the file cannot be read or lacks it.
std::optional<bool> DesktopFeatureFlag(const std::filesystem::path& agent_home, std::string_view flag);
// The "flags" object of <agent home>/desktop/feature_flags.json (at most
// 256 KiB read; a longer file fails to decode); nullopt without an agent
// home, without the file or without "flags".
Result<std::optional<std::map<std::string, bool>>> ReadDesktopFeatureFlags(const std::filesystem::path& agent_home);
// "on" or "off" when the flag lock resolver locks `flag`, else "".
std::string GovernedFlagLock(std::string_view flag);

// The trimmed value of a governed key through the auditing resolver, or the
// peek (the resolver without a peek); nullopt when not governed or blank.
std::optional<std::string> GovernedPolicyString(std::string_view key);
std::optional<std::string> PeekGovernedPolicyString(std::string_view key);
std::optional<std::string> NarrowGovernedPolicyString(const ManagedPolicyResolver* resolver, std::string_view key);
// Exactly "true" or "false" through the auditing resolver; else nullopt.
std::optional<bool> GovernedPolicyBool(std::string_view key);
// The governed memory embedder through the peek, when it names one of the
// engine's embedders; lower-cased.
std::optional<std::string> PeekGovernedMemoryEmbedder();

// Reads of the governed legs. With a recorder (at spawn) they go through the
// auditing resolver and the legs tell the recorder each key they applied;
// without one (replaying the legs to compare) through the peek, silently.
using EnvLegRecorder = std::function<void(std::string_view key)>;
std::optional<std::string> RecorderPolicyString(const EnvLegRecorder& recorder, std::string_view key);
std::optional<bool> RecorderPolicyBool(const EnvLegRecorder& recorder, std::string_view key);

// The engine's approval rung for a managed permission mode (trimmed, any case).
std::optional<std::string> KernelApprovalMode(std::string_view managed);

// ZOLT_TOOL_APPROVAL from a managed "permissionMode" that names a rung.
EnvList DaemonEnvWithManagedPermissionMode(EnvList env, const EnvLegRecorder& recorder);
// ZOLT_TRIGGERS_ENABLED=0 when "autoRunRoutines" is governed false.
EnvList DaemonEnvWithManagedAutoRunRoutines(EnvList env, const EnvLegRecorder& recorder);
// AFFECTIVE_ENABLED=0 when "adaptiveResponseAllowed" is governed false.
EnvList DaemonEnvWithManagedAdaptiveResponse(EnvList env, const EnvLegRecorder& recorder);
// ZOLT_AGENT_POLICY_FILE=<path> when the path is set and governed.
EnvList DaemonEnvWithAgentPolicyFile(EnvList env, std::string_view path, bool governed);

}  // namespace zolt::sidecar::spawnenv
