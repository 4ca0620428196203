#pragma once
// The page's view of policy: for every governed key its effective value,
// where the value comes from and whether the user can change it, with the
// state of the three settings files and of the enterprise connection; and the
// reset of the user's own settings files.
//
//   auto api = std::make_shared<ManagedSettingsAPI>(policy, agent_home);
//   PolicyReport report = api->Report();
//   Result<void> reset = api->ResetScope("user");   // settings.json, backed up to settings.json.bak
//
// Thread-safety: any thread. Reports run in parallel with each other but not
// with a reset of the same object; a reset also waits for every other writer
// of the settings files in the process.

#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/contract/errors/result.h"
#include "backend/modules/managed-settings/impl/managed_settings.h"

namespace zolt::shell::bindings {
template <typename T>
struct TypeDescription;
}

namespace zolt::managedsettings {

struct PolicyReportRow {
  std::string category;
  std::string key;
  std::string description;
  Json effective;
  std::string source;  // "managed", "enterprise", "project", "user" or "default".
  bool locked = false;
  Json default_value;
  bool known = false;
  bool enforced = false;
  Json scopes = Json::object();  // Scope name -> the value that scope holds.
  bool default_inert = false;
};

struct PolicyReport {
  std::vector<PolicyScopeFile> files;  // managed, project, user.
  std::vector<PolicyReportRow> rows;         // By category in catalogue order, then by key.
  std::vector<std::string> categories;
  std::optional<PolicyEnterpriseSnapshot> enterprise;
};

void to_json(Json& out, const PolicyScopeFile& file);
void to_json(Json& out, const PolicyReportRow& row);
void to_json(Json& out, const PolicyEnterpriseSnapshot& snapshot);
void to_json(Json& out, const PolicyReport& report);

class ManagedSettingsAPI {
 public:
  // Over settings.json and settings.local.json of `agent_home` and the
  // managed file `policy` resolves now (fixed for the object's life).
  ManagedSettingsAPI(ManagedSettings& policy, const std::filesystem::path& agent_home);
  ManagedSettingsAPI(const ManagedSettingsAPI&) = delete;
  ManagedSettingsAPI& operator=(const ManagedSettingsAPI&) = delete;

  // Never fails: a file that cannot be used shows in its status and adds no
  // keys. A managed file whose shape changed since it was last observed
  // notifies the policy change observers before this returns.
  PolicyReport Report();

  // Resets "user" (settings.json) or "project" (settings.local.json): the
  // old content goes to "<file>.bak" and the file keeps only what a reset
  // keeps. Errors: "managed scope is administrator-owned and cannot be
  // reset", "unknown scope \"<name>\"", "mkdir parent of <path>: ...",
  // "PARTIAL_PUBLISH: reset <path>; reload before retry: ..." when the new
  // content was published but not confirmed, "reset <path>: ...".
  Result<void> ResetScope(std::string scope);

  // The type "ManagedSettingsAPI" with Report and ResetScope.
  static shell::bindings::TypeDescription<ManagedSettingsAPI> Describe();

 private:
  ManagedSettings& policy_;
  std::shared_mutex mu_;
  std::filesystem::path user_path_;
  std::filesystem::path project_path_;
  std::filesystem::path managed_path_;
};

// The key's value in the managed file alone, trimmed, when it is text;
// otherwise "".
std::string ManagedString(ManagedSettings& policy, std::string_view key);
// The key's value in the managed file alone, when it is an array, as its
// trimmed non-empty text items in order; otherwise empty.
std::vector<std::string> ManagedStringList(ManagedSettings& policy, std::string_view key);

}  // namespace zolt::managedsettings
