#include "backend/modules/managed-settings/governed/governed.h"

#include <algorithm>

#include "backend/adapters/cfgyaml/config_store.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/auditport/auditport.h"

namespace zolt::managedsettings {

bool IsDotDirName(std::string_view name) {
  return name.starts_with('.') && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

ReleaseSyncPermission ReleaseSyncPermitted(ManagedSettings& policy) {
  const BoolResolution allowed = policy.PolicyBoolSource("releaseConfigSyncAllowed");
  if (!allowed.found || allowed.value) return {};
  return {false, allowed.source == kSourceManaged ? "release_sync_managed_disabled" : "release_sync_org_disabled"};
}

std::vector<std::string> GovernedSettings::RecallCeiling() {
  std::vector<std::string> worlds = policy_.PolicyStringList("disabledRecallWorlds");
  if (!policy_.ModuleEnabled("evolution")) worlds.emplace_back("evolution");
  std::sort(worlds.begin(), worlds.end());
  worlds.erase(std::unique(worlds.begin(), worlds.end()), worlds.end());
  return worlds;
}

Result<void> GovernedSettings::PublishRecallCeiling(const std::filesystem::path& agent_home) {
  const std::vector<std::string> worlds = RecallCeiling();
  return cfgyaml::WriteRecallDisabledWorlds(agent_home, worlds);
}

std::string GovernedSettings::SkillsDotDirName(std::string_view key, std::string_view fallback) {
  const std::string configured = policy_.PolicyString(key);
  if (configured.empty()) return std::string(fallback);
  if (IsDotDirName(configured)) return configured;
  bool first = false;
  {
    const std::lock_guard lock(mu_);
    first = last_refused_ != configured;
    last_refused_ = configured;
  }
  if (first) {
    applog::For("managed_settings")
        .Warn("configured skills directory name refused; answering with the default (a non-dot name would surface "
              "the region to every flat skills enumeration)",
              {{"key", key}, {"configured", configured}, {"fallback", fallback}});
  }
  return std::string(fallback);
}

bool GovernedSettings::ToolchainInstallAllowed() {
  if (policy_.PolicyBool("toolchainInstallAllowed", true).first) return true;
  auditport::EmitOnChange("policy_refused", "self-update", "toolchainInstallAllowed", "refused",
                          {auditport::Plain("key", "toolchainInstallAllowed"),
                           auditport::Plain("reason", "toolchain_install_locked")});
  return false;
}

}  // namespace zolt::managedsettings
