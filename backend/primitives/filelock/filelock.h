#pragma once
// Locks that hold across processes: an open-file-description lock on the first
// byte of a lock file that the caller names, exclusive or shared, taken in one
// try or by waiting that a cancellation context bounds. The lock file's
// directory is made canonical (resolved through links); the file is created
// owner-only (0600) when missing, refused when it is a symbolic link, never
// written and never deleted.
//
// Each acquisition opens its own descriptor, so two acquisitions of one lock
// file conflict inside one process exactly as they do across processes. The
// lock ends with the descriptor: a holder that dies blocks nobody afterwards.

#include <filesystem>
#include <functional>
#include <memory>

#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/sys/file.h"

namespace zolt::filelock {

// "filelock is held": another holder has the lock. Every such outcome carries
// it (wrapped as "acquire filelock <path>: filelock is held"); match it with
// errors::Is.
extern const Error ErrHeld;

// A held lock. The holder closes it once; the destructor closes a lock that is
// still held and drops the error. A default-constructed or moved-from Lock is
// missing: Close does nothing, Directory is empty, WithFile refuses.
// Thread-safety: any thread; Close and WithFile are serialised by the lock's
// own guard. Moving is not synchronised with other calls.
class Lock {
 public:
  Lock();
  Lock(Lock&&) noexcept;
  Lock& operator=(Lock&&) noexcept;  // Closes the lock held before.
  ~Lock();

  // Unlocks the byte and closes the lock file; the errors of both are joined.
  // Later calls return success and do nothing.
  Result<void> Close();

  // Runs `fn` with the open lock file (borrowed) while holding the guard, so
  // it cannot overlap Close or another WithFile. Returns fn's result. Errors: "filelock owner or callback is nil" (missing lock or no fn),
  // "filelock owner is closed".
  Result<void> WithFile(const std::function<Result<void>(sys::File& file)>& fn);

  // The canonical directory that holds the lock file; callers place the data
  // the lock protects here. Empty for a missing lock.
  std::filesystem::path Directory() const;

 private:
  struct State;
  friend struct LockAccess;
  explicit Lock(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Exclusive lock, waiting (polling every 5 ms) while another holder has it,
// until `context` ends. Errors: "filelock acquire context is nil" for a context
// without state; the context's error, bare, when it had already ended (nothing
// is touched); the path errors below, bare; otherwise
// "acquire filelock <canonical path>: <cause>", where the cause is the
// context's error when it ends while waiting, or the system's error. Nothing
// stays open after a failure. Blocks; any thread.
Result<Lock> Acquire(const ctx::Context& context, const std::filesystem::path& path);

// Exclusive lock in one attempt; ErrHeld (wrapped as above) when held
// elsewhere. Errors otherwise as Acquire. Any thread.
Result<Lock> TryAcquire(const ctx::Context& context, const std::filesystem::path& path);

// Shared lock in one attempt: any number of shared holders, no exclusive one.
Result<Lock> TryAcquireShared(const ctx::Context& context, const std::filesystem::path& path);

// Path errors of the functions above and of OpenContender, returned bare:
// "filelock path must be absolute", "filelock path must name a file" (the root),
// "canonicalize filelock parent: <cause>" (parent missing or not a directory).

// A lock file opened for repeated attempts and not yet held. Used by one task
// at a time. The destructor closes the file unless it went to a Lock.
class Contender {
 public:
  Contender();
  Contender(Contender&&) noexcept;
  Contender& operator=(Contender&&) noexcept;
  ~Contender();

  // One exclusive attempt. On success the returned Lock owns the file and the
  // contender is done. Errors: "filelock contender is closed" (missing, done or
  // closed); "acquire filelock <path>: <cause>" with ErrHeld or the system's
  // error, the file staying open for the next attempt.
  Result<Lock> Try();

  // Repeats Try every 5 ms while it fails with ErrHeld. Any other outcome is
  // returned as Try gave it; when the context ends first,
  // "acquire filelock <path>: <context error>". Error "filelock wait context is
  // nil" for a context without state. Blocks.
  Result<Lock> Wait(const ctx::Context& context);

  // Closes the file of a contender that produced no Lock; no-op otherwise.
  Result<void> Close();

  // The canonical lock file path.
  std::filesystem::path Path() const;

 private:
  struct State;
  friend struct LockAccess;
  explicit Contender(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Makes `path` canonical and opens (creates, owner-only) the lock file without
// locking it. Errors: the path errors above; "acquire filelock <path>: <cause>"
// when the file cannot be opened.
Result<Contender> OpenContender(const std::filesystem::path& path);

// The canonical form of an existing directory: links resolved, "." and ".."
// removed. Errors: "canonical directory path must be absolute"; the system's
// error, bare, when the path cannot be resolved; "canonical path is not a
// directory: <path as given>".
Result<std::filesystem::path> CanonicalDirectory(const std::filesystem::path& path);

}  // namespace zolt::filelock
