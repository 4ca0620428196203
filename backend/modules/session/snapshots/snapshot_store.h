#pragma once
// The page keeps a snapshot of each conversation's state, and a history of
// earlier ones, as pointers only: ids, references and small labels. The whole
// set is one document, session_state_snapshots.json in the agent home's
// desktop directory. Before a set is stored every snapshot is parsed and
// refused when it carries a body-like or secret-like key or a long text, so
// conversation bodies and secrets never land in this file.
//
//   auto store = FileSnapshotStore::Open(agent_home);
//   SessionStateSnapshotStoreDto set = store->Load();
//   set.sessions["s1"].latest = R"({"turn_id":"t9"})";
//   TRY(store->Replace(set));
//
// Errors carry the domain "[session_state_snapshot] ". A file written by a
// newer version, or one that cannot be read, is left in place and every
// Replace fails for the run; ClearAll is the one way to write again.
//
// Thread-safety: every operation from any thread; Replace and ClearAll hold
// the write lock across the write to disk.

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/adapters/fsio/state_file.h"
#include "backend/contract/errors/result.h"

namespace zolt::session::snapshots {

inline constexpr std::size_t kSnapshotFileLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kSnapshotTextLimit = 512;  // Characters of one text member.
inline constexpr std::string_view kSnapshotFileName = "session_state_snapshots.json";

// One conversation's snapshots. Each value is the raw JSON text the page gave
// and is kept as it is; an empty `latest` means none.
struct SessionSnapshotBucket {
  std::string latest{};
  std::vector<std::string> history{};

  bool operator==(const SessionSnapshotBucket&) const = default;
};

// The set as the page sees it.
struct SessionStateSnapshotStoreDto {
  bool enabled = true;
  std::map<std::string, SessionSnapshotBucket> sessions{};  // By source session id.
  std::map<std::string, std::string> conversation_index{};

  bool operator==(const SessionStateSnapshotStoreDto&) const = default;
};

void to_json(nlohmann::json& out, const SessionSnapshotBucket& bucket);
void to_json(nlohmann::json& out, const SessionStateSnapshotStoreDto& set);
void from_json(const nlohmann::json& in, SessionStateSnapshotStoreDto& set);

// Whether `key`, with "-" read as "_" and in lower case, is one of the keys a
// pointer-only snapshot must not carry (bodies, transcripts, secrets).
bool IsForbiddenSnapshotKey(std::string_view key);

// Parses `raw` and walks it: no forbidden key at any depth, no object member
// whose text value is longer than 512 characters. Errors: "invalid json:
// <cause>", "forbidden body key <key quoted>", "string field <key quoted>
// exceeds 512 runes".
Result<void> ValidatePointerOnlyJson(std::string_view raw);

// The whole set: a session id blank after trimming, or a snapshot that fails
// the pointer-only check, refuses it. "enabled" and the conversation index are
// not checked.
Result<void> ValidateSessionStateSnapshotStore(const SessionStateSnapshotStoreDto& set);

class SessionStateSnapshotStore {
 public:
  virtual ~SessionStateSnapshotStore() = default;
  // A copy of the stored set; never fails.
  virtual SessionStateSnapshotStoreDto Load() const = 0;
  // Validates `set`, then stores it in place of the current one. A refused or
  // failed set leaves the stored one as it was.
  virtual Result<void> Replace(const SessionStateSnapshotStoreDto& set) = 0;
  // Stores an empty set with `enabled` true.
  virtual Result<void> ClearAll() = 0;
};

// The set in memory only, for a program built without the file store.
class MemorySnapshotStore final : public SessionStateSnapshotStore {
 public:
  SessionStateSnapshotStoreDto Load() const override;
  Result<void> Replace(const SessionStateSnapshotStoreDto& set) override;
  Result<void> ClearAll() override;

 private:
  mutable std::shared_mutex mu_;
  SessionStateSnapshotStoreDto set_;  // Guarded by mu_.
};

class FileSnapshotStore final : public SessionStateSnapshotStore {
 public:
  // Loads <agent_home>/desktop/session_state_snapshots.json, logging a failed
  // load as a warning under the domain "session_state_snapshot". Never fails:
  // an oversized or undecodable file is quarantined and the store starts
  // empty; an unreadable or newer file stays and refuses writes.
  static std::unique_ptr<FileSnapshotStore> Open(const std::filesystem::path& agent_home);

  SessionStateSnapshotStoreDto Load() const override;
  Result<void> Replace(const SessionStateSnapshotStoreDto& set) override;
  Result<void> ClearAll() override;

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit FileSnapshotStore(std::filesystem::path path) : path_(std::move(path)) {}
  Result<void> PersistLocked();

  const std::filesystem::path path_;
  mutable std::shared_mutex mu_;
  fsio::StateFileGuard guard_;        // Guarded by mu_.
  SessionStateSnapshotStoreDto set_;  // Guarded by mu_.
};

}  // namespace zolt::session::snapshots
