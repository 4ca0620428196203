#include "backend/modules/permissions/api/permission_policy_api.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/auditport/auditport.h"

namespace zolt::permissions {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr const char* kStoreLabel = "permissions.json";
constexpr const char* kManagedLabel = "managed_permissions.json";

const applog::Logger& Log() {
  static const applog::Logger log = applog::For("permissions");
  return log;
}

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A member by its exact name, else by a name equal in any letter case.
const Json* Member(const Json& object, std::string_view name) {
  if (auto it = object.find(name); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (ascii::EqualFold(it.key(), name)) return &*it;
  return nullptr;
}

template <typename T>
void Take(const Json& object, std::string_view name, T& field) {
  const Json* member = Member(object, name);
  if (member != nullptr && !member->is_null()) member->get_to(field);
}

OrderedJson RuleJson(const PermissionRule& rule) {
  OrderedJson out{{"id", rule.id}, {"tool", rule.tool}};
  if (!rule.path_glob.empty()) out["path_glob"] = rule.path_glob;
  out["effect"] = rule.effect;
  if (!rule.note.empty()) out["note"] = rule.note;
  out["created_at"] = rule.created_at;
  return out;
}

OrderedJson RulesJson(const std::vector<PermissionRule>& rules) {
  OrderedJson out = OrderedJson::array();
  for (const PermissionRule& rule : rules) out.push_back(RuleJson(rule));
  return out;
}

std::vector<PermissionRule> DecodeRules(const Json& value) {
  std::vector<PermissionRule> rules;
  if (value.is_null()) return rules;
  if (!value.is_array()) throw Json::type_error::create(302, "rules is not an array", nullptr);
  for (const Json& element : value) rules.push_back(element.get<PermissionRule>());
  return rules;
}

void RequireObject(const Json& value, std::string_view what) {
  if (!value.is_object()) throw Json::type_error::create(302, fmt::format("{} is not an object", what), nullptr);
}

std::optional<std::vector<PermissionRule>> DecodeOverlay(std::string_view text, std::string* error, bool* has_rules) {
  try {
    const Json doc = Json::parse(text);
    if (doc.is_null()) return std::vector<PermissionRule>{};
    RequireObject(doc, "managed rules");
    const Json* rules = Member(doc, "rules");
    *has_rules = rules != nullptr && !rules->is_null();
    return *has_rules ? DecodeRules(*rules) : std::vector<PermissionRule>{};
  } catch (const Json::exception& e) {
    *error = e.what();
    return std::nullopt;
  }
}

std::vector<auditport::Field> HashedFields(std::initializer_list<std::pair<const char*, std::string>> hashed) {
  std::vector<auditport::Field> fields;
  for (const auto& [key, value] : hashed) fields.push_back({key, value, true, false});
  return fields;
}

std::string_view TrimBlank(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\v\f\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\n\v\f\r") - first + 1);
}

// A tool that may write is matched on the path its existing prefix really
// leads to, so a symbolic link inside an allowed folder cannot carry a write
// out of it. Read-only tools, relative paths and unresolvable ones are
// matched as given (cleaned lexically by the rules).
std::string ResolvedForWrite(std::string_view tool, std::string_view path) {
  const std::string_view trimmed = TrimBlank(path);
  if (IsReadOnlyTool(TrimBlank(tool)) || trimmed.empty() || trimmed.front() != '/') return std::string(trimmed);
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::path(trimmed), ec);
  if (ec) return std::string(trimmed);
  return resolved.string();
}

}  // namespace

void to_json(Json& out, const PermissionRule& rule) { out = Json(RuleJson(rule)); }

void from_json(const Json& in, PermissionRule& rule) {
  RequireObject(in, "rule");
  Take(in, "id", rule.id);
  Take(in, "tool", rule.tool);
  Take(in, "path_glob", rule.path_glob);
  Take(in, "effect", rule.effect);
  Take(in, "note", rule.note);
  Take(in, "created_at", rule.created_at);
}

void to_json(Json& out, const EvalResult& r) {
  OrderedJson o{{"effect", r.effect}, {"scope", r.scope}};
  if (!r.rule_id.empty()) o["rule_id"] = r.rule_id;
  o["reason"] = r.reason;
  o["tool"] = r.tool;
  if (!r.path.empty()) o["path"] = r.path;
  if (!r.workspace.empty()) o["workspace"] = r.workspace;
  o["trusted"] = r.trusted;
  out = Json(o);
}

void to_json(Json& out, const WorkspacePolicy& w) {
  OrderedJson o{{"path", w.path}, {"trusted", w.trusted}};
  if (w.trusted_at != 0) o["trusted_at"] = w.trusted_at;
  o["rules"] = RulesJson(w.rules);
  out = Json(o);
}

void to_json(Json& out, const PolicySnapshot& s) {
  OrderedJson o{{"version", s.version},
                {"store_path", s.store_path},
                {"managed_path", s.managed_path},
                {"managed_loaded", s.managed_loaded},
                {"managed_rules", RulesJson(s.managed_rules)},
                {"user_rules", RulesJson(s.user_rules)}};
  OrderedJson workspaces = OrderedJson::array();
  for (const WorkspacePolicy& w : s.workspaces) workspaces.push_back(OrderedJson::parse(Json(w).dump()));
  o["workspaces"] = std::move(workspaces);
  out = Json::parse(o.dump());
}

std::string EncodeStoreFile(const StoreFile& store) {
  OrderedJson out{{"version", store.version}};
  if (!store.user_rules.empty()) out["user_rules"] = RulesJson(store.user_rules);
  if (!store.workspaces.empty()) {
    OrderedJson workspaces = OrderedJson::object();
    for (const auto& [path, entry] : store.workspaces) {  // Ascending keys.
      OrderedJson w{{"trusted", entry.trusted}};
      if (entry.trusted_at != 0) w["trusted_at"] = entry.trusted_at;
      if (!entry.rules.empty()) w["rules"] = RulesJson(entry.rules);
      workspaces[path] = std::move(w);
    }
    out["workspaces"] = std::move(workspaces);
  }
  return out.dump(2);
}

Result<StoreFile> DecodeStoreFile(std::string_view text) {
  try {
    const Json doc = Json::parse(text);
    StoreFile store;
    if (doc.is_null()) return store;
    RequireObject(doc, "store");
    Take(doc, "version", store.version);
    if (const Json* rules = Member(doc, "user_rules")) store.user_rules = DecodeRules(*rules);
    if (const Json* workspaces = Member(doc, "workspaces"); workspaces != nullptr && !workspaces->is_null()) {
      RequireObject(*workspaces, "workspaces");
      for (auto it = workspaces->begin(); it != workspaces->end(); ++it) {
        RequireObject(it.value(), "workspace");
        WorkspacePolicyFile entry;
        Take(it.value(), "trusted", entry.trusted);
        Take(it.value(), "trusted_at", entry.trusted_at);
        if (const Json* rules = Member(it.value(), "rules")) entry.rules = DecodeRules(*rules);
        store.workspaces[it.key()] = std::move(entry);
      }
    }
    return store;
  } catch (const Json::exception& e) {
    return Fail(e.what());
  }
}

std::optional<std::vector<PermissionRule>> ProjectManagedRules(std::string_view value_json) {
  std::string error;
  bool has_rules = false;
  auto rules = DecodeOverlay(value_json, &error, &has_rules);
  if (!rules) {
    Log().Warn("managed rules policy is not a rule overlay", {{"key", "managedPermissionRules"},
                                                               {"err", error},
                                                               {"disposition", "falling back to the managed file"}});
    return std::nullopt;
  }
  if (!has_rules) {
    Log().Warn("managed rules policy carries no rules member",
               {{"key", "managedPermissionRules"}, {"disposition", "falling back to the managed file"}});
    return std::nullopt;
  }
  return SanitizeRules(*rules);
}

PermissionPolicyAPI::PermissionPolicyAPI(const std::filesystem::path& agent_home, Options options)
    : path_(agent_home / "desktop" / "permissions.json"),
      managed_path_(agent_home / "desktop" / "managed_permissions.json"),
      options_{options.store ? std::move(options.store) : std::make_shared<FileStore>(),
               std::move(options.managed_value)} {
  Load();
}

std::shared_ptr<PermissionPolicyAPI> NewPermissionPolicyAPI(const std::filesystem::path& agent_home,
                                                            PermissionPolicyAPI::Options options) {
  return std::make_shared<PermissionPolicyAPI>(agent_home, std::move(options));
}

void PermissionPolicyAPI::Load() {
  auto bytes = options_.store->ReadBoundedFile(path_, kStoreFileLimit, kStoreLabel);
  if (!bytes) {
    if (!errors::Is(bytes.error(), errors::ErrNotExist)) {
      Log().Warn("read failed", {{"path", path_.string()}, {"err", bytes.error()}, {"disposition", "starting fresh"}});
    }
    return;
  }
  auto decoded = DecodeStoreFile(*bytes);
  if (!decoded) {
    Log().Warn("parse failed",
               {{"path", path_.string()}, {"err", decoded.error()}, {"disposition", "quarantining, starting fresh"}});
    (void)options_.store->Quarantine(path_);  // Starting fresh is right either way; the next write replaces it.
    return;
  }
  file_version_ = decoded->version;
  data_.user_rules = SanitizeRules(decoded->user_rules);
  data_.workspaces = SanitizeWorkspaces(decoded->workspaces);
}

PermissionPolicyAPI::ManagedRules PermissionPolicyAPI::ReadManagedRules() const {
  if (options_.managed_value) {
    if (std::optional<std::string> value = options_.managed_value()) {
      if (auto rules = ProjectManagedRules(*value)) return {std::move(*rules), true, "registry"};
    }
  }
  auto read = options_.store->ReadManagedFile(managed_path_, kStoreFileLimit, kManagedLabel);
  if (!read) {
    if (errors::Is(read.error(), errors::ErrNotExist)) return {{}, false, "file"};
    Log().Warn("managed read failed", {{"path", managed_path_.string()}, {"err", read.error()}, {"disposition", "ignored"}});
    return {{}, true, "file"};
  }
  std::string error;
  bool has_rules = false;
  auto rules = DecodeOverlay(read->bytes, &error, &has_rules);
  if (!rules) {
    Log().Warn("managed parse failed", {{"path", managed_path_.string()}, {"err", error}, {"disposition", "ignored"}});
    return {{}, true, "file"};
  }
  std::vector<PermissionRule> sanitized = SanitizeRules(*rules);
  if (!read->trusted) {
    const auto allows = std::erase_if(sanitized, [](const PermissionRule& r) { return r.effect == "allow"; });
    if (allows > 0) {
      Log().Warn("managed allow rules ignored: the file is not controlled by root",
                 {{"path", managed_path_.string()},
                  {"ignored", static_cast<std::int64_t>(allows)},
                  {"disposition", "deny and ask rules kept"}});
    }
  }
  return {std::move(sanitized), true, "file"};
}

Result<void> PermissionPolicyAPI::FlushLocked() const {
  if (file_version_ > 1) {
    return Fail(fmt::format(
        "[permissions] permissions.json has version {}, newer than this program understands; refusing to overwrite it",
        file_version_));
  }
  if (auto made = options_.store->EnsureDir(path_.parent_path()); !made) {
    return Fail(errors::Wrap(made.error(), "[permissions] mkdir parent"));
  }
  const std::string bytes = EncodeStoreFile(data_);
  if (static_cast<std::int64_t>(bytes.size()) > kStoreFileLimit) {
    return Fail(fmt::format("[permissions] store is too large: exceeds {} byte limit", kStoreFileLimit));
  }
  if (auto written = options_.store->AtomicWrite(path_, bytes); !written) {
    return Fail(errors::Wrap(written.error(), "[permissions] write"));
  }
  return Ok();
}

Result<void> PermissionPolicyAPI::CommitLocked(StoreFile next) {
  StoreFile previous = std::exchange(data_, std::move(next));
  if (auto flushed = FlushLocked(); !flushed) {
    data_ = std::move(previous);
    return flushed;
  }
  return Ok();
}

Result<PermissionRule> PermissionPolicyAPI::AddUserRule(std::string tool, std::string path_glob, std::string effect,
                                                        std::string note) {
  PermissionRule rule = TRY(MakeRule(tool, path_glob, effect, note));
  std::unique_lock lock(mu_);
  if (data_.user_rules.size() >= kMaxRules) {
    return Fail(fmt::format("[permissions] user rules exceed {} rule limit", kMaxRules));
  }
  StoreFile next = data_;
  next.user_rules.push_back(rule);
  TRY(CommitLocked(std::move(next)));
  std::vector<auditport::Field> fields = {auditport::Plain("scope", "user"), auditport::Plain("effect", rule.effect)};
  for (auto& f : HashedFields({{"tool_hash", rule.tool}, {"path_hash", rule.path_glob}, {"workspace_hash", ""}}))
    fields.push_back(std::move(f));
  auditport::Emit("permission_rule_added", "core", std::move(fields));
  return rule;
}

Result<void> PermissionPolicyAPI::RemoveUserRule(std::string rule_id) {
  if (std::string_view(rule_id).find_first_not_of(" \t\n\v\f\r") == std::string_view::npos) {
    return Fail("[permissions] missing rule id");
  }
  std::unique_lock lock(mu_);
  StoreFile next = data_;
  if (std::erase_if(next.user_rules, [&](const PermissionRule& r) { return r.id == rule_id; }) == 0) return Ok();
  return CommitLocked(std::move(next));
}

Result<PermissionRule> PermissionPolicyAPI::AddProjectRule(std::string workspace, std::string tool,
                                                           std::string path_glob, std::string effect,
                                                           std::string note) {
  const std::string key = TRY(NormalizeWorkspaceForWrite(workspace));
  PermissionRule rule = TRY(MakeRule(tool, path_glob, effect, note));
  std::unique_lock lock(mu_);
  const auto it = data_.workspaces.find(key);
  if (it == data_.workspaces.end() && data_.workspaces.size() >= kMaxWorkspaces) {
    return Fail(fmt::format("[permissions] workspaces exceed {} workspace limit", kMaxWorkspaces));
  }
  if (it != data_.workspaces.end() && it->second.rules.size() >= kMaxRules) {
    return Fail(fmt::format("[permissions] project rules exceed {} rule limit", kMaxRules));
  }
  StoreFile next = data_;
  next.workspaces[key].rules.push_back(rule);
  TRY(CommitLocked(std::move(next)));
  std::vector<auditport::Field> fields = {auditport::Plain("scope", "project"),
                                          auditport::Plain("effect", rule.effect)};
  for (auto& f : HashedFields({{"tool_hash", rule.tool}, {"path_hash", rule.path_glob}, {"workspace_hash", key}}))
    fields.push_back(std::move(f));
  auditport::Emit("permission_rule_added", "core", std::move(fields));
  return rule;
}

Result<void> PermissionPolicyAPI::RemoveProjectRule(std::string workspace, std::string rule_id) {
  const std::string key = TRY(NormalizeWorkspaceForWrite(workspace));
  if (std::string_view(rule_id).find_first_not_of(" \t\n\v\f\r") == std::string_view::npos) {
    return Fail("[permissions] missing rule id");
  }
  std::unique_lock lock(mu_);
  StoreFile next = data_;
  const auto it = next.workspaces.find(key);
  if (it == next.workspaces.end()) return Ok();
  if (std::erase_if(it->second.rules, [&](const PermissionRule& r) { return r.id == rule_id; }) == 0) return Ok();
  if (!it->second.trusted && it->second.trusted_at == 0 && it->second.rules.empty()) next.workspaces.erase(it);
  return CommitLocked(std::move(next));
}

Result<void> PermissionPolicyAPI::SetWorkspaceTrust(std::string workspace, bool trusted) {
  const std::string key = TRY(NormalizeWorkspaceForWrite(workspace));
  std::unique_lock lock(mu_);
  const auto it = data_.workspaces.find(key);
  const bool was_trusted = it != data_.workspaces.end() && it->second.trusted;
  if (trusted && it == data_.workspaces.end() && data_.workspaces.size() >= kMaxWorkspaces) {
    return Fail(fmt::format("[permissions] workspaces exceed {} workspace limit", kMaxWorkspaces));
  }
  StoreFile next = data_;
  WorkspacePolicyFile& entry = next.workspaces[key];
  entry.trusted = trusted;
  entry.trusted_at = trusted ? NowMillis() : 0;
  if (!entry.trusted && entry.rules.empty()) next.workspaces.erase(key);
  if (auto committed = CommitLocked(std::move(next)); !committed) {
    Log().Error("workspace trust persist failed", {{"workspace", key}, {"trusted", trusted}, {"err", committed.error()}});
    return committed;
  }
  if (trusted != was_trusted) {
    std::vector<auditport::Field> fields = {auditport::Plain("trusted", trusted)};
    for (auto& f : HashedFields({{"workspace_hash", key}})) fields.push_back(std::move(f));
    auditport::Emit("workspace_trust_changed", "core", std::move(fields));
  }
  Log().Info("workspace trust set", {{"workspace", key}, {"trusted", trusted}});
  return Ok();
}

Result<void> PermissionPolicyAPI::ForgetWorkspace(std::string workspace) {
  const std::string key = TRY(NormalizeWorkspaceForWrite(workspace));
  std::unique_lock lock(mu_);
  if (!data_.workspaces.contains(key)) return Ok();
  StoreFile next = data_;
  next.workspaces.erase(key);
  if (auto committed = CommitLocked(std::move(next)); !committed) {
    Log().Error("workspace forget persist failed", {{"workspace", key}, {"err", committed.error()}});
    return committed;
  }
  Log().Info("workspace forgotten (trust + rules cleared)", {{"workspace", key}});
  return Ok();
}

Result<void> PermissionPolicyAPI::ResetAll() {
  std::unique_lock lock(mu_);
  if (auto committed = CommitLocked(StoreFile{}); !committed) {
    Log().Error("permission policy reset persist failed", {{"err", committed.error()}});
    return committed;
  }
  Log().Info("permission policy reset (all user+project rules and workspace trust cleared)");
  return Ok();
}

PolicySnapshot PermissionPolicyAPI::Snapshot() {
  std::shared_lock lock(mu_);
  ManagedRules managed = ReadManagedRules();
  SnapshotViewData view = SnapshotView(data_, managed.rules, managed.loaded);
  return {view.version,
          path_.string(),
          managed_path_.string(),
          view.managed_loaded,
          std::move(view.managed_rules),
          std::move(view.user_rules),
          std::move(view.workspaces)};
}

EvalResult PermissionPolicyAPI::Evaluate(std::string tool, std::string path, std::string workspace) {
  std::shared_lock lock(mu_);
  ManagedRules managed = ReadManagedRules();
  const std::string matched = ResolvedForWrite(tool, path);
  EvalResult result = permissions::Evaluate(data_, managed.rules, managed.source, tool, matched, workspace);
  result.path = std::string(TrimBlank(path));
  return result;
}

std::string PermissionPolicyAPI::ExportDiagnostics() {
  try {
    OrderedJson out{{"snapshot", OrderedJson::parse(Json(Snapshot()).dump())},
                    {"read_only_tools", ReadOnlyTools()},
                    {"precedence",
                     {"managed (read-only admin file, always wins)",
                      "explicit deny (project or user) — still applies even in an untrusted workspace",
                      "workspace-trust gate (untrusted blocks allow rules: denies/asks writes, asks on reads)",
                      "project allow (per-workspace rules; only once the workspace is trusted)",
                      "user allow (global rules; project beats user)",
                      "default (ask — defer to per-request approval)"}},
                    {"note",
                     "Managed always wins; an explicit deny is honoured even when untrusted; trust enables allow "
                     "rules; project beats user. Within a scope: most-specific rule wins; ties resolve deny > allow > "
                     "ask, then newest."}};
    return out.dump(2);
  } catch (const Json::exception& e) {
    return OrderedJson{{"error", e.what()}}.dump();
  }
}

shell::bindings::TypeDescription<PermissionPolicyAPI> PermissionPolicyAPI::Describe() {
  using shell::bindings::Method;
  using A = PermissionPolicyAPI;
  return {"PermissionPolicyAPI",
          {Method<&A::AddProjectRule>("AddProjectRule"), Method<&A::AddUserRule>("AddUserRule"),
           Method<&A::Evaluate>("Evaluate"), Method<&A::ExportDiagnostics>("ExportDiagnostics"),
           Method<&A::ForgetWorkspace>("ForgetWorkspace"), Method<&A::RemoveProjectRule>("RemoveProjectRule"),
           Method<&A::RemoveUserRule>("RemoveUserRule"), Method<&A::ResetAll>("ResetAll"),
           Method<&A::SetWorkspaceTrust>("SetWorkspaceTrust"), Method<&A::Snapshot>("Snapshot")}};
}

nativehost::Evaluator NativeEvaluator(std::shared_ptr<PermissionPolicyAPI> api) {
  return [api = std::move(api)](const ctx::Context&, const nativehost::Scope& scope, const nativehost::Check& check) {
    const EvalResult r = api->Evaluate(check.target.tool, check.target.path, scope.workspace);
    nativehost::Decision decision;
    decision.effect = r.effect;
    decision.reason = r.reason;
    decision.key = r.rule_id;
    decision.source = r.scope;
    return decision;
  };
}

}  // namespace zolt::permissions
