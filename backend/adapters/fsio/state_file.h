#pragma once
// The guard around a store's versioned JSON state file. Each load decides what
// happens to a file that cannot be taken in:
//   - missing or blank: start fresh;
//   - too large or unparsable: move it aside to a quarantine name and start
//     fresh, so the next write does not destroy the evidence;
//   - unreadable for another reason, or written by a newer version of the
//     program: leave it in place, start fresh in memory only, and refuse every
//     write of it until an explicit reset or the next run.
//
// Quarantine names of a state file P, newest first: "P.corrupt", "P.corrupt.1",
// "P.corrupt.2"; the oldest is overwritten when a fourth is needed.
//
// A guard has no lock of its own: the store calls it under the lock that
// protects its in-memory state.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend/adapters/fsio/atomic_write.h"
#include "backend/contract/errors/result.h"

namespace zolt::fsio {

// "state file kept in place: not taken in, not quarantined, not written over
// this run". Every error that refuses writes wraps it.
extern const Error ErrStateFileKept;

// Parse functions return an error wrapping this when the file carries a
// version newer than the store understands; the guard then keeps the file
// rather than quarantining it. Text: "written by a newer version".
extern const Error ErrStateFileNewer;

// Logs a record: a message and alternating keys and values.
using LogFunc = std::function<void(std::string_view message, std::span<const std::string> key_values)>;
// Takes the file's bytes in and installs the state in the store; an error when
// they are not an acceptable state.
using ParseFunc = std::function<Result<void>(std::string_view data)>;

// The outcome of one load.
struct StateFileLoad {
  std::string path = {};
  std::string stage = {};            // "read" or "parse" when the load failed.
  std::optional<Error> err = {};     // The failure; empty when fresh or loaded.
  std::string quarantined_as = {};   // Where the file was moved or copied to.
  bool copied = false;               // Bytes copied because the move failed.
  std::optional<Error> kept = {};    // The error that now refuses writes.

  // One record for a failed load ("read failed" / "parse failed" with path,
  // err, disposition and quarantine or kept); nothing otherwise.
  void Log(const LogFunc& log) const;
};

struct StateFileGuardOptions {
  // Moves files into quarantine and shifts older ones; empty: ReplaceFile.
  atomicfile::RenameFunc rename = {};
  // Writes a quarantine copy; empty: AtomicWrite with mode 0600.
  std::function<Result<void>(const std::filesystem::path& path, std::string_view data)> write_copy = {};
};

// Thread-safety: none; see the file comment.
class StateFileGuard {
 public:
  explicit StateFileGuard(StateFileGuardOptions options = {}) : options_(std::move(options)) {}

  // Reads `path` within `limit` bytes and hands non-blank bytes to `parse`.
  // Never fails: every outcome is in the result, which the caller logs.
  StateFileLoad Load(const std::filesystem::path& path, std::int64_t limit, std::string_view label,
                     const ParseFunc& parse);
  // The error that refuses writes, if any.
  Result<void> Writable() const;
  // The refusing error when one is held, else fsio::AtomicWrite.
  Result<void> AtomicWrite(const std::filesystem::path& path, std::string_view data,
                           const AtomicWriteOptions& options = {});
  // Clears the refusal and runs `fn`; restores it when `fn` fails.
  Result<void> Reset(const std::function<Result<void>()>& fn);
  // Clears the refusal and removes the file (a missing file counts as removed);
  // restores it when the removal fails.
  Result<void> ResetByRemoving(const std::filesystem::path& path);
  // When refused, loads again (logging the outcome) and gives up with the new
  // refusal if there still is one; then runs `fn`.
  Result<void> ResetReloading(const std::filesystem::path& path, std::int64_t limit, std::string_view label,
                              const ParseFunc& parse, const LogFunc& log, const std::function<Result<void>()>& fn);
  // Preserves the full bytes of a file taken in only in part under the newest
  // quarantine name (not again when that already holds exactly these bytes).
  // Returns that name; on failure the guard refuses writes.
  Result<std::string> QuarantineCopy(const std::filesystem::path& path, std::string_view data);

 private:
  StateFileLoad Quarantine(const std::filesystem::path& path, const std::string* data, std::string stage,
                           Error cause);
  Result<std::string> MakeRoom(const std::string& path);
  Result<void> MoveFile(const std::filesystem::path& from, const std::filesystem::path& to) const;
  Result<void> WriteCopy(const std::filesystem::path& path, std::string_view data) const;

  StateFileGuardOptions options_;
  std::optional<Error> kept_;
};

// Whether `name` ends in the quarantine suffix of one of the first `slots`
// slots after a non-empty file name.
bool IsStateFileQuarantineName(std::string_view name, int slots);

// Runs `persist`, which changes `state` and writes it; when it fails before the
// new content was published (any error but a PublishedError), puts the state
// back as it was.
template <typename T, typename Clone, typename Persist>
Result<void> RestoreOnError(T& state, Clone&& clone, Persist&& persist) {
  T snapshot = clone(state);
  Result<void> result = persist();
  if (!result.has_value() && errors::As<PublishedError>(result.error()) == nullptr) state = std::move(snapshot);
  return result;
}

}  // namespace zolt::fsio
