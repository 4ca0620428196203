#include "backend/adapters/sidecar/spawnenv/switches.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <memory>

#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/spawnenv/logger.h"
#include "backend/primitives/agentengine/allowed.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/memoryembedder/memoryembedder.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::sidecar::spawnenv {
namespace {

bool FlagLockedOff(std::string_view flag) { return GovernedFlagLock(flag) == "off"; }

EnvList SetSwitch(EnvList env, std::string_view name, bool on) { return SetEnv(std::move(env), name, on ? "1" : "0"); }

// Removes `name`, then sets it to "1" when `on`.
EnvList OnOrAbsent(EnvList env, std::string_view name, bool on) {
  env = RemoveEnvAssignment(std::move(env), name);
  return on ? SetEnv(std::move(env), name, "1") : env;
}

// Without a callback the switch is off.
bool PreSwitchOn(const PreSwitchFn& pre_switch, std::string_view name) { return pre_switch && pre_switch(name, false); }

// Drops every entry beginning with one of the exact texts.
EnvList WithoutExactPrefixes(EnvList env, std::initializer_list<std::string_view> prefixes) {
  std::erase_if(env, [&](const std::string& entry) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return entry.starts_with(p); });
  });
  return env;
}

std::string Joined(const std::filesystem::path& home, std::initializer_list<std::string_view> parts) {
  std::filesystem::path out(std::string(utf8::TrimUnicodeSpace(home.string())));
  for (std::string_view part : parts) out /= part;
  return out.string();
}

struct DigestSourceSlot {
  BuiltinSkillDigestSource fn;
};
std::atomic<std::shared_ptr<const DigestSourceSlot>>& DigestSlot() {
  static auto* const slot = new std::atomic<std::shared_ptr<const DigestSourceSlot>>();
  return *slot;
}

}  // namespace

bool PreSwitchCapabilityEnabled(const PreSwitchFn& pre_switch, std::string_view name) {
  if (!PreSwitchOn(pre_switch, name)) return false;
  // An administrator's forced-off flag list reaches pre-switches by name.
  return !FlagLockedOff(name);
}

bool MuEnhancementEnabled(std::string_view name) {
  if (name == "mu-daro-judgment" && !ModuleEnabled("extensions")) return false;
  return !FlagLockedOff(name);
}

std::optional<std::uint32_t> GovernedWholeCap(std::string_view key) {
  const auto text = GovernedPolicyString(key);
  if (!text || text->empty() || !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size() || value == 0) return std::nullopt;
  return value;
}

EnvList DaemonEnvWithTestLogFolding(EnvList env) {
  env = SetSwitch(std::move(env), "ZOLT_ADVISORY_EVIDENCE", MuEnhancementEnabled("mu-task-evidence"));
  env = SetSwitch(std::move(env), "ZOLT_SWARM_FINDINGS", MuEnhancementEnabled("mu-swarm-findings"));
  env = SetSwitch(std::move(env), "ZOLT_DARO_ENABLED", MuEnhancementEnabled("mu-daro-judgment"));
  return SetSwitch(std::move(env), "ZOLT_TEST_LOG_FOLDING", MuEnhancementEnabled("mu-test-log-folding"));
}

EnvList DaemonEnvWithSwarmCollaboration(EnvList env, const PreSwitchFn& pre_switch) {
  return OnOrAbsent(std::move(env), "ZOLT_SWARM_COLLABORATION",
                    PreSwitchCapabilityEnabled(pre_switch, "swarm-collaboration"));
}

EnvList DaemonEnvWithSwarmModes(EnvList env, const PreSwitchFn& pre_switch) {
  env = SetSwitch(std::move(env), "ZOLT_SWARM_RECURSIVE", PreSwitchCapabilityEnabled(pre_switch, "recursive-swarm"));
  env = SetSwitch(std::move(env), "ZOLT_SWARM_CONTINUOUS", PreSwitchCapabilityEnabled(pre_switch, "continuous-swarm"));
  return SetSwitch(std::move(env), "ZOLT_SWARM_LAN", PreSwitchCapabilityEnabled(pre_switch, "lan-swarm"));
}

EnvList DaemonEnvWithSwarmBudget(EnvList env, const PreSwitchFn& pre_switch) {
  env = SetSwitch(std::move(env), "ZOLT_SWARM_BUDGET", PreSwitchCapabilityEnabled(pre_switch, "swarm-budget-control"));
  static constexpr std::string_view kLimits[] = {"ZOLT_SWARM_BUDGET_ALLOW_UNLIMITED",
                                                 "ZOLT_SWARM_BUDGET_MAX_RUN_SECONDS",
                                                 "ZOLT_SWARM_BUDGET_MAX_WORKER_TOOL_CALLS"};
  env = WithoutEnvKeys(std::move(env), kLimits);
  if (const auto unlimited = GovernedPolicyBool("swarmBudgetAllowUnlimited")) {
    env = SetSwitch(std::move(env), "ZOLT_SWARM_BUDGET_ALLOW_UNLIMITED", *unlimited);
  }
  if (const auto minutes = GovernedWholeCap("swarmBudgetMaxRunMinutes")) {
    const std::uint64_t seconds = std::min<std::uint64_t>(std::uint64_t{*minutes} * 60, 4294967295u);
    env = SetEnv(std::move(env), "ZOLT_SWARM_BUDGET_MAX_RUN_SECONDS", std::to_string(seconds));
  }
  if (const auto calls = GovernedWholeCap("swarmBudgetMaxWorkerToolCalls")) {
    env = SetEnv(std::move(env), "ZOLT_SWARM_BUDGET_MAX_WORKER_TOOL_CALLS", std::to_string(*calls));
  }
  return env;
}

EnvList DaemonEnvWithSwarmForceSkipTrivial(EnvList env) {
  return SetEnv(std::move(env), "ZOLT_SWARM_FORCE_SKIP_TRIVIAL", "1");
}

EnvList DaemonEnvWithLongHorizonSwitches(EnvList env) {
  env = SetEnv(std::move(env), "ZOLT_LONG_TASK_PERSISTENCE", "1");
  return SetEnv(std::move(env), "ZOLT_CONTEXT_TIERS", "1");
}

EnvList DaemonEnvWithMemoryProvenanceGate(EnvList env, const PreSwitchFn& pre_switch) {
  return OnOrAbsent(std::move(env), "ZOLT_MEMORY_PROVENANCE_GATE", PreSwitchOn(pre_switch, "memory-provenance-gate"));
}

EnvList DaemonEnvWithMemoryRecycleBin(EnvList env, const PreSwitchFn& pre_switch) {
  return OnOrAbsent(std::move(env), "ZOLT_MEMORY_RECYCLE_BIN", PreSwitchOn(pre_switch, "memory-recycle-bin"));
}

EnvList DaemonEnvWithAgentProgressStrip(EnvList env) {
  return SetEnv(std::move(env), "ZOLT_AGENT_PROGRESS_STRIP", "1");
}

EnvList DaemonEnvWithMemoryCloudCache(EnvList env, bool cache_on) {
  return OnOrAbsent(std::move(env), "ZOLT_MEMORY_CLOUD_CACHE", cache_on);
}

EnvList DaemonEnvWithStreamCutContinuation(EnvList env, const PreSwitchFn& pre_switch) {
  const bool on = pre_switch ? pre_switch("stream-cut-continuation", true) : true;
  return OnOrAbsent(std::move(env), "ZOLT_STREAM_CUT_CONTINUATION", on);
}

EnvList DaemonEnvWithContextWindowSelection(EnvList env) {
  return OnOrAbsent(std::move(env), "ZOLT_CONTEXT_WINDOW_SELECTION", !FlagLockedOff("modelContextWindowSelection"));
}

EnvList DaemonEnvWithDesktopMemoryDefaults(EnvList env, const EnvLegRecorder& recorder) {
  std::optional<std::string> name;
  if (const auto managed = RecorderPolicyString(recorder, "memoryEmbedder")) {
    name = memoryembedder::KernelName(*managed);
  }
  auto exact = [](const std::string& entry) { return entry.starts_with("ZOLT_MEMORY_EMBEDDER="); };
  if (!name) {
    const auto inherited = std::find_if(env.begin(), env.end(), exact);
    if (inherited != env.end() && !utf8::TrimUnicodeSpace(std::string_view(*inherited).substr(21)).empty()) return env;
  }
  std::erase_if(env, exact);
  if (!name) {
    env.push_back("ZOLT_MEMORY_EMBEDDER=hash");
    return env;
  }
  if (recorder) recorder("memoryEmbedder");
  env.push_back("ZOLT_MEMORY_EMBEDDER=" + *name);
  return SetEnv(std::move(env), "ZOLT_MEMORY_EMBEDDER_LOCK", *name);
}

EnvList DaemonEnvWithScheduledTasks(EnvList env, const std::filesystem::path& agent_home) {
  const auto flag = ManagedFlag(agent_home, "scheduledTasks");
  env = WithoutExactPrefixes(std::move(env),
                             {"ZOLT_TRIGGERS_ENABLED=", "ZOLT_SCHEDULED_TASKS_ENABLED=", "ZOLT_TRIGGERS_PATH="});
  if (!utf8::TrimUnicodeSpace(agent_home.string()).empty()) {
    env.push_back("ZOLT_TRIGGERS_PATH=" + Joined(agent_home, {"triggers.jsonl"}));
  }
  if (flag.value_or(true)) env.push_back("ZOLT_TRIGGERS_ENABLED=1");
  return env;
}

EnvList DaemonEnvWithAutoResearch(EnvList env, const std::filesystem::path& agent_home) {
  if (ManagedFlag(agent_home, "autoresearchDaily") != std::optional<bool>(true)) return env;
  env = WithoutExactPrefixes(std::move(env), {"AUTORESEARCH_ENABLED=", "ZOLT_TRIGGERS_ENABLED="});
  env.push_back("AUTORESEARCH_ENABLED=1");
  env.push_back("ZOLT_TRIGGERS_ENABLED=1");
  return env;
}

std::optional<std::vector<std::string>> PolicyStringList(const EnvLegRecorder& recorder, std::string_view key) {
  const auto raw = RecorderPolicyString(recorder, key);
  if (!raw) return std::nullopt;
  const nlohmann::json doc = nlohmann::json::parse(*raw, nullptr, false);
  const bool strings =
      doc.is_array() && std::all_of(doc.begin(), doc.end(), [](const auto& v) { return v.is_string(); });
  if (!strings) {
    if (recorder) {
      Log().Warn("governed list row is not a JSON array of strings; treating it as unset", {{"key", std::string(key)}});
    }
    return std::nullopt;
  }
  if (doc.empty()) return std::nullopt;
  return doc.get<std::vector<std::string>>();
}

EnvList DaemonEnvWithAgentEngines(EnvList env, const EnvLegRecorder& recorder) {
  static constexpr std::string_view kNames[] = {"ZOLT_AGENT_ENGINES_ALLOWED", "ZOLT_MCP_ALLOWLIST_ONLY"};
  env = WithoutEnvKeys(std::move(env), kNames);
  if (!ModuleEnabled("agent-engines")) return env;
  std::vector<std::string> list;
  if (auto governed = PolicyStringList(recorder, "allowedAgentEngines")) {
    if (recorder) recorder("allowedAgentEngines");
    list = std::move(*governed);
  }
  env.push_back("ZOLT_AGENT_ENGINES_ALLOWED=" + agentengine::AllowedValue(list));
  if (RecorderPolicyBool(recorder, "mcpAllowlistOnly") == std::optional<bool>(true)) {
    if (recorder) recorder("mcpAllowlistOnly");
    env.push_back("ZOLT_MCP_ALLOWLIST_ONLY=1");
  }
  return env;
}

void SetBuiltinSkillDigestSource(BuiltinSkillDigestSource source) {
  DigestSlot().store(source ? std::make_shared<const DigestSourceSlot>(DigestSourceSlot{std::move(source)}) : nullptr);
}

std::string BuiltinSkillDigestsGovernance() {
  const auto slot = DigestSlot().load();
  return slot ? std::string(utf8::TrimUnicodeSpace(slot->fn())) : std::string();
}

EnvList DaemonEnvWithBuiltinSkillDigests(EnvList env) {
  env = WithoutExactPrefixes(std::move(env), {"ZOLT_BUILTIN_SKILL_DIGESTS="});
  const std::string digests = BuiltinSkillDigestsGovernance();
  if (!digests.empty()) env.push_back("ZOLT_BUILTIN_SKILL_DIGESTS=" + digests);
  return env;
}

EnvList DaemonEnvWithImageInputRecovery(EnvList env) {
  return OnOrAbsent(std::move(env), "ZOLT_UNKNOWN_IMAGE_INPUT", true);
}

EnvList DaemonEnvWithImReplyExpression(EnvList env, const PreSwitchFn& pre_switch) {
  return OnOrAbsent(std::move(env), "ZOLT_IM_REPLY_EXPRESSION", PreSwitchOn(pre_switch, "im-reply-expression"));
}

EnvList DaemonEnvWithWhatsAppQuoteDraft(EnvList env, const PreSwitchFn& pre_switch) {
  return OnOrAbsent(std::move(env), "ZOLT_WHATSAPP_QUOTE_DRAFT", PreSwitchOn(pre_switch, "whatsapp-quote-draft"));
}

EnvList DaemonEnvWithChatSaveToDesktop(EnvList env, const PreSwitchFn& pre_switch) {
  return OnOrAbsent(std::move(env), "ZOLT_CHAT_SAVE_TO_DESKTOP", PreSwitchOn(pre_switch, "chat-save-to-desktop"));
}

EnvList DaemonEnvWithChatLocalFileRead(EnvList env, const PreSwitchFn& pre_switch) {
  const bool on = PreSwitchOn(pre_switch, "chat-local-file-read") &&
                  GovernedPolicyBool("chatLocalFileReadAllowed") != std::optional<bool>(false);
  return OnOrAbsent(std::move(env), "ZOLT_CHAT_LOCAL_FILE_READ", on);
}

EnvList DaemonEnvWithImageRelay(EnvList env, const PreSwitchFn& pre_switch) {
  return OnOrAbsent(std::move(env), "ZOLT_IMAGE_RELAY", PreSwitchOn(pre_switch, "image-relay"));
}

EnvList DaemonEnvWithImProactive(EnvList env, const PreSwitchFn& pre_switch) {
  static constexpr std::string_view kNames[] = {"ZOLT_IM_PROACTIVE", "ZOLT_IM_PROACTIVE_ORG_DENIED"};
  env = WithoutEnvKeys(std::move(env), kNames);
  if (!PreSwitchOn(pre_switch, "im-proactive-messages")) return env;
  env = SetEnv(std::move(env), "ZOLT_IM_PROACTIVE", "1");
  if (GovernedPolicyBool("imProactiveMessagesDisabled") == std::optional<bool>(true)) {
    env = SetEnv(std::move(env), "ZOLT_IM_PROACTIVE_ORG_DENIED", "1");
  }
  return env;
}

EnvList DaemonEnvWithLocalKnowledge(EnvList env, const PreSwitchFn& pre_switch) {
  static constexpr std::string_view kNames[] = {"ZOLT_LOCAL_KNOWLEDGE"};
  env = WithoutEnvKeys(std::move(env), kNames);
  if (PreSwitchOn(pre_switch, "knowledge-usage") &&
      GovernedPolicyBool("localKnowledgeSearchDisabled") != std::optional<bool>(true)) {
    env = SetEnv(std::move(env), "ZOLT_LOCAL_KNOWLEDGE", "1");
  }
  return env;
}

EnvList DaemonEnvWithCloudDesktop(EnvList env, bool allowed) {
  return OnOrAbsent(std::move(env), "ZOLT_CLOUD_DESKTOP", allowed);
}

EnvList DaemonEnvWithCloudWorkstation(EnvList env, bool allowed) {
  return OnOrAbsent(std::move(env), "ZOLT_CLOUD_WORKSTATION", allowed);
}

EnvList DaemonEnvWithSystemBrowser(EnvList env, bool org_allows) {
  static constexpr std::string_view kNames[] = {
      "ZOLT_MCP_SESSION_SCOPED_SERVERS", "ZOLT_MCP_SESSION_SHARED_PROFILE_SERVERS", "ZOLT_SYSTEM_BROWSER_ORG_DENIED"};
  for (std::string_view name : kNames) env = RemoveEnvAssignment(std::move(env), name);
  if (!org_allows) return SetEnv(std::move(env), "ZOLT_SYSTEM_BROWSER_ORG_DENIED", "1");
  // Inherited settings of the browser-automation server would steer the
  // engine's own copy of it; the engine gets only what this leg sets.
  std::erase_if(env, [](const std::string& entry) {
    return entry.size() >= 15 && ascii::EqualFold(std::string_view(entry).substr(0, 15), "PLAYWRIGHT_MCP_");
  });
  env = SetEnv(std::move(env), "ZOLT_MCP_SESSION_SCOPED_SERVERS", "playwright,chrome-devtools,stagehand");
  return SetEnv(std::move(env), "ZOLT_MCP_SESSION_SHARED_PROFILE_SERVERS", "playwright");
}

EnvList DaemonEnvWithWidgetPreview(EnvList env) {
  return OnOrAbsent(std::move(env), "ZOLT_WIDGET_PREVIEW", !FlagLockedOff("streamingWidgetPreview"));
}

EnvList DaemonEnvWithSlackFilesDir(EnvList env, const std::filesystem::path& agent_home) {
  if (utf8::TrimUnicodeSpace(agent_home.string()).empty()) return env;
  if (const auto inherited = EnvAssignment(env, "ZOLT_SLACK_FILES_DIR");
      inherited && !utf8::TrimUnicodeSpace(*inherited).empty()) {
    return env;
  }
  return SetEnv(std::move(env), "ZOLT_SLACK_FILES_DIR", Joined(agent_home, {"slack-files"}));
}

std::optional<std::string> WebSearchChannel(std::string_view managed) {
  const std::string v = ascii::Lower(utf8::TrimUnicodeSpace(managed));
  if (v == "tollan" || v == "tavily" || v == "google" || v == "enterprise") return v;
  if (v == "off" || v == "none" || v == "disabled") return "off";
  return std::nullopt;
}

std::optional<std::string> WebSearchEndpoint(std::string_view managed) {
  std::string_view v = utf8::TrimUnicodeSpace(managed);
  while (v.ends_with('/')) v.remove_suffix(1);
  if (!ascii::Lower(v).starts_with("https://")) return std::nullopt;
  return std::string(v);
}

EnvList DaemonEnvWithManagedWebSearch(EnvList env, const EnvLegRecorder& recorder) {
  if (const auto managed = RecorderPolicyString(recorder, "webSearchChannel")) {
    if (const auto channel = WebSearchChannel(*managed)) {
      if (recorder) recorder("webSearchChannel");
      env = SetEnv(std::move(env), "ZOLT_WEB_SEARCH_CHANNEL_LOCK", *channel);
    } else if (recorder) {
      Log().Warn("managed webSearchChannel names no known search channel; leaving the user's own channel in place",
                 {{"value", *managed}});
    }
  }
  if (const auto managed = RecorderPolicyString(recorder, "webSearchEndpoint")) {
    if (const auto endpoint = WebSearchEndpoint(*managed)) {
      if (recorder) recorder("webSearchEndpoint");
      env = SetEnv(std::move(env), "ZOLT_WEB_SEARCH_ENTERPRISE_ENDPOINT", *endpoint);
    } else if (recorder) {
      Log().Warn("managed webSearchEndpoint is not an https base; ignoring it", {{"value", *managed}});
    }
  }
  if (RecorderPolicyBool(recorder, "officialSearchFallbackAllowed") == std::optional<bool>(false)) {
    if (recorder) recorder("officialSearchFallbackAllowed");
    env = SetEnv(std::move(env), "ZOLT_WEB_SEARCH_OFFICIAL_FALLBACK", "0");
  }
  return env;
}

bool ComputerUseAllowed(const std::filesystem::path& agent_home) {
  if (!ModuleEnabled("computer-use")) return false;
  if (ManagedFlag(agent_home, "computerUse") == std::optional<bool>(false)) return false;
  return GovernedPolicyBool("computerUseAllowed").value_or(true);
}

bool SystemBrowserOrgAllows(const std::filesystem::path& agent_home) {
  return ComputerUseAllowed(agent_home) &&
         GovernedPolicyBool("systemBrowserProvidersDisabled") != std::optional<bool>(true);
}

bool CloudDesktopAllowed(bool access_on, bool computer_use_allowed, bool cloud_execution_allowed) {
  return access_on && computer_use_allowed && cloud_execution_allowed;
}

bool CloudWorkstationAllowed(bool access_on, bool computer_use_allowed, bool cloud_execution_allowed) {
  return access_on && GovernedPolicyBool("cloudWorkstationAllowed") != std::optional<bool>(false) &&
         computer_use_allowed && cloud_execution_allowed;
}

}  // namespace zolt::sidecar::spawnenv
