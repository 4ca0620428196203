#pragma once
// The locks that keep one operation per key, one owner per journal and one
// writer per journal at a time, within this process and across processes.
//
//   journal path mutex  process-wide, per cleaned journal path; orders this
//                       process's writers before they contend for the file
//   journal lock        <journal>.lock: one append or one read-and-repair;
//                       waits at most 2 s
//   owner lock          <journal>.owner.lock: the life of a running operation;
//                       waits as long as the caller's context allows
//   key lock            <root>/operation-owners/<key hash>.lock: the life of a
//                       running operation; one live operation per key; a short
//                       try (25 ms after the first refusal)
//
// Lock order: the owner lock, the path mutex, then the journal lock; release
// in reverse. All file locks are open-file-description locks of filelock: they
// poll (every 5 ms) rather than block in the kernel, conflict between two
// handles of one process as between processes, and end when their holder dies.
// Lock files are created owner-only (0600). A journal's two lock files are
// removed with the journal, by a holder of both (RemoveOperationJournalLockFiles);
// so every acquisition below returns only a lock on the file its path names at
// that moment, and takes the lock again when the file it waited on was removed
// meanwhile. Key lock files are never removed. Every path given here must be
// absolute (filelock refuses others with "filelock path must be absolute").
// A held lock is released with filelock::Lock::Close (idempotent) or its
// destructor.
//
// Thread-safety: every function may be called from any thread.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/filelock/filelock.h"

namespace zolt::cliinstall::oplocks {

// "operation journal has a live owner": a short try found the lock still held
// 25 ms after its first refusal.
extern const Error ErrOperationJournalLiveOwner;

// The process-wide mutex of one journal path (cleaned lexically first, so
// spellings of one path share it). Entries live as long as the process; the
// reference stays valid. Take it before the journal lock, release it after.
std::mutex& OperationJournalLock(const std::filesystem::path& journal_path);

// Exclusive lock on "<cleaned journal path>.lock", waiting at most 2 s. Errors:
// filelock's, e.g. "acquire filelock <path>: context deadline exceeded" when the
// time runs out (ctx::ErrDeadlineExceeded stays matchable). Blocks.
Result<filelock::Lock> AcquireOperationJournalFileLock(const std::filesystem::path& journal_path);

// Exclusive lock on "<cleaned journal path>.owner.lock", waiting until
// `context` ends. Errors: filelock's, with the context's error when it ends
// first. Blocks.
Result<filelock::Lock> AcquireOperationOwnerLock(const ctx::Context& context,
                                                 const std::filesystem::path& journal_path);

// The owner lock of a journal whose operation has finished, for removing the
// journal: the same lock, waiting at most as long as for the journal lock (2 s),
// since only a recovery walk reading the journal or another remover holds it
// then, and only for a moment. Errors: as AcquireOperationJournalFileLock.
// Blocks.
Result<filelock::Lock> AcquireFinishedJournalOwnerLock(const std::filesystem::path& journal_path);

// Exclusive lock on `lock_path` without waiting on a live holder: tries at
// once, and after the first refusal (filelock::ErrHeld) keeps trying every
// 5 ms for 25 ms, then fails with ErrOperationJournalLiveOwner. Any other
// failure of filelock is returned at once; the context's error when `context`
// ends while waiting. Blocks at most about 25 ms.
Result<filelock::Lock> TryOperationLock(const ctx::Context& context,
                                        const std::filesystem::path& lock_path);

// Removes "<cleaned journal path>.lock" and "<cleaned journal path>.owner.lock"
// of a journal that is gone. The caller holds both locks, so no one else works
// on that journal; ids are never reused, so no one will again. A file already
// missing is no error. Errors: the removal's, joined.
Result<void> RemoveOperationJournalLockFiles(const std::filesystem::path& journal_path);

// True when `key_hash` has the form of a key hash: 64 lower-case hex digits.
bool ValidKeyHash(std::string_view key_hash);

// The key lock of `key_hash` under coordinator root `root`:
// TryOperationLock on "<root>/operation-owners/<key hash>.lock". Creates the
// root (0700, parents too, then flushes the root's parent) and
// operation-owners (0700, then flushes the root) when missing. Errors:
// "invalid operation key hash" (not ValidKeyHash; nothing touched);
// "operation owner root is not a directory" (a file or a symbolic link at
// `root`), the examination and creation errors, TryOperationLock's.
Result<filelock::Lock> AcquireOperationKeyLock(const ctx::Context& context,
                                               const std::filesystem::path& root,
                                               std::string_view key_hash);

// The waits above, shortened by tests through LockWaitsForTest.
struct LockWaits {
  std::chrono::nanoseconds journal_lock = std::chrono::seconds(2);
  std::chrono::nanoseconds live_owner = std::chrono::milliseconds(25);
};

// Replaces the waits for the life of the object (process-wide; restores the
// previous ones on destruction). Tests only; one at a time.
class LockWaitsForTest {
 public:
  explicit LockWaitsForTest(LockWaits waits);
  ~LockWaitsForTest();
  LockWaitsForTest(const LockWaitsForTest&) = delete;
  LockWaitsForTest& operator=(const LockWaitsForTest&) = delete;

 private:
  LockWaits saved_;
};

}  // namespace zolt::cliinstall::oplocks
