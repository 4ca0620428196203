#include "backend/adapters/sidecar/spawnenv/policy.h"

#include <array>
#include <atomic>
#include <memory>

#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/spawnenv/logger.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/datafile/datafile.h"
#include "backend/primitives/memoryembedder/memoryembedder.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::sidecar::spawnenv {
namespace {

constexpr std::size_t kFeatureFlagsReadLimit = 262144;

template <typename T>
std::atomic<std::shared_ptr<const T>>& SlotOf() {
  static auto* const slot = new std::atomic<std::shared_ptr<const T>>();
  return *slot;
}

// Distinct slot types for the two policy readers.
struct PolicyResolverSlot {
  ManagedPolicyResolver fn;
};
struct PolicyPeekSlot {
  ManagedPolicyResolver fn;
};

template <typename T, typename Fn>
void Store(Fn fn) {
  SlotOf<T>().store(fn ? std::make_shared<const T>(T{std::move(fn)}) : nullptr);
}

struct FlagSlot {
  ManagedFlagResolver fn;
};
struct ModuleSlot {
  ManagedModuleResolver fn;
};

struct ApprovalAlias {
  std::string_view managed;
  std::string_view rung;
};
constexpr std::array<ApprovalAlias, 15> kApprovalAliases = {{
    {"default", "default"},
    {"ask", "default"},
    {"risk-gated", "risk-gated"},
    {"risk_gated", "risk-gated"},
    {"riskgated", "risk-gated"},
    {"accept-edits", "accept-edits"},
    {"accept_edits", "accept-edits"},
    {"acceptedits", "accept-edits"},
    {"plan", "plan"},
    {"auto", "auto"},
    {"bypass", "bypass"},
    {"bypass-permissions", "bypass"},
    {"bypass_permissions", "bypass"},
    {"bypasspermissions", "bypass"},
    {"custom", "custom"},
}};

std::optional<bool> AsBool(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (*text == "true") return true;
  if (*text == "false") return false;
  return std::nullopt;
}

}  // namespace

void SetManagedFlagResolver(ManagedFlagResolver resolver) { Store<FlagSlot>(std::move(resolver)); }
void SetManagedModuleResolver(ManagedModuleResolver resolver) { Store<ModuleSlot>(std::move(resolver)); }
void SetManagedPolicyResolver(ManagedPolicyResolver resolver) { Store<PolicyResolverSlot>(std::move(resolver)); }
void SetManagedPolicyPeek(ManagedPolicyResolver resolver) { Store<PolicyPeekSlot>(std::move(resolver)); }

bool ModuleEnabled(std::string_view module) {
  const auto slot = SlotOf<ModuleSlot>().load();
  return slot ? slot->fn(module) : true;
}

std::string GovernedFlagLock(std::string_view flag) {
  const auto slot = SlotOf<FlagSlot>().load();
  if (!slot) return {};
  const FlagLockAnswer answer = slot->fn(flag);
  if (!answer.locked) return {};
  return answer.value ? "on" : "off";
}

Result<std::optional<std::map<std::string, bool>>> ReadDesktopFeatureFlags(const std::filesystem::path& agent_home) {
  using Flags = std::optional<std::map<std::string, bool>>;
  if (agent_home.empty()) return Flags();
  auto file = datafile::Open(agent_home / "desktop" / "feature_flags.json");
  if (!file) {
    if (errors::Is(file.error(), errors::ErrNotExist)) return Flags();
    return Fail(file.error());
  }
  std::string bytes;
  std::array<char, 16384> buffer{};
  while (bytes.size() < kFeatureFlagsReadLimit) {
    const std::size_t want = std::min(buffer.size(), kFeatureFlagsReadLimit - bytes.size());
    const std::size_t n = TRY(file->Read(std::span<char>(buffer.data(), want)));
    if (n == 0) break;
    bytes.append(buffer.data(), n);
  }
  const nlohmann::json doc = nlohmann::json::parse(bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(std::string("feature_flags.json: not a JSON object"));
  const auto flags = doc.find("flags");
  if (flags == doc.end() || flags->is_null()) return Flags();
  if (!flags->is_object()) return Fail(std::string("feature_flags.json: \"flags\" is not an object"));
  std::map<std::string, bool> out;
  for (const auto& [name, value] : flags->items()) {
    if (!value.is_boolean()) return Fail("feature_flags.json: flag " + name + " is not a boolean");
    out[name] = value.get<bool>();
  }
  return Flags(std::move(out));
}

std::optional<bool> DesktopFeatureFlag(const std::filesystem::path& agent_home, std::string_view flag) {
  const auto flags = ReadDesktopFeatureFlags(agent_home);
  if (!flags || !*flags) return std::nullopt;
  const auto it = (*flags)->find(std::string(flag));
  if (it == (*flags)->end()) return std::nullopt;
  return it->second;
}

std::optional<bool> ManagedFlag(const std::filesystem::path& agent_home, std::string_view flag) {
  if (const auto slot = SlotOf<FlagSlot>().load()) {
    const FlagLockAnswer answer = slot->fn(flag);
    if (answer.locked) return answer.value;
  }
  return DesktopFeatureFlag(agent_home, flag);
}

std::optional<std::string> NarrowGovernedPolicyString(const ManagedPolicyResolver* resolver, std::string_view key) {
  if (resolver == nullptr || !*resolver) return std::nullopt;
  const PolicyAnswer answer = (*resolver)(key);
  if (!answer.governed) return std::nullopt;
  const std::string_view value = utf8::TrimUnicodeSpace(answer.value);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> GovernedPolicyString(std::string_view key) {
  const auto slot = SlotOf<PolicyResolverSlot>().load();
  return NarrowGovernedPolicyString(slot ? &slot->fn : nullptr, key);
}

std::optional<std::string> PeekGovernedPolicyString(std::string_view key) {
  if (const auto peek = SlotOf<PolicyPeekSlot>().load()) return NarrowGovernedPolicyString(&peek->fn, key);
  return GovernedPolicyString(key);
}

std::optional<bool> GovernedPolicyBool(std::string_view key) { return AsBool(GovernedPolicyString(key)); }

std::optional<std::string> PeekGovernedMemoryEmbedder() {
  const auto value = PeekGovernedPolicyString("memoryEmbedder");
  if (!value) return std::nullopt;
  return memoryembedder::KernelName(*value);
}

std::optional<std::string> RecorderPolicyString(const EnvLegRecorder& recorder, std::string_view key) {
  return recorder ? GovernedPolicyString(key) : PeekGovernedPolicyString(key);
}

std::optional<bool> RecorderPolicyBool(const EnvLegRecorder& recorder, std::string_view key) {
  return AsBool(RecorderPolicyString(recorder, key));
}

std::optional<std::string> KernelApprovalMode(std::string_view managed) {
  const std::string key = ascii::Lower(utf8::TrimUnicodeSpace(managed));
  for (const ApprovalAlias& alias : kApprovalAliases) {
    if (alias.managed == key) return std::string(alias.rung);
  }
  return std::nullopt;
}

EnvList DaemonEnvWithManagedPermissionMode(EnvList env, const EnvLegRecorder& recorder) {
  const auto mode = RecorderPolicyString(recorder, "permissionMode");
  if (!mode) return env;
  const auto rung = KernelApprovalMode(*mode);
  if (!rung) {
    // Only at spawn: the replay that compares policies stays silent.
    if (recorder) {
      Log().Warn("managed permissionMode names no kernel approval rung; leaving the session's own mode in place",
                 {{"value", *mode}});
    }
    return env;
  }
  if (recorder) recorder("permissionMode");
  return SetEnv(std::move(env), "ZOLT_TOOL_APPROVAL", *rung);
}

EnvList DaemonEnvWithManagedAutoRunRoutines(EnvList env, const EnvLegRecorder& recorder) {
  if (RecorderPolicyBool(recorder, "autoRunRoutines") != std::optional<bool>(false)) return env;
  if (recorder) recorder("autoRunRoutines");
  return SetEnv(std::move(env), "ZOLT_TRIGGERS_ENABLED", "0");
}

EnvList DaemonEnvWithManagedAdaptiveResponse(EnvList env, const EnvLegRecorder& recorder) {
  if (RecorderPolicyBool(recorder, "adaptiveResponseAllowed") != std::optional<bool>(false)) return env;
  if (recorder) recorder("adaptiveResponseAllowed");
  return SetEnv(std::move(env), "AFFECTIVE_ENABLED", "0");
}

EnvList DaemonEnvWithAgentPolicyFile(EnvList env, std::string_view path, bool governed) {
  if (path.empty() || !governed) return env;
  return SetEnv(std::move(env), "ZOLT_AGENT_POLICY_FILE", path);
}

}  // namespace zolt::sidecar::spawnenv
