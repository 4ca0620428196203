#include "backend/modules/managed-settings/api/managed_settings_api.h"

#include <algorithm>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "backend/adapters/cfgyaml/config_store.h"
#include "backend/adapters/fsio/budgets.h"
#include "backend/modules/managed-settings/service/catalogue.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/atomicfile/atomicfile.h"
#include "backend/primitives/settingslock/settingslock.h"
#include "backend/primitives/sys/file.h"
#include "shell/bindings/describe.h"

namespace zolt::managedsettings {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReleaseSyncKey = "releaseConfigSyncAllowed";
constexpr std::int64_t kResetByteBudget = 1048576;

const applog::Logger& Log() {
  static const applog::Logger log = applog::For("managed_settings");
  return log;
}

std::optional<Json> Member(const std::optional<Json>& object, const std::string& key) {
  if (!object || !object->is_object()) return std::nullopt;
  auto it = object->find(key);
  if (it == object->end()) return std::nullopt;
  return *it;
}

std::string Trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kSpace) - first + 1));
}

std::size_t CategoryRank(std::string_view category) {
  const auto categories = PolicyCategories();
  return static_cast<std::size_t>(std::find(categories.begin(), categories.end(), category) - categories.begin());
}

}  // namespace

void to_json(Json& out, const PolicyScopeFile& file) {
  out = Json{{"scope", file.scope},   {"path", file.path},          {"exists", file.exists},
             {"parsed", file.parsed}, {"writable", file.writable},  {"keyCount", file.key_count},
             {"error", file.error}};
}

void to_json(Json& out, const PolicyReportRow& row) {
  out = Json{{"category", row.category}, {"key", row.key},           {"description", row.description},
             {"effective", row.effective}, {"source", row.source},   {"locked", row.locked},
             {"default", row.default_value}, {"known", row.known},   {"enforced", row.enforced},
             {"scopes", row.scopes}};
  if (row.default_inert) out["defaultInert"] = true;
}

void to_json(Json& out, const PolicyEnterpriseSnapshot& snapshot) {
  out = Json{{"session", snapshot.session},
             {"state", snapshot.state},
             {"generation", snapshot.generation},
             {"heldKeys", snapshot.held_keys},
             {"defaultKeys", snapshot.default_keys},
             {"confirmedAtMs", snapshot.confirmed_at_ms},
             {"confirmTimeoutMs", snapshot.confirm_timeout_ms},
             {"contactError", snapshot.contact_error},
             {"invalidReason", snapshot.invalid_reason}};
}

void to_json(Json& out, const PolicyReport& report) {
  out = Json{{"files", report.files}, {"rows", report.rows}, {"categories", report.categories}};
  out["enterprise"] = report.enterprise ? Json(*report.enterprise) : Json(nullptr);
}

ManagedSettingsAPI::ManagedSettingsAPI(ManagedSettings& policy, const fs::path& agent_home)
    : policy_(policy),
      user_path_(agent_home / "settings.json"),
      project_path_(agent_home / "settings.local.json"),
      managed_path_(policy.ResolveManagedSettingsPath()) {}

PolicyReport ManagedSettingsAPI::Report() {
  ScopeLayer managed;
  ScopeLayer project;
  ScopeLayer user;
  {
    const std::shared_lock lock(mu_);
    managed = policy_.ReadManagedScopeAt(managed_path_);
    project = policy_.ReadScope("project", project_path_, true);
    user = policy_.ReadScope("user", user_path_, true);
  }
  const EnterpriseSnapshotValues enterprise = policy_.EnterprisePolicySnapshotValues();
  const bool changed = policy_.ManagedScopeShapeChanged(managed_path_, managed);
  const bool release_switch = policy_.RemoteReleaseAvailabilityOn();

  std::vector<std::string> keys;
  std::set<std::string> seen;
  const auto add = [&](const std::string& key) {
    if (seen.insert(key).second) keys.push_back(key);
  };
  for (const PolicyDef& def : PolicyCatalogue()) {
    if (def.key == kReleaseSyncKey && !release_switch) continue;
    add(std::string(def.key));
  }
  for (const Json* layer : {&managed.values, &project.values, &user.values}) {
    for (const auto& [key, value] : layer->items()) add(key);
  }
  for (const auto& layer : {enterprise.enforced, enterprise.defaults}) {
    if (!layer || !layer->is_object()) continue;
    for (const auto& [key, value] : layer->items()) add(key);
  }

  PolicyReport report;
  for (const std::string& key : keys) {
    PolicyReportRow row;
    row.key = key;
    const PolicyDef* def = FindPolicyDef(key);
    row.known = def != nullptr;
    if (def != nullptr) {
      row.category = std::string(def->category);
      row.description = std::string(def->desc);
      row.default_value = def->Default();
      row.enforced = def->enforced && !(key == kReleaseSyncKey && !release_switch);
    } else {
      row.category = "other";
    }
    const auto in = [&](const Json& values) { return Member(values, key); };
    const std::optional<Json> managed_value = in(managed.values);
    const std::optional<Json> enforced_value = Member(enterprise.enforced, key);
    const std::optional<Json> default_value = Member(enterprise.defaults, key);
    const std::optional<Json> project_value = in(project.values);
    const std::optional<Json> user_value = in(user.values);
    if (managed_value) row.scopes["managed"] = *managed_value;
    if (enforced_value) {
      row.scopes["enterprise"] = *enforced_value;
    } else if (default_value) {
      row.scopes["enterprise"] = *default_value;
    }
    if (project_value) row.scopes["project"] = *project_value;
    if (user_value) row.scopes["user"] = *user_value;

    if (managed_value) {
      row.effective = *managed_value, row.source = "managed", row.locked = true;
    } else if (enforced_value) {
      row.effective = *enforced_value, row.source = "enterprise", row.locked = true;
    } else if (project_value) {
      row.effective = *project_value, row.source = "project";
    } else if (user_value) {
      row.effective = *user_value, row.source = "user";
    } else if (default_value) {
      row.effective = *default_value, row.source = "enterprise";
      row.default_inert = def != nullptr && def->governance_rungs_only;
    } else {
      row.effective = row.default_value, row.source = "default";
    }

    // A key the running engine reads itself counts as applied, unless the
    // governed value is one the engine cannot take.
    if (def != nullptr && !row.enforced && policy_.RunningKernelAdvertises(def->kernel_read_feature)) {
      const bool governed = row.source == "managed" || (row.source == "enterprise" && row.locked);
      if (governed && def->kernel_read_value != nullptr && !def->kernel_read_value(row.effective)) {
        row.description = std::string(def->desc_while_kernel_ignores);
      } else {
        row.enforced = true;
        row.description = std::string(def->desc_while_kernel_reads);
      }
    }
    report.rows.push_back(std::move(row));
  }
  std::stable_sort(report.rows.begin(), report.rows.end(), [](const PolicyReportRow& a, const PolicyReportRow& b) {
    const std::size_t ra = CategoryRank(a.category);
    const std::size_t rb = CategoryRank(b.category);
    if (ra != rb) return ra < rb;
    return a.key < b.key;
  });
  report.files = {managed.file, project.file, user.file};
  for (std::string_view category : PolicyCategories()) report.categories.emplace_back(category);
  report.enterprise = policy_.EnterpriseSnapshotForReport();
  if (changed) policy_.NotifyPolicyChanged();
  return report;
}

Result<void> ManagedSettingsAPI::ResetScope(std::string scope) {
  const std::unique_lock lock(mu_);
  fs::path path;
  if (scope == "user") {
    path = user_path_;
  } else if (scope == "project") {
    path = project_path_;
  } else if (scope == "managed") {
    return Fail("managed scope is administrator-owned and cannot be reset");
  } else {
    return Fail(fmt::format("unknown scope \"{}\"", scope));
  }
  Log().Warn("settings scope reset requested (backs up + overwrites with {})",
             {{"scope", scope}, {"path", path.string()}});

  const std::lock_guard writers(cfgyaml::ConfigLock());
  if (auto made = sys::MkdirAll(path.parent_path(), 0755); !made) {
    return Fail(errors::Wrap(made.error(), fmt::format("mkdir parent of {}", path.string())));
  }
  const std::int64_t limit = fsio::Int64BudgetFromEnv("ZOLT_CONFIG_STORE_MAX_BYTES", kResetByteBudget);
  const settingslock::ResetResult reset =
      settingslock::Reset(path, limit, [](const std::string& current) { return cfgyaml::SettingsResetBody(current); });
  if (reset.err) {
    const Error& err = *reset.err;
    Log().Error("settings scope reset failed; live inode and available backup retained",
                {{"scope", scope},
                 {"path", path.string()},
                 {"backed_up", reset.backed_up},
                 {"backup", path.string() + ".bak"},
                 {"err", err}});
    const auto* published = errors::As<atomicfile::PublishedError>(err);
    if (published != nullptr && published->path == path.string()) {
      return Fail(errors::Wrap(err, fmt::format("PARTIAL_PUBLISH: reset {}; reload before retry", path.string())));
    }
    return Fail(errors::Wrap(err, fmt::format("reset {}", path.string())));
  }
  Log().Info("settings scope reset", {{"scope", scope}, {"backed_up", reset.backed_up}});
  return {};
}

shell::bindings::TypeDescription<ManagedSettingsAPI> ManagedSettingsAPI::Describe() {
  using shell::bindings::Method;
  return {"ManagedSettingsAPI",
          {Method<&ManagedSettingsAPI::Report>("Report"), Method<&ManagedSettingsAPI::ResetScope>("ResetScope")}};
}

std::string ManagedString(ManagedSettings& policy, std::string_view key) {
  const ScopeLayer layer = policy.ReadManagedScope();
  auto it = layer.values.find(key);
  if (it == layer.values.end() || !it->is_string()) return {};
  return Trimmed(it->get_ref<const std::string&>());
}

std::vector<std::string> ManagedStringList(ManagedSettings& policy, std::string_view key) {
  const ScopeLayer layer = policy.ReadManagedScope();
  auto it = layer.values.find(key);
  if (it == layer.values.end() || !it->is_array()) return {};
  return StringsFromAny(*it);
}

}  // namespace zolt::managedsettings
