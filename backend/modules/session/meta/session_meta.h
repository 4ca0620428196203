#pragma once
// The desktop's own record of a session (pins, marks, names, icons, surfaces,
// git status and pull request) and the store that keeps every record in memory
// and writes them to one JSON document.
//
// Changes that need not be durable at once are coalesced: the first change of
// a burst starts a one-shot timer, later ones do not push it back, and the
// whole burst is written once when it fires. Write-through changes become
// visible only once they are on disk. After Flush (shutdown) every change is
// written through.
//
// Thread-safety: every store operation may be called from any thread. Mutation
// functions run under the store's row lock and must not call back into it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "backend/contract/errors/result.h"

namespace zolt::sessionmeta {

// Limits of the document at load.
inline constexpr std::int64_t kMaxFileBytes = 8 * 1024 * 1024;
inline constexpr std::int64_t kMaxEntries = 20'000;

struct SessionPullRequest {
  std::string repository{};
  std::int64_t number = 0;
  std::string url{};
  std::string branch{};
  std::string lifecycle{};
  std::string ci_bucket{};
  std::int64_t ci_checks_total = 0;
  std::int64_t ci_checks_failing = 0;
  std::string merge_queue_state{};
  std::int64_t merge_queue_position = 0;
  std::string sync_state{};
  bool manual = false;
  std::int64_t bound_at = 0;
  std::int64_t synced_at = 0;

  bool operator==(const SessionPullRequest&) const = default;
};

struct SessionGitStatus {
  std::string system_branch = {};
  std::string system_ci = {};
  std::optional<std::string> branch_override = {};
  std::optional<std::string> ci_override = {};

  bool operator==(const SessionGitStatus&) const = default;
};

// Times are Unix milliseconds, 0 meaning unset.
struct SessionMeta {
  std::string purpose;
  std::int64_t pinned_at = 0;
  std::int64_t archived_at = 0;
  std::int64_t unread_at = 0;
  std::int64_t interrupted_at = 0;
  std::int64_t pinned_rank = 0;
  std::int64_t memory_shared_off_at = 0;
  std::optional<std::string> custom_name;
  std::optional<std::string> icon;
  std::optional<std::string> surface;
  std::optional<SessionPullRequest> pull_request;
  std::optional<SessionGitStatus> git_status;
  std::optional<std::string> transcript_view;
  std::int64_t completed_at = 0;
  std::int64_t hidden_at = 0;

  bool operator==(const SessionMeta&) const = default;
};

// The row as the page reads it: the keys of the document, zero fields left
// out.
void to_json(nlohmann::json& out, const SessionMeta& row);

// Whether the row holds nothing worth storing.
bool RowEmpty(const SessionMeta& row);

// Session id to row, in ascending byte order of the ids.
using MetaRows = std::map<std::string, SessionMeta>;

// The document: version 1 and the rows, indented by two spaces, no trailing
// newline, zero fields left out.
Result<std::string> EncodeDocument(const MetaRows& rows);
// The rows of a document; unknown keys are ignored and the version is not
// checked. Fails on malformed JSON, wrong field types and more than
// kMaxEntries rows.
Result<MetaRows> DecodeDocument(std::string_view data);

// Changes the live rows; answers whether it changed anything.
using MutateFunc = std::function<Result<bool>(MetaRows& rows)>;

class SessionMetaStore {
 public:
  virtual ~SessionMetaStore() = default;
  // Removes every row, on disk too.
  virtual Result<void> Clear() = 0;
  // A copy of every row.
  virtual MetaRows Entries() const = 0;
  // The shutdown write: writes the document and writes through from now on.
  virtual Result<void> Flush() = 0;
  // `fn` works on a copy that replaces the rows only once it is written.
  virtual Result<void> MutateAll(const MutateFunc& fn) = 0;
  // `fn` may change or delete the row of `id` only; debounced unless
  // `write_now`.
  virtual Result<void> MutateRow(const std::string& id, bool write_now, const MutateFunc& fn) = 0;
  // A copy of the rows of `ids` that exist.
  virtual MetaRows Rows(std::span<const std::string> ids) const = 0;
};

// The pending one-shot timer of a debounced write.
class FlushTimer {
 public:
  virtual ~FlushTimer() = default;
  // Keeps the callback from running if it has not started.
  virtual void Stop() = 0;
};

// Starts a one-shot timer that runs `callback` on a task of its own after
// `delay`.
using TimerFactory =
    std::function<std::unique_ptr<FlushTimer>(std::chrono::milliseconds delay, std::function<void()> callback)>;
// Writes the whole document to `path`.
using FileWriter = std::function<Result<void>(const std::filesystem::path& path, std::string_view data)>;

struct StoreOptions {
  // Empty: a timer on a task of its own.
  TimerFactory timer = {};
  // Empty: an atomic write over the fixed temporary name, mode 0644, no sync.
  FileWriter writer = {};
};

// Loads the document at `path` (a file that cannot be taken in is set aside or
// kept; the store always starts) and returns the store. A `debounce` of 0 or
// less writes every change at once.
std::shared_ptr<SessionMetaStore> NewSessionMetaStore(const std::filesystem::path& path,
                                                      std::chrono::milliseconds debounce, StoreOptions options = {});

}  // namespace zolt::sessionmeta
