#pragma once
// The bound permission policy object. It owns the user's rules and workspace
// trust (desktop/permissions.json), reads the administrator's managed rules
// afresh on every question, and answers both the page and the native
// governance host.
//
//   auto api = NewPermissionPolicyAPI(agent_home, {.managed_value = ...});
//   api->SetWorkspaceTrust("/work/proj", true);
//   EvalResult r = api->Evaluate("Bash", "/work/proj/build.sh", "/work/proj");
//   nativehost::Evaluator evaluate = NativeEvaluator(api);
//
// Managed rules come from the policy value "managedPermissionRules" when it
// is usable, else from desktop/managed_permissions.json. That file lives in
// the user-writable agent home: its deny and ask rules always keep their
// force, but its allow rules count only while the file passes the root trust
// check; otherwise they are dropped with one warning per read, so an agent
// cannot grant itself everything by writing the file.
//
// Thread-safety: any thread. Changes hold the lock exclusively for their whole
// length, the file write and the audit included; questions hold it shared.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/adapters/nativehost/service.h"
#include "backend/contract/errors/result.h"
#include "backend/modules/permissions/rules/rules.h"
#include "backend/modules/permissions/store/store.h"
#include "shell/bindings/describe.h"

namespace zolt::permissions {

inline constexpr std::int64_t kStoreFileLimit = 262144;

struct PolicySnapshot {
  int version = 1;
  std::string store_path;
  std::string managed_path;
  bool managed_loaded = false;
  std::vector<PermissionRule> managed_rules;
  std::vector<PermissionRule> user_rules;
  std::vector<WorkspacePolicy> workspaces;
};

void to_json(nlohmann::json& out, const PermissionRule& rule);
void from_json(const nlohmann::json& in, PermissionRule& rule);  // Lenient: names match in any case.
void to_json(nlohmann::json& out, const EvalResult& result);
void to_json(nlohmann::json& out, const WorkspacePolicy& workspace);
void to_json(nlohmann::json& out, const PolicySnapshot& snapshot);

// The store file's text: two-space indentation, empty lists and maps left out.
std::string EncodeStoreFile(const StoreFile& store);
// Lenient decode; fails when the text is not a store file.
Result<StoreFile> DecodeStoreFile(std::string_view text);

class PermissionPolicyAPI {
 public:
  struct Options {
    std::shared_ptr<Store> store;  // FileStore when null.
    // The resolved policy value "managedPermissionRules" re-encoded as JSON
    // text, or nullopt when none is set. None when empty.
    std::function<std::optional<std::string>()> managed_value;
  };

  // Loads permissions.json of `agent_home`/desktop; never fails (a file that
  // does not decode is set aside as "<name>.corrupt").
  PermissionPolicyAPI(const std::filesystem::path& agent_home, Options options);

  // --- Bound ---
  Result<PermissionRule> AddProjectRule(std::string workspace, std::string tool, std::string path_glob,
                                        std::string effect, std::string note);
  Result<PermissionRule> AddUserRule(std::string tool, std::string path_glob, std::string effect, std::string note);
  EvalResult Evaluate(std::string tool, std::string path, std::string workspace);
  std::string ExportDiagnostics();
  Result<void> ForgetWorkspace(std::string workspace);
  Result<void> RemoveProjectRule(std::string workspace, std::string rule_id);
  Result<void> RemoveUserRule(std::string rule_id);
  Result<void> ResetAll();
  Result<void> SetWorkspaceTrust(std::string workspace, bool trusted);
  PolicySnapshot Snapshot();
  static shell::bindings::TypeDescription<PermissionPolicyAPI> Describe();

 private:
  struct ManagedRules {
    std::vector<PermissionRule> rules;
    bool loaded = false;
    std::string source;  // "registry" or "file".
  };
  ManagedRules ReadManagedRules() const;
  void Load();
  // Installs `next`, writes it, and puts the old state back on failure, so
  // memory always equals the file. Call with mu_ held exclusively.
  Result<void> CommitLocked(StoreFile next);
  Result<void> FlushLocked() const;

  const std::filesystem::path path_;
  const std::filesystem::path managed_path_;
  const Options options_;
  mutable std::shared_mutex mu_;
  StoreFile data_;  // Guarded by mu_.
  // The version permissions.json was read with: a newer one is never
  // overwritten, since this program would drop what it does not know.
  int file_version_ = 1;  // Set once at construction.
};

std::shared_ptr<PermissionPolicyAPI> NewPermissionPolicyAPI(const std::filesystem::path& agent_home,
                                                            PermissionPolicyAPI::Options options = {});

// The native governance host's decision for one check: Evaluate of the
// target's tool and path in the scope's workspace; effect, reason, rule id
// and scope become Effect, Reason, Key and Source. Holds `api` shared.
nativehost::Evaluator NativeEvaluator(std::shared_ptr<PermissionPolicyAPI> api);

// The rules of a managed policy value (JSON text), or nullopt when the value
// is not a usable rule overlay (logged). An object with an empty "rules" list
// is usable and yields no rules.
std::optional<std::vector<PermissionRule>> ProjectManagedRules(std::string_view value_json);

}  // namespace zolt::permissions
