#include "backend/modules/managed-settings/service/profile.h"

#include <array>
#include <utility>

namespace zolt::managedsettings {
namespace {

using Json = nlohmann::json;

constexpr std::array<std::string_view, 21> kKnownModules = {
    "core",          "coding",           "vuruva",          "sites",          "scheduled-tasks", "memory",
    "evolution",     "tollan-community", "extensions",      "im",             "browser-pane",    "computer-use",
    "media-generation", "session-import", "self-update",    "onboarding",     "playful",         "cloud-session-sync",
    "global-assistant", "agent-engines", "video-studio"};

constexpr std::pair<std::string_view, std::string_view> kFlagModules[] = {
    {"larkKnowledgeSources", "core"},
    {"assistantContinuity", "global-assistant"},
    {"assistantDutyEventsTokens", "global-assistant"},
    {"assistantRunHistoryData", "global-assistant"},
    {"assistantCloudWakeQueue", "global-assistant"},
    {"assistantTakeAnywhereChat", "global-assistant"},
    {"assistantGroupCollab", "global-assistant"},
    {"assistantMemoryCloud", "global-assistant"},
    {"artifactDirectoryScan", "vuruva"},
    {"artifactObservedAdmission", "vuruva"},
    {"autoresearchDaily", "scheduled-tasks"},
    {"browserPane", "browser-pane"},
    {"bugReport", "core"},
    {"cloudExecutionLocation", "vuruva"},
    {"computerUse", "computer-use"},
    {"contextLedger", "core"},
    {"vuruvaAppRunner", "vuruva"},
    {"vuruvaAppRunnerShadow", "vuruva"},
    {"vuruvaRuntimeForceLegacy", "vuruva"},
    {"vuruvaTaskIdentity", "vuruva"},
    {"vuruvaWorkspacePrimaryRead", "vuruva"},
    {"egressPolicyRouting", "core"},
    {"envContractKernelTelemetry", "core"},
    {"experimentalA2ANetwork", "core"},
    {"experimentalCodeViews", "coding"},
    {"codeCheckpointRestore", "coding"},
    {"experimentalVuruva", "vuruva"},
    {"experimentalVuruvaSites", "sites"},
    {"experimentalEvolution", "evolution"},
    {"experimentalTollan", "tollan-community"},
    {"experimentalExtensions", "extensions"},
    {"streamingWidgetPreview", "core"},
    {"experimentalGroupChat", "core"},
    {"experimentalImTargets", "im"},
    {"experimentalMemory", "memory"},
    {"experimentalSwarmView", "core"},
    {"experimentalUno", "playful"},
    {"experimentalVirtualTranscript", "core"},
    {"tollanAutoUpload", "evolution"},
    {"zoltInviteSignInHandOff", "tollan-community"},
    {"feishuOneClickConnection", "im"},
    {"frequentHubConsult", "evolution"},
    {"imAgentPresence", "im"},
    {"marketRecall", "memory"},
    {"mcpbBundleTier", "extensions"},
    {"onboardingIntro", "onboarding"},
    {"onboardingQuestionnaire", "onboarding"},
    {"scheduledTasks", "scheduled-tasks"},
    {"sessionDiagLogs", "core"},
    {"sessionImport", "session-import"},
    {"sessionImportExtendedSources", "session-import"},
    {"taskTransferEnabled", "session-import"},
    {"starterTaskOnboarding", "onboarding"},
};

constexpr std::string_view kExemptFlags[] = {"vuruvaRuntimeForceLegacy", "feishuOneClickConnection", "mcpbBundleTier"};

std::string Trim(const std::string& text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

const std::string* TextMember(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::string WebReference(const std::string& text) {
  std::string trimmed = Trim(text);
  const std::string lower = Lower(trimmed);
  if (lower.starts_with("http://") || lower.starts_with("https://")) return trimmed;
  return {};
}

std::string HexColour(const std::string& text) {
  const std::string colour = Lower(Trim(text));
  if (colour.size() != 4 && colour.size() != 7) return {};
  if (colour[0] != '#') return {};
  for (std::size_t i = 1; i < colour.size(); ++i) {
    const char c = colour[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  }
  return colour;
}

}  // namespace

bool FeatureProfile::ModuleEnabled(std::string_view module) const {
  auto it = disabled.find(module);
  return it == disabled.end() || !it->second;
}

DistributionProfile ResolveDistributionProfile(std::span<const PolicyRow> rows) {
  DistributionProfile profile;
  for (const PolicyRow& row : rows) {
    const Json& value = row.value;
    if (!value.is_object()) continue;
    if (row.key == "featureProfile") {
      auto disabled = value.find("disabled");
      if (disabled == value.end() || !disabled->is_object()) continue;
      for (const auto& [name, on] : disabled->items()) {
        if (name.empty() || name == "core" || !on.is_boolean()) continue;
        profile.features.disabled.insert_or_assign(name, on.get<bool>());
      }
    } else if (row.key == "brandingProfile") {
      if (const auto* text = TextMember(value, "appName")) profile.app_name = *text;
      if (const auto* text = TextMember(value, "iconRef")) profile.icon_ref = WebReference(*text);
      if (const auto* text = TextMember(value, "lockupRef")) profile.lockup_ref = WebReference(*text);
      if (const auto* text = TextMember(value, "accent")) profile.accent = HexColour(*text);
      if (auto it = value.find("textOverrides"); it != value.end() && it->is_object()) {
        profile.text_overrides.clear();
        for (const auto& [name, text] : it->items()) {
          if (!name.empty() && text.is_string()) profile.text_overrides[name] = text.get<std::string>();
        }
      }
    } else if (row.key == "identityProfile") {
      if (const auto* text = TextMember(value, "providerId"); text && !text->empty()) profile.provider_id = *text;
      if (const auto* text = TextMember(value, "bindingSource")) profile.binding_source = *text;
    }
  }
  return profile;
}

std::span<const std::string_view> KnownModules() { return kKnownModules; }

bool IsKnownModule(std::string_view module) {
  for (std::string_view known : kKnownModules) {
    if (known == module) return true;
  }
  return false;
}

std::string_view FlagModule(std::string_view flag) {
  for (const auto& [name, module] : kFlagModules) {
    if (name == flag) return module;
  }
  return {};
}

bool FlagExemptFromModule(std::string_view flag) {
  for (std::string_view exempt : kExemptFlags) {
    if (exempt == flag) return true;
  }
  return false;
}

}  // namespace zolt::managedsettings
