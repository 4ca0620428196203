#include "backend/modules/sidecar/hooks/hooks.h"

#include <set>

#include <nlohmann/json.hpp>

#include "backend/adapters/redact/redact.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/boundedread/boundedread.h"
#include "backend/primitives/utf8/utf8.h"
#include "shell/bindings/describe.h"

namespace zolt::sidecar::hooks {
namespace {

using nlohmann::json;

constexpr std::string_view kEventsInvalid = "event hooks must be an array of matcher groups";

std::string Trim(std::string_view text) { return std::string(utf8::TrimUnicodeSpace(text)); }

// A member decoded as the listing's input format wants it: absent or null is
// the zero value; any other type than the wanted one fails the whole event.
bool Text(const json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool Integer(const json& object, const char* key, std::int64_t& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX)) {
    out = it->get<std::int64_t>();
    return true;
  }
  return false;
}

struct RawCommand {
  std::string type;
  std::string command;
  std::int64_t timeout = 0;
};
struct RawGroup {
  std::string matcher;
  std::vector<RawCommand> hooks;
};

std::optional<std::vector<RawGroup>> ParseGroups(const json& value) {
  std::vector<RawGroup> groups;
  if (value.is_null()) return groups;
  if (!value.is_array()) return std::nullopt;
  for (const json& element : value) {
    RawGroup group;
    if (element.is_null()) {
      groups.push_back(group);
      continue;
    }
    if (!element.is_object() || !Text(element, "matcher", group.matcher)) return std::nullopt;
    if (const auto hooks = element.find("hooks"); hooks != element.end() && !hooks->is_null()) {
      if (!hooks->is_array()) return std::nullopt;
      for (const json& raw : *hooks) {
        RawCommand command;
        if (!raw.is_null() && (!raw.is_object() || !Text(raw, "type", command.type) ||
                               !Text(raw, "command", command.command) || !Integer(raw, "timeout", command.timeout))) {
          return std::nullopt;
        }
        group.hooks.push_back(std::move(command));
      }
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

HookCommand NormalizeHookCommand(const RawCommand& raw, const Deps& deps) {
  HookCommand out;
  out.type = Trim(raw.type);
  out.runs_shell = ascii::EqualFold(out.type, "command");
  out.timeout = raw.timeout;
  const std::string command = Trim(raw.command);
  if (!command.empty() && deps.Redact) out.command = deps.Redact(command, kCommandDisplayLimit);
  return out;
}

void FlattenEventHooks(const std::string& scope, bool locked, const std::string& event, const json& value,
                       const Deps& deps, std::vector<HookEntry>& out) {
  const std::optional<std::vector<RawGroup>> groups = ParseGroups(value);
  if (!groups) {
    out.push_back({.event = event, .scope = scope, .locked = locked, .status = "invalid", .issue = std::string(kEventsInvalid)});
    return;
  }
  for (const RawGroup& group : *groups) {
    HookEntry entry{.event = event, .matcher = Trim(group.matcher), .scope = scope, .locked = locked, .status = "active"};
    for (const RawCommand& raw : group.hooks) entry.commands.push_back(NormalizeHookCommand(raw, deps));
    if (entry.commands.empty()) {
      entry.status = "invalid";
      entry.issue = "matcher group declares no hook commands";
    }
    out.push_back(std::move(entry));
  }
}

void ReadScopeHooks(const std::string& scope, const std::filesystem::path& path, bool locked, const Deps& deps,
                    HookScopeFile& file, std::vector<HookEntry>& entries) {
  file = HookScopeFile{.scope = scope, .path = path.string()};
  Result<std::string> content = Fail("unread");
  if (scope == "managed") {
    if (!deps.ReadManaged) {
      file.error = "managed settings reader unavailable";
      return;
    }
    Result<ManagedRead> read = deps.ReadManaged(path, kScopeFileLimit);
    if (read) {
      file.path = read->resolved.string();
      content = std::move(read->bytes);
    } else {
      content = Fail(read.error());
    }
  } else {
    if (!deps.ReadFile) {
      file.error = "settings reader unavailable";
      return;
    }
    content = deps.ReadFile(path, kScopeFileLimit);
  }
  if (!content) {
    if (errors::Is(content.error(), errors::ErrNotExist)) return;
    file.exists = true;
    file.error = content.error().Text();
    return;
  }
  file.exists = true;
  if (ascii::TrimSpace(*content).empty()) {
    file.parsed = true;
    return;
  }
  json root;
  try {
    root = json::parse(*content);
  } catch (const json::exception& e) {
    file.error = std::string("invalid JSON: ") + e.what();
    return;
  }
  if (!root.is_object()) {
    file.error = std::string("invalid JSON: expected an object, found ") + root.type_name();
    return;
  }
  file.parsed = true;
  const auto hooks = root.find("hooks");
  if (hooks == root.end() || hooks->is_null()) return;
  if (!hooks->is_object()) {
    file.error = "hooks must be an object keyed by lifecycle event";
    return;
  }
  // nlohmann's objects keep their keys sorted by bytes.
  for (const auto& [event, value] : hooks->items()) FlattenEventHooks(scope, locked, event, value, deps, entries);
}

}  // namespace

void to_json(json& out, const HookCommand& in) {
  out = json{{"type", in.type}, {"command", in.command}};
  if (in.timeout != 0) out["timeout"] = in.timeout;
  out["runs_shell"] = in.runs_shell;
}

void to_json(json& out, const HookEntry& in) {
  out = json{{"event", in.event},   {"matcher", in.matcher},   {"scope", in.scope},
             {"locked", in.locked}, {"commands", in.commands}, {"status", in.status}};
  if (!in.issue.empty()) out["issue"] = in.issue;
}

void to_json(json& out, const HookScopeFile& in) {
  out = json{{"scope", in.scope},   {"path", in.path},           {"exists", in.exists},
             {"parsed", in.parsed}, {"hook_count", in.hook_count}, {"error", in.error}};
}

void to_json(json& out, const HookListResponse& in) {
  out = json{{"events", in.events}, {"entries", in.entries}, {"files", in.files}, {"truncated", in.truncated}};
}

ScopePaths ResolveScopePaths(const std::filesystem::path& dir) {
  return {.user = dir / "settings.json", .project = dir / "settings.local.json"};
}

Result<std::string> ReadFile(const std::filesystem::path& path, std::int64_t limit) {
  return boundedread::ReadBoundedFile(path, limit, path.filename().string());
}

std::string RedactCommand(std::string_view text, int limit) { return redact::RedactDisplayField(text, limit); }

HookListResponse HooksService::ListHooks() const {
  HookListResponse out;
  std::set<std::string> events;
  struct Scope {
    std::string name;
    const std::filesystem::path& path;
    bool locked;
  };
  const Scope scopes[] = {{"managed", deps_.ManagedPath, true},
                          {"project", deps_.ProjectPath, false},
                          {"user", deps_.UserPath, false}};
  for (const Scope& scope : scopes) {
    HookScopeFile file;
    std::vector<HookEntry> entries;
    ReadScopeHooks(scope.name, scope.path, scope.locked, deps_, file, entries);
    file.hook_count = static_cast<std::int64_t>(entries.size());
    out.files.push_back(std::move(file));
    for (HookEntry& entry : entries) {
      if (out.entries.size() >= kMaxEntries) {
        out.truncated = true;
        break;
      }
      events.insert(entry.event);
      out.entries.push_back(std::move(entry));
    }
  }
  out.events.assign(events.begin(), events.end());
  return out;
}

HookListResponse HooksAPI::ListHooks() {
  if (!svc_) return {};
  return svc_->ListHooks();
}

shell::bindings::TypeDescription<HooksAPI> HooksAPI::Describe() {
  using shell::bindings::Method;
  return {"HooksAPI", {Method<&HooksAPI::ListHooks>("ListHooks")}};
}

std::shared_ptr<HooksAPI> NewHooksAPI(const std::filesystem::path& agent_home, std::filesystem::path managed_path,
                                      std::function<Result<ManagedRead>(const std::filesystem::path&, std::int64_t)>
                                          read_managed) {
  const ScopePaths paths = ResolveScopePaths(agent_home);
  return std::make_shared<HooksAPI>(std::make_shared<const HooksService>(Deps{.UserPath = paths.user,
                                                                              .ProjectPath = paths.project,
                                                                              .ManagedPath = std::move(managed_path),
                                                                              .ReadFile = ReadFile,
                                                                              .ReadManaged = std::move(read_managed),
                                                                              .Redact = RedactCommand}));
}

}  // namespace zolt::sidecar::hooks
