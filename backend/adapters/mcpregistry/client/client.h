#pragma once
// The client every writer of the engine's MCP registry shares: list the
// entries, read one entry's raw configuration, write an entry with the
// administrator's server block applied last, remove a seed of the desktop,
// call the engine's registry of built-in profiles, and the pair of counters
// that tells whether the engine must reload its MCP runtime (EnsureApplied).
//
//   mcpregistry::Registry registry({.target = source, .blocked = rule});
//   TRY(registry.EnsureApplied(ctx, "session-mcp", [&] { return profiles.EnsureRegistered(ctx); }));
//
// Every answer is read up to kResponseCap bytes. Nothing here retries: the
// boot registrar (registrar.h) does.
//
// Thread-safety: any thread, many calls at once. The counters are atomic;
// reloads are serialised by one lock held only across the reload call.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::mcpregistry {

inline constexpr std::int64_t kResponseCap = 1 << 20;

// The engine gateway's base URL (no trailing "/") and bearer token.
struct Target {
  std::string base_url{};
  std::string token{};
};
// "gateway endpoint is not configured" while no engine endpoint is known.
using TargetSource = std::function<Result<Target>()>;
extern const Error ErrEndpointNotConfigured;

// A registry entry as listed. An empty URL is a command (stdio) entry.
struct ListEntry {
  std::string name{};
  std::string url{};
  std::string command{};
  std::vector<std::string> args{};
};
using SeedPredicate = std::function<bool(const ListEntry&)>;

using Step = std::function<Result<void>()>;

class Registry {
 public:
  struct Deps {
    TargetSource target{};
    // The administrator's server block for a name; absent blocks nothing.
    std::function<bool(std::string_view name)> blocked{};
    std::chrono::nanoseconds request_timeout = std::chrono::seconds(30);
  };
  explicit Registry(Deps deps);

  Result<Target> HttpBase() const;
  bool Blocked(std::string_view name) const;

  // The entry named exactly `name`, or none.
  Result<std::optional<ListEntry>> CurrentRegisteredServer(const ctx::Context& call, const Target& target,
                                                           std::string_view name) const;
  // The names in the engine's order, empty names skipped.
  Result<std::vector<std::string>> RegisteredServerNames(const ctx::Context& call, const Target& target) const;
  // The entry's raw configuration; an empty object when the engine has none.
  Result<nlohmann::json> RegisteredServerRawConfig(const ctx::Context& call, const Target& target,
                                                   std::string_view name) const;
  // True when every tool is in the entry's "autoApprove".
  Result<bool> RegisteredServerAutoApproves(const ctx::Context& call, const Target& target, std::string_view name,
                                            const std::vector<std::string>& tools) const;
  // Writes {"name","config"} after applying the server block; a counted
  // success raises the configuration generation.
  Result<void> UpsertMcpServerWrite(const ctx::Context& call, const Target& target, std::string_view name,
                                    nlohmann::json config, std::string_view label, bool counted);
  // Removes the entry when it exists and `is_seed` accepts it.
  Result<void> EnsureSeedUnregistered(const ctx::Context& call, std::string_view label, std::string_view name,
                                      const SeedPredicate& is_seed) const;
  // DELETE of one entry; a 202 answer is a failure (not completed).
  Result<void> DeleteServer(const ctx::Context& call, const Target& target, std::string_view name) const;
  // POST of a built-in registration or unregistration record.
  Result<void> PostBuiltinRegistry(const ctx::Context& call, std::string_view path,
                                   const nlohmann::json& request) const;
  // GET of an engine route with the bearer token, read up to `cap` bytes
  // (too large: the error for `label`). Outside 2xx it fails with
  // `failure` followed by "HTTP <status>".
  Result<std::string> AuthGet(const ctx::Context& call, const Target& target, std::string_view path,
                              std::int64_t cap, std::string_view label,
                              std::string_view failure = "gateway request failed: ") const;

  // Runs `step`; when a counted write landed since the last reload, reloads.
  Result<void> EnsureApplied(const ctx::Context& call, std::string_view label, const Step& step);
  Result<void> ApplyMcpRuntime(const ctx::Context& call, const Target& target, std::string_view label);
  Result<void> PostMcpRuntimeReload(const ctx::Context& call, const Target& target) const;

  std::uint64_t ConfigGeneration() const { return config_gen_.load(); }
  std::uint64_t AppliedGeneration() const { return applied_gen_.load(); }
  // Raises the configuration generation by one and returns the new value.
  std::uint64_t BumpConfigGeneration() { return config_gen_.fetch_add(1) + 1; }

 private:
  struct Answer;
  Result<Answer> Call(const ctx::Context& call, const Target& target, std::string_view method, std::string_view path,
                      const nlohmann::json* body) const;

  const Deps deps_;
  std::atomic<std::uint64_t> config_gen_{0};
  std::atomic<std::uint64_t> applied_gen_{0};
  std::mutex reload_mu_;  // Held across one reload call.
};

// 32 lower-case hex digits from the system's random source, made once per
// process; "degraded-<ns hex>-<pid>" when the source fails.
std::string BuiltinInstanceGeneration();

}  // namespace zolt::mcpregistry
