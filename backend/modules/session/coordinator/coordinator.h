#pragma once
// The live conversations of the page and the paths their running tools are
// about to write. Before a tool call writes, the page claims the call's paths;
// the answer says which paths the conversation now holds, which another live
// conversation holds already (so the page can warn), and which are magnet
// paths: project files that many tasks touch.
//
//   SessionCoordinatorAPI coordinator;
//   coordinator.RegisterSession("s1", "Refactor");
//   ClaimResult claim = coordinator.TryClaimPaths("s1", "edit", "call-1", {"src/x.ts"});
//   ...
//   coordinator.ReleasePaths("s1", "call-1");
//
// Nothing is persisted: the registry starts empty and lives as long as the
// process. No operation fails.
//
// Thread-safety: every operation from any number of threads at once; one
// claim of several paths is a single step that no other call sees half done.

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/contract/clock/clock.h"

namespace zolt::shell::bindings {
template <typename T>
struct TypeDescription;
}

namespace zolt::session::coordinator {

// The 21 default magnet entries, forward slashes, in the order they are tested.
const std::vector<std::string>& DefaultMagnetSuffixes();

// `path` trimmed, made absolute against the current directory and cleaned
// ("." and ".." resolved, repeated and trailing separators dropped). Letter
// case is kept. A blank path gives "". When the current directory cannot be
// read, the trimmed path is only cleaned.
std::string NormalizePath(std::string_view path);

// True when `path`, with backslashes read as forward slashes, equals one of
// `suffixes` or ends with "/" and one of them; byte-exact, case-sensitive.
bool IsMagnetPath(const std::vector<std::string>& suffixes, std::string_view path);

struct SessionInfo {
  std::string session_key{};
  std::string title{};
  std::string started_at{};    // RFC 3339, fractional seconds, local offset.
  std::string current_tool{};  // Left out of the JSON when empty.
  std::vector<std::string> paths_held{};  // Left out of the JSON when empty.
};

struct ConflictReport {
  std::string path{};
  std::string holder_session{};
  std::string holder_title{};
  std::string holder_tool{};  // Left out of the JSON when empty.
};

// All three lists are always present in the JSON.
struct ClaimResult {
  std::vector<std::string> accepted{};
  std::vector<ConflictReport> conflicts{};
  std::vector<std::string> magnets{};
};

void to_json(nlohmann::json& out, const SessionInfo& info);
void to_json(nlohmann::json& out, const ConflictReport& report);
void to_json(nlohmann::json& out, const ClaimResult& result);

class SessionCoordinatorAPI {
 public:
  // `clock` stamps registrations; it must outlive this object.
  explicit SessionCoordinatorAPI(const clock::Clock& clock = clock::System());

  // A blank key does nothing. A known key takes a non-empty title and keeps
  // its start time; a new key is registered now with no claims.
  void RegisterSession(const std::string& session_key, const std::string& title);
  // Releases every claim of the session and forgets it.
  void UnregisterSession(const std::string& session_key);
  // Claims every path, even those another session holds (reported as
  // conflicts); this session becomes their current holder.
  ClaimResult ClaimPaths(const std::string& session_key, const std::string& tool_name,
                         const std::string& tool_call_id, const std::vector<std::string>& paths);
  // Claims only paths no other session holds; the others are reported as
  // conflicts and left to their holder.
  ClaimResult TryClaimPaths(const std::string& session_key, const std::string& tool_name,
                            const std::string& tool_call_id, const std::vector<std::string>& paths);
  // Releases what the call claimed; a blank key or call id does nothing. A
  // path that another call of the session still claims stays held by it.
  void ReleasePaths(const std::string& session_key, const std::string& tool_call_id);
  // Releases every claim of the session, including those made without a call
  // id; the session stays registered.
  void ReleaseSession(const std::string& session_key);
  // One element per registered session, in no fixed order.
  std::vector<SessionInfo> ActiveSessions();
  bool IsMagnet(const std::string& path);

  // The page's object "SessionCoordinatorAPI".
  static shell::bindings::TypeDescription<SessionCoordinatorAPI> Describe();

 private:
  struct SessionEntry {
    std::string session_key{};
    std::string title{};
    clock::WallTime started_at{};
    std::string current_tool{};
    // Tool call id -> normalized paths in claim order. Claims made without a
    // call id live under "" so that releasing the session removes them too.
    std::map<std::string, std::vector<std::string>, std::less<>> active_paths{};
  };

  ClaimResult Claim(std::string_view session_key, std::string_view tool_name, std::string_view tool_call_id,
                    const std::vector<std::string>& paths, bool force);
  SessionEntry& EntryLocked(const std::string& key, const std::string& title);
  void ReleaseCallLocked(SessionEntry& entry, const std::string& call_id);
  void ReleaseSessionLocked(SessionEntry& entry);

  const clock::Clock& clock_;
  std::shared_mutex mu_;
  std::map<std::string, SessionEntry, std::less<>> sessions_;               // Guarded by mu_.
  std::map<std::string, std::vector<std::string>, std::less<>> holders_;    // Guarded by mu_; last is current.
  const std::vector<std::string> magnet_suffixes_;                          // A private copy.
};

}  // namespace zolt::session::coordinator
