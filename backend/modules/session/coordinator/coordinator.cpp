#include "backend/modules/session/coordinator/coordinator.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/timetext/timetext.h"
#include "shell/bindings/describe.h"

namespace zolt::session::coordinator {

namespace fs = std::filesystem;

namespace {

std::string Clean(const fs::path& path) {
  std::string out = path.lexically_normal().string();
  // A directory's trailing separator names the same path as without it.
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? std::string(".") : out;
}

std::string StartedAtText(clock::WallTime at) {
  const auto time = std::chrono::time_point_cast<std::chrono::nanoseconds>(at);
  return timetext::FormatRFC3339(time, timetext::Precision::kTrimmed, timetext::LocalOffset(time));
}

}  // namespace

const std::vector<std::string>& DefaultMagnetSuffixes() {
  static const std::vector<std::string> kSuffixes = {
      "package.json",
      "package-lock.json",
      "yarn.lock",
      "pnpm-lock.yaml",
      "go.mod",
      "go.sum",
      "Cargo.toml",
      "Cargo.lock",
      "requirements.txt",
      "pyproject.toml",
      "pavix.json",
      "vite.config.ts",
      "vite.config.js",
      "tsconfig.json",
      "frontend/src/lib/i18n.ts",
      "frontend/src/lib/protocol.ts",
      "frontend/src/lib/pavix.ts",
      "frontend/src/lib/useChat.ts",
      "frontend/src/components/layout/Sidebar.tsx",
      "frontend/src/App.tsx",
      "app.go",
  };
  return kSuffixes;
}

std::string NormalizePath(std::string_view path) {
  const std::string_view trimmed = ascii::TrimSpace(path);
  if (trimmed.empty()) return {};
  const fs::path given{std::string(trimmed)};
  std::error_code ec;
  const fs::path absolute = fs::absolute(given, ec);
  return Clean(ec ? given : absolute);
}

bool IsMagnetPath(const std::vector<std::string>& suffixes, std::string_view path) {
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  const std::string_view view = slashed;
  for (const std::string& suffix : suffixes) {
    if (view == suffix) return true;
    if (view.size() > suffix.size() && view.ends_with(suffix) && view[view.size() - suffix.size() - 1] == '/') {
      return true;
    }
  }
  return false;
}

void to_json(nlohmann::json& out, const SessionInfo& info) {
  out = nlohmann::json{{"session_key", info.session_key}, {"title", info.title}, {"started_at", info.started_at}};
  if (!info.current_tool.empty()) out["current_tool"] = info.current_tool;
  if (!info.paths_held.empty()) out["paths_held"] = info.paths_held;
}

void to_json(nlohmann::json& out, const ConflictReport& report) {
  out = nlohmann::json{
      {"path", report.path}, {"holder_session", report.holder_session}, {"holder_title", report.holder_title}};
  if (!report.holder_tool.empty()) out["holder_tool"] = report.holder_tool;
}

void to_json(nlohmann::json& out, const ClaimResult& result) {
  out = nlohmann::json{{"accepted", nlohmann::json::array()},
                       {"conflicts", nlohmann::json::array()},
                       {"magnets", nlohmann::json::array()}};
  for (const auto& path : result.accepted) out["accepted"].push_back(path);
  for (const auto& conflict : result.conflicts) out["conflicts"].push_back(conflict);
  for (const auto& path : result.magnets) out["magnets"].push_back(path);
}

SessionCoordinatorAPI::SessionCoordinatorAPI(const clock::Clock& clock)
    : clock_(clock), magnet_suffixes_(DefaultMagnetSuffixes()) {}

SessionCoordinatorAPI::SessionEntry& SessionCoordinatorAPI::EntryLocked(const std::string& key,
                                                                        const std::string& title) {
  auto it = sessions_.find(key);
  if (it == sessions_.end()) {
    it = sessions_.emplace(key, SessionEntry{.session_key = key, .title = title, .started_at = clock_.Now()}).first;
  }
  return it->second;
}

void SessionCoordinatorAPI::RegisterSession(const std::string& session_key, const std::string& title) {
  const std::string key(ascii::TrimSpace(session_key));
  if (key.empty()) return;
  const std::unique_lock lock(mu_);
  if (auto it = sessions_.find(key); it != sessions_.end()) {
    if (!title.empty()) it->second.title = title;
    return;
  }
  EntryLocked(key, title);
}

ClaimResult SessionCoordinatorAPI::Claim(std::string_view session_key, std::string_view tool_name,
                                         std::string_view tool_call_id, const std::vector<std::string>& paths,
                                         bool force) {
  const std::string key(ascii::TrimSpace(session_key));
  const std::string tool(ascii::TrimSpace(tool_name));
  const std::string call(ascii::TrimSpace(tool_call_id));
  ClaimResult result;
  if (key.empty() || paths.empty()) return result;

  const std::unique_lock lock(mu_);
  SessionEntry& entry = EntryLocked(key, "");
  if (force) entry.current_tool = tool;
  std::set<std::string, std::less<>> handled;
  for (const std::string& raw : paths) {
    std::string path = NormalizePath(raw);
    if (path.empty() || !handled.insert(path).second) continue;
    if (IsMagnetPath(magnet_suffixes_, path)) result.magnets.push_back(path);
    std::vector<std::string>& holders = holders_[path];
    if (!holders.empty() && holders.back() != key) {
      const SessionEntry& holder = sessions_.at(holders.back());
      result.conflicts.push_back(ConflictReport{
          .path = path, .holder_session = holder.session_key, .holder_title = holder.title,
          .holder_tool = holder.current_tool});
      if (!force) continue;
    }
    if (holders.empty() || holders.back() != key) holders.push_back(key);
    // A claim without a call id is kept under "" so that releasing the
    // session releases it; otherwise nothing would ever free the path.
    entry.active_paths[call].push_back(path);
    entry.current_tool = tool;
    result.accepted.push_back(std::move(path));
  }
  return result;
}

ClaimResult SessionCoordinatorAPI::ClaimPaths(const std::string& session_key, const std::string& tool_name,
                                              const std::string& tool_call_id,
                                              const std::vector<std::string>& paths) {
  return Claim(session_key, tool_name, tool_call_id, paths, /*force=*/true);
}

ClaimResult SessionCoordinatorAPI::TryClaimPaths(const std::string& session_key, const std::string& tool_name,
                                                 const std::string& tool_call_id,
                                                 const std::vector<std::string>& paths) {
  return Claim(session_key, tool_name, tool_call_id, paths, /*force=*/false);
}

void SessionCoordinatorAPI::ReleaseCallLocked(SessionEntry& entry, const std::string& call_id) {
  auto call = entry.active_paths.find(call_id);
  if (call == entry.active_paths.end()) return;
  for (const std::string& path : call->second) {
    auto holders = holders_.find(path);
    if (holders == holders_.end()) continue;
    auto& keys = holders->second;
    const bool still_claimed =
        std::any_of(entry.active_paths.begin(), entry.active_paths.end(), [&](const auto& other) {
          return other.first != call_id && std::find(other.second.begin(), other.second.end(), path) !=
                                               other.second.end();
        });
    if (still_claimed) {
      // Another call of this session still writes the path: it stays a
      // holder, and only a later turn of it as holder may be given back.
      if (std::count(keys.begin(), keys.end(), entry.session_key) > 1) {
        keys.erase(std::next(std::find(keys.rbegin(), keys.rend(), entry.session_key)).base());
      }
    } else {
      std::erase(keys, entry.session_key);
    }
    if (keys.empty()) holders_.erase(holders);
  }
  entry.active_paths.erase(call);
  if (entry.active_paths.empty()) entry.current_tool.clear();
}

void SessionCoordinatorAPI::ReleasePaths(const std::string& session_key, const std::string& tool_call_id) {
  const std::string key(ascii::TrimSpace(session_key));
  const std::string call(ascii::TrimSpace(tool_call_id));
  if (key.empty() || call.empty()) return;
  const std::unique_lock lock(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return;
  ReleaseCallLocked(it->second, call);
}

void SessionCoordinatorAPI::ReleaseSessionLocked(SessionEntry& entry) {
  while (!entry.active_paths.empty()) {
    const std::string call = entry.active_paths.begin()->first;
    ReleaseCallLocked(entry, call);
  }
  entry.current_tool.clear();
}

void SessionCoordinatorAPI::ReleaseSession(const std::string& session_key) {
  const std::string key(ascii::TrimSpace(session_key));
  if (key.empty()) return;
  const std::unique_lock lock(mu_);
  if (auto it = sessions_.find(key); it != sessions_.end()) ReleaseSessionLocked(it->second);
}

void SessionCoordinatorAPI::UnregisterSession(const std::string& session_key) {
  const std::string key(ascii::TrimSpace(session_key));
  if (key.empty()) return;
  const std::unique_lock lock(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return;
  ReleaseSessionLocked(it->second);
  sessions_.erase(it);
}

std::vector<SessionInfo> SessionCoordinatorAPI::ActiveSessions() {
  const std::shared_lock lock(mu_);
  std::vector<SessionInfo> out;
  out.reserve(sessions_.size());
  for (const auto& [key, entry] : sessions_) {
    SessionInfo info{.session_key = entry.session_key,
                     .title = entry.title,
                     .started_at = StartedAtText(entry.started_at),
                     .current_tool = entry.current_tool};
    for (const auto& [call, paths] : entry.active_paths) {
      info.paths_held.insert(info.paths_held.end(), paths.begin(), paths.end());
    }
    out.push_back(std::move(info));
  }
  return out;
}

bool SessionCoordinatorAPI::IsMagnet(const std::string& path) {
  const std::string normalized = NormalizePath(path);
  if (normalized.empty()) return false;
  const std::shared_lock lock(mu_);
  return IsMagnetPath(magnet_suffixes_, normalized);
}

shell::bindings::TypeDescription<SessionCoordinatorAPI> SessionCoordinatorAPI::Describe() {
  using shell::bindings::Method;
  using API = SessionCoordinatorAPI;
  return {"SessionCoordinatorAPI",
          {Method<&API::RegisterSession>("RegisterSession"), Method<&API::UnregisterSession>("UnregisterSession"),
           Method<&API::ClaimPaths>("ClaimPaths"), Method<&API::TryClaimPaths>("TryClaimPaths"),
           Method<&API::ReleasePaths>("ReleasePaths"), Method<&API::ReleaseSession>("ReleaseSession"),
           Method<&API::ActiveSessions>("ActiveSessions"), Method<&API::IsMagnet>("IsMagnet")}};
}

}  // namespace zolt::session::coordinator
