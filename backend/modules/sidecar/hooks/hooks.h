#pragma once
// The read-only hooks listing for the page. Hook settings attach commands to
// lifecycle events under matchers, in three settings files (scopes): the
// administrator's managed settings, the agent home's `settings.local.json`
// and its `settings.json`. ListHooks reads all three itself, flattens every
// hook into one entry per event and matcher group, marks what is malformed
// instead of failing, redacts the commands and reports per file whether it
// exists and parsed. It never writes a file and never runs a hook.
//
//   std::shared_ptr<HooksAPI> api = NewHooksAPI(agent_home, "/etc/zolt/managed-settings.json", read_managed);
//   HookListResponse hooks = api->ListHooks();
//
// Thread-safety: no state and no lock; calls read independently.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/contract/errors/result.h"

namespace zolt::shell::bindings {
template <typename T>
struct TypeDescription;
}

namespace zolt::sidecar::hooks {

inline constexpr std::int64_t kScopeFileLimit = 256 * 1024;
inline constexpr std::size_t kMaxEntries = 500;
inline constexpr int kCommandDisplayLimit = 400;

struct HookCommand {
  std::string type{};
  std::string command{};  // Trimmed and redacted.
  std::int64_t timeout = 0;
  bool runs_shell = false;
};

struct HookEntry {
  std::string event{};
  std::string matcher{};
  std::string scope{};
  bool locked = false;
  std::vector<HookCommand> commands{};
  std::string status{};  // "active" or "invalid".
  std::string issue{};
};

struct HookScopeFile {
  std::string scope{};
  std::string path{};
  bool exists = false;
  bool parsed = false;
  std::int64_t hook_count = 0;
  std::string error{};
};

struct HookListResponse {
  std::vector<std::string> events{};
  std::vector<HookEntry> entries{};
  std::vector<HookScopeFile> files{};
  bool truncated = false;
};
void to_json(nlohmann::json& out, const HookCommand& in);
void to_json(nlohmann::json& out, const HookEntry& in);
void to_json(nlohmann::json& out, const HookScopeFile& in);
void to_json(nlohmann::json& out, const HookListResponse& in);

struct ManagedRead {
  std::string bytes{};
  std::filesystem::path resolved{};  // The file really read.
};

struct Deps {
  std::filesystem::path UserPath{};
  std::filesystem::path ProjectPath{};
  std::filesystem::path ManagedPath{};
  std::function<Result<std::string>(const std::filesystem::path& path, std::int64_t limit)> ReadFile{};
  std::function<Result<ManagedRead>(const std::filesystem::path& path, std::int64_t limit)> ReadManaged{};
  std::function<std::string(std::string_view text, int limit)> Redact{};
};

// The agent home's `settings.json` and `settings.local.json`.
struct ScopePaths {
  std::filesystem::path user;
  std::filesystem::path project;
};
ScopePaths ResolveScopePaths(const std::filesystem::path& dir);

// A bounded read of a data file, labelled with its base name.
Result<std::string> ReadFile(const std::filesystem::path& path, std::int64_t limit);
// A command shown to the page: secrets redacted, cut to `limit` bytes.
std::string RedactCommand(std::string_view text, int limit);

class HooksService {
 public:
  explicit HooksService(Deps deps) : deps_(std::move(deps)) {}
  HookListResponse ListHooks() const;

 private:
  Deps deps_;
};

class HooksAPI {
 public:
  explicit HooksAPI(std::shared_ptr<const HooksService> service) : svc_(std::move(service)) {}
  // Never fails; a missing service lists nothing.
  HookListResponse ListHooks();
  static shell::bindings::TypeDescription<HooksAPI> Describe();

 private:
  std::shared_ptr<const HooksService> svc_;
};

// The listing over `agent_home`'s two scope files and the managed file at
// `managed_path`, read through `read_managed` (the managed settings' own
// trust-checked read; empty: the managed scope reports its reader missing).
std::shared_ptr<HooksAPI> NewHooksAPI(const std::filesystem::path& agent_home, std::filesystem::path managed_path,
                                      std::function<Result<ManagedRead>(const std::filesystem::path&, std::int64_t)>
                                          read_managed);

}  // namespace zolt::sidecar::hooks
