#pragma once
// Locked transactions on JSON settings files that several processes share
// (settings.json with the engine, a project's settings.local.json, ...).
//
// A transaction holds the cross-process lock on the settings file itself,
// reads the content through the locked descriptor within a byte limit,
// repairs what an interrupted earlier write left behind, lets the caller
// compute the new content, checks it is a JSON object within the limit, writes
// it first to a journal ("<path>.rewrite", atomic, flushed, owner-only), then
// rewrites the settings file in place through the same descriptor, flushes it
// and drops the journal. The settings file is never replaced by another file
// (only Remove deletes it), so its identity and owner-only mode stay. Each
// transaction also removes the journal's temporary files
// ("<path>.rewrite.tmp.<16 hex digits>") that writers killed midway left.
//
// The path must keep naming the locked file: a path that turned into a link or
// was replaced is refused with a "STALE_OWNER_COMMIT: ..." error and nothing
// more is written. A transaction that finds the file locked waits about 180 ms
// and then fails with "acquire filelock <path>: context deadline exceeded",
// which matches both ctx::ErrDeadlineExceeded and filelock::ErrHeld; callers
// retry or report. Callbacks run on the caller's thread while the lock is held
// and must not start another transaction on the same path.
//
// Every function blocks on disk I/O and the lock; any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"
#include "backend/primitives/atomicfile/atomicfile.h"

namespace zolt::settingslock {

// "settings.json is not a valid JSON object; refusing to overwrite it": the
// file holds something that is neither an object nor repairable to one.
extern const Error ErrSettingsNotObject;

// Receives the current content (nullopt when the file did not exist before
// the transaction) and returns the new content, nullopt to leave the file as
// it is, or an error that ends the transaction with nothing written.
using MutateFunc =
    std::function<Result<std::optional<std::string>>(const std::optional<std::string>& current)>;
// The step that writes (or, with no change, drops the stale journal).
using Action = std::function<Result<void>()>;
// Must run `action`, typically under an ownership check of its own, and return
// its error or the commit's own.
using CommitFunc = std::function<Result<void>(const Action& action)>;
// Receives the raw content; returns new content, nullopt for no change, or an
// error.
using EditFunc = std::function<Result<std::optional<std::string>>(const std::string& current)>;
// Receives the current content (repaired when it could be) and returns its
// replacement, which must be a JSON object.
using ResetFunc = std::function<Result<std::string>(const std::string& current)>;

// Read-modify-write. Creates the parent directory (0700) and the file when
// missing. The content handed to `mutate` is repaired first: an empty or
// broken file is restored from a journal holding an object, or else cut back
// to its first complete object; a file that cannot be repaired fails with
// ErrSettingsNotObject and is left unchanged. A repaired body is written back
// even when `mutate` makes no change. Errors: "invalid settings transaction"
// (limit not positive, callback missing), "settings.json exceeds <limit>
// bytes" (read or new content), "settings transaction produced an invalid
// root", ErrSettingsNotObject, the lock's and the stale-owner errors, the
// callbacks' errors unchanged, and atomicfile::PublishedError when the file was
// already altered (its new content is then durable in the file or journal).
[[nodiscard]] Result<void> RewriteOwned(const std::filesystem::path& path, std::int64_t limit,
                                        const MutateFunc& mutate, const CommitFunc& commit);

// RewriteOwned with a commit that runs the action directly.
[[nodiscard]] Result<void> Rewrite(const std::filesystem::path& path, std::int64_t limit, const MutateFunc& mutate);

// Raw edit of an existing file: no repair, no object check; empty content is
// written as an empty file. Errors: "invalid settings edit", the lstat error
// of a missing file, "STALE_OWNER_COMMIT: settings editor target changed"
// (the file was replaced between the start and the lock), "settings.json
// exceeds <limit> bytes" (read), "edited settings exceed <limit> bytes", and
// the errors of RewriteOwned's publication.
[[nodiscard]] Result<void> Edit(const std::filesystem::path& path, std::int64_t limit, const EditFunc& edit);

struct [[nodiscard]] ResetResult {
  // The previous content was saved to "<path>.bak" (also when only its flush
  // failed). False on every early failure.
  bool backed_up = false;
  std::optional<Error> err;
};

// Replaces the content with reset(current). The previous bytes, exactly and
// whole (not limited), go first to "<path>.bak" (atomic, flushed, owner-only,
// moved into place by `rename`, empty: the default rename) unless the file was
// missing and empty. A replacement equal to the content writes nothing.
// Errors: "invalid settings reset", "reset settings exceed <limit> bytes",
// "settings reset produced an invalid root", the backup's errors, and those of
// RewriteOwned's publication.
ResetResult Reset(const std::filesystem::path& path, std::int64_t limit, const ResetFunc& reset,
                  const atomicfile::RenameFunc& rename = {});

// Deletes the settings file under the lock, after emptying it to "{}\n" so a
// process that still holds it open sees an empty object. A missing parent
// directory is success with nothing created. Error "STALE_OWNER_COMMIT:
// factory reset target changed" when the path names another file by the time
// of the deletion (nothing is deleted then).
[[nodiscard]] Result<void> Remove(const std::filesystem::path& path);

// Reads a settings file for a reader that takes no part in a transaction: a
// shared lock on the byte the transactions lock (waiting about 180 ms, like
// they do), so the content is never caught halfway through an in-place
// rewrite. An empty or broken file left by an interrupted writer reads as the
// content the next transaction will restore (the journal's object, or the
// file's first complete object); a file that cannot be repaired is returned as
// it is, for the caller's parser to refuse. Does not create a missing file. Errors: the lstat error (ErrNotExist for
// a missing file), "settings path is a symlink", the refusal of a path that is
// not a regular file (ErrNotDataFile), boundedread::TooLargeError with `label` over
// `limit`, and the lock's errors (ErrHeld inside when a writer kept the lock).
[[nodiscard]] Result<std::string> ReadLocked(const std::filesystem::path& path, std::int64_t limit,
                                             std::string_view label);

// Test seam, process-wide while the object lives; not for concurrent tests:
// `hook` runs inside every publication right after the settings file was
// emptied and before the new content is written (the journal holds it then),
// so a test can stop a writer at its most fragile point.
class TruncatedHookForTest {
 public:
  explicit TruncatedHookForTest(std::function<void()> hook);
  ~TruncatedHookForTest();
  TruncatedHookForTest(const TruncatedHookForTest&) = delete;
  TruncatedHookForTest& operator=(const TruncatedHookForTest&) = delete;

 private:
  std::function<void()> hook_;
};

}  // namespace zolt::settingslock
