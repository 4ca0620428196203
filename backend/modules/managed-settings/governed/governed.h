#pragma once
// Governed values that other subsystems take only after a little logic of
// their own: the recall ceiling published into the engine's settings.json,
// the names of the company skills directories, the gate on installing
// toolchains, and whether the release configuration may be synchronised.
//
//   GovernedSettings governed(policy);
//   if (auto published = governed.PublishRecallCeiling(agent_home); !published) log...;
//   fs::path company = root / governed.SkillsDotDirName("skillsCompanyDirName", ".zolt-company");
//
// Thread-safety: any thread.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/modules/managed-settings/impl/managed_settings.h"

namespace zolt::managedsettings {

// A name that starts with ".", is neither "." nor "..", and holds no "/" or
// "\".
bool IsDotDirName(std::string_view name);

struct ReleaseSyncPermission {
  bool permitted = true;
  // "release_sync_managed_disabled" or "release_sync_org_disabled" when refused.
  std::string reason;
};
// The governed "releaseConfigSyncAllowed": not governed or true permits.
ReleaseSyncPermission ReleaseSyncPermitted(ManagedSettings& policy);

class GovernedSettings {
 public:
  explicit GovernedSettings(ManagedSettings& policy) : policy_(policy) {}
  GovernedSettings(const GovernedSettings&) = delete;
  GovernedSettings& operator=(const GovernedSettings&) = delete;

  // The memory worlds closed to recall, sorted and distinct: the governed
  // "disabledRecallWorlds", and "evolution" while that module is off.
  std::vector<std::string> RecallCeiling();
  // Writes RecallCeiling into "recall"."disabledWorlds" of the agent home's
  // settings.json (untouched when unchanged). Errors: "agent directory is not
  // configured; cannot publish the recall ceiling" for a blank directory, and
  // the settings transaction's.
  Result<void> PublishRecallCeiling(const std::filesystem::path& agent_home);
  // The governed directory name of `key` when it is a dot directory name;
  // otherwise `fallback`, and a configured name that is refused is logged once
  // per distinct value.
  std::string SkillsDotDirName(std::string_view key, std::string_view fallback);
  // The governed "toolchainInstallAllowed", true when not governed. A refusal
  // is audited ("policy_refused" of "self-update") once per process.
  bool ToolchainInstallAllowed();

 private:
  ManagedSettings& policy_;
  std::mutex mu_;
  std::string last_refused_;  // Guarded by mu_.
};

}  // namespace zolt::managedsettings
