#pragma once
// The page's object "SessionMetaAPI": reads and changes the desktop's own
// metadata of sessions. Every input is validated before any lock is taken;
// changes to a protected global-assistant session are refused with
// "assistant_history_read_only"; readers get rows with the assistant's
// projection applied (never stored). Pins, marks and names are debounced;
// surfaces, views, the purpose mark, forgetting and pin order are written at
// once.
//
// Thread-safety: any thread. The API lock is taken before the store's locks.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "backend/contract/clock/clock.h"
#include "backend/contract/errors/result.h"
#include "backend/modules/session/meta/session_meta.h"
#include "backend/primitives/ctx/context.h"
#include "shell/bindings/describe.h"

// The page's pull request: the document's keys, zero fields left out; a key
// the page leaves out reads as zero.
template <>
struct nlohmann::adl_serializer<zolt::sessionmeta::SessionPullRequest> {
  static void to_json(nlohmann::json& out, const zolt::sessionmeta::SessionPullRequest& pr);
  static void from_json(const nlohmann::json& in, zolt::sessionmeta::SessionPullRequest& pr);
};

namespace zolt::sessionmetaapi {

inline constexpr std::chrono::milliseconds kDebounce{250};

// Loads the global assistant's record: session id to its protected flag.
using AssistantLoader = std::function<Result<std::map<std::string, bool>>()>;

class SessionMetaAPI {
 public:
  struct Options {
    std::filesystem::path agent_home = {};  // The document lives in its "desktop" directory.
    const clock::Clock* clock = &clock::System();
    // Empty: no session is the global assistant's.
    AssistantLoader assistant = {};
    sessionmeta::StoreOptions store = {};
  };
  // Loads the document before it returns.
  explicit SessionMetaAPI(Options options);

  using Rows = std::map<std::string, sessionmeta::SessionMeta>;

  Result<Rows> All();
  // Whether `id` is a protected session of the global assistant, whose
  // history takes no changes and no messages.
  Result<bool> IsAssistantSession(const std::string& id);
  Result<Rows> GetMeta(const std::vector<std::string>& ids);
  Result<void> SetPinned(const std::string& id, bool pinned);
  Result<void> SetPinnedOrder(const std::vector<std::string>& ids);
  Result<void> SetArchived(const std::string& id, bool on);
  Result<void> SetUnread(const std::string& id, bool on);
  Result<void> SetInterrupted(const std::string& id, bool on);
  Result<void> SetCompleted(const std::string& id, bool on);
  Result<void> SetHidden(const std::string& id, bool on);
  Result<void> SetMemoryShared(const std::string& id, bool shared);
  Result<void> SetCustomName(const std::string& id, const std::string& name);
  Result<void> SetIcon(const std::string& id, const std::string& icon);
  Result<bool> ClaimSurface(const std::string& id, const std::string& surface);
  Result<void> SetSurface(const std::string& id, const std::string& surface);
  Result<std::int64_t> MigrateSurfaces(const std::map<std::string, std::string>& surfaces);
  Result<void> SetTranscriptView(const std::string& id, const std::string& view);
  Result<void> MarkGroupChatRun(const std::string& id);
  Result<std::int64_t> MarkAllRead();
  Result<void> Forget(const std::string& id);
  Result<void> ClearAll();
  Result<void> Flush();

  // The git status and pull request of a session. The system's reports pass
  // no assistant guard; the user's overrides, binding and unbinding do.
  Result<void> SetGitStatusSystem(const std::string& id, const std::string& branch, const std::string& ci);
  Result<void> SetGitStatusOverride(const std::string& id, const std::string& branch, const std::string& ci);
  Result<void> ClearGitStatusSystem(const std::string& id, bool clear_branch, bool clear_ci);
  // Written even when the merge changed nothing; answers the stored one.
  Result<sessionmeta::SessionPullRequest> SyncPullRequest(const std::string& id,
                                                          const sessionmeta::SessionPullRequest& pr);
  Result<sessionmeta::SessionPullRequest> BindPullRequest(const std::string& id,
                                                          const sessionmeta::SessionPullRequest& pr);
  Result<void> ClearPullRequest(const std::string& id);

  // SetCustomName that first asks the operation-scope fence `context` carries
  // and fails with "session title mirror owner changed" when its scope is no
  // longer current.
  Result<void> SetCustomNameContext(const ctx::Context& context, const std::string& id, const std::string& name);
  // The title mutation's mirror of a new title.
  Result<void> MirrorSessionTitle(const ctx::Context& context, const std::string& id, const std::string& title);
  // The assistant guard for a title mutation, under the API lock.
  Result<void> AdmitSessionTitleMutation(const std::string& id);

  static shell::bindings::TypeDescription<SessionMetaAPI> Describe();

 private:
  using Change = std::function<void(sessionmeta::SessionMeta& row)>;

  Result<void> SetRow(const std::string& id, bool write_now, const Change& change);
  // Debounced; `change` answers whether it changed the row, which is removed
  // when it became empty.
  Result<void> ChangeRowLocked(const std::string& id, const std::function<bool(sessionmeta::SessionMeta& row)>& change);
  Result<const std::map<std::string, bool>*> AssistantLoadLocked();
  Result<void> AssistantMutationLocked(const std::string& id);
  sessionmeta::SessionMeta ProjectionLocked(const std::string& id, sessionmeta::SessionMeta row);
  std::int64_t Now() const;

  const clock::Clock* clock_;
  AssistantLoader assistant_loader_;
  std::shared_ptr<sessionmeta::SessionMetaStore> store_;

  std::shared_mutex mu_;  // The API lock.
  std::optional<std::map<std::string, bool>> assistant_;
};

}  // namespace zolt::sessionmetaapi
