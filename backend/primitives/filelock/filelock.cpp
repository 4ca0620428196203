#include "backend/primitives/filelock/filelock.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/primitives/secretfile/secretfile.h"
#include "backend/primitives/sys/file.h"
#include "backend/primitives/sys/path.h"

namespace zolt::filelock {

namespace fs = std::filesystem;

const Error ErrHeld = errors::New("filelock is held");

namespace {

// Between two attempts on a held lock. Polling rather than a blocking
// F_OFD_SETLKW keeps the wait cancellable and costs no thread.
constexpr std::chrono::milliseconds kRetryInterval{5};

// `first` joined with `second` when there is one.
Error JoinWith(Error first, const Result<void>& second) {
  if (second) return first;
  return errors::Join({std::move(first), second.error()});
}

fs::path Clean(const fs::path& path) { return fs::path(sys::CleanPath(path.string())); }

// One open-file-description lock call on the first byte of `fd`.
Result<void> SetByteLock(int fd, short type) {
  struct flock request = {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 1;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &request) == 0) return Ok();
    const int code = errno;
    if (code == EINTR) continue;
    if (type != F_UNLCK && (code == EAGAIN || code == EACCES)) return Fail(ErrHeld);
    return Fail(errors::Wrap(errors::Errno(code), "fcntl F_OFD_SETLK"));
  }
}

Result<void> TryByte(int fd, bool shared) { return SetByteLock(fd, shared ? F_RDLCK : F_WRLCK); }

// Closes a file that may already be closed.
Result<void> CloseFile(sys::File& file) { return file.valid() ? file.Close() : Ok(); }

// Unlocks the byte and closes the file, reporting both failures.
Result<void> ReleaseFile(sys::File& file) {
  if (!file.valid()) return Ok();
  std::vector<Error> failures;
  if (auto unlocked = SetByteLock(file.fd(), F_UNLCK); !unlocked) failures.push_back(unlocked.error());
  if (auto closed = file.Close(); !closed) failures.push_back(closed.error());
  if (failures.empty()) return Ok();
  return Fail(errors::Join(std::move(failures)));
}

struct LockTarget {
  fs::path directory;  // Canonical parent.
  fs::path path;       // Canonical parent joined with the name as given.
};

Result<LockTarget> CanonicalLockPath(const fs::path& path) {
  if (path.empty() || !path.is_absolute()) return Fail("filelock path must be absolute");
  const fs::path clean = Clean(path);
  const fs::path parent = clean.parent_path();
  if (parent == clean || clean.filename().empty()) return Fail("filelock path must name a file");
  auto directory = CanonicalDirectory(parent);
  if (!directory) return Fail(errors::Wrap(directory.error(), "canonicalize filelock parent"));
  LockTarget target;
  target.path = *directory / clean.filename();
  target.directory = std::move(*directory);
  return target;
}

// Opens (creating owner-only when missing) the lock file and makes its mode
// 0600 through the descriptor.
Result<sys::File> PrepareLockFile(const fs::path& path) {
  sys::File file = TRY(secretfile::OpenReadWrite(path));
  if (auto changed = file.Chmod(0600); !changed) return Fail(JoinWith(changed.error(), CloseFile(file)));
  return file;
}

Error WrapAcquire(const fs::path& path, const Error& cause) {
  return errors::Wrap(cause, "acquire filelock " + path.string());
}

}  // namespace

struct Lock::State {
  State(fs::path directory, sys::File file) : directory(std::move(directory)), file(std::move(file)) {}
  const fs::path directory;
  std::mutex mu;
  sys::File file;   // Guarded by mu.
  bool closed = false;  // Guarded by mu.
};

struct Contender::State {
  fs::path directory;
  fs::path path;
  sys::File file;
  bool done = false;
};

// Builds Locks and Contenders from their private state.
struct LockAccess {
  static Lock MakeLock(fs::path directory, sys::File file) {
    return Lock(std::make_unique<Lock::State>(std::move(directory), std::move(file)));
  }
  static Contender MakeContender(LockTarget target, sys::File file) {
    auto state = std::make_unique<Contender::State>();
    state->directory = std::move(target.directory);
    state->path = std::move(target.path);
    state->file = std::move(file);
    return Contender(std::move(state));
  }
};

namespace {

Result<Lock> AcquireLock(const ctx::Context& context, const fs::path& path, bool wait, bool shared) {
  if (!context.state()) return Fail("filelock acquire context is nil");
  if (auto ended = context.Err()) return Fail(*ended);
  LockTarget target = TRY(CanonicalLockPath(path));
  auto opened = PrepareLockFile(target.path);
  if (!opened) return Fail(WrapAcquire(target.path, opened.error()));
  sys::File file = std::move(*opened);
  for (;;) {
    auto attempt = TryByte(file.fd(), shared);
    if (attempt) {
      if (auto ended = context.Err()) {
        return Fail(WrapAcquire(target.path, JoinWith(*ended, ReleaseFile(file))));
      }
      return LockAccess::MakeLock(std::move(target.directory), std::move(file));
    }
    if (!attempt.error().SameAs(ErrHeld)) {
      return Fail(WrapAcquire(target.path, JoinWith(attempt.error(), CloseFile(file))));
    }
    if (!wait) {
      Error cause = context.Err().value_or(ErrHeld);
      return Fail(WrapAcquire(target.path, JoinWith(std::move(cause), CloseFile(file))));
    }
    if (context.WaitFor(kRetryInterval)) {
      Error cause = *context.Err();
      return Fail(WrapAcquire(target.path, JoinWith(std::move(cause), CloseFile(file))));
    }
  }
}

}  // namespace

Lock::Lock() = default;
Lock::Lock(std::unique_ptr<State> state) : state_(std::move(state)) {}
Lock::Lock(Lock&&) noexcept = default;

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    (void)Close();
    state_ = std::move(other.state_);
  }
  return *this;
}

Lock::~Lock() { (void)Close(); }

Result<void> Lock::Close() {
  if (!state_) return Ok();
  std::lock_guard guard(state_->mu);
  if (state_->closed) return Ok();
  state_->closed = true;
  return ReleaseFile(state_->file);
}

Result<void> Lock::WithFile(const std::function<Result<void>(sys::File& file)>& fn) {
  if (!state_ || !fn) return Fail("filelock owner or callback is nil");
  std::lock_guard guard(state_->mu);
  if (state_->closed || !state_->file.valid()) return Fail("filelock owner is closed");
  return fn(state_->file);
}

fs::path Lock::Directory() const { return state_ ? state_->directory : fs::path(); }

Result<Lock> Acquire(const ctx::Context& context, const fs::path& path) {
  return AcquireLock(context, path, /*wait=*/true, /*shared=*/false);
}

Result<Lock> TryAcquire(const ctx::Context& context, const fs::path& path) {
  return AcquireLock(context, path, /*wait=*/false, /*shared=*/false);
}

Result<Lock> TryAcquireShared(const ctx::Context& context, const fs::path& path) {
  return AcquireLock(context, path, /*wait=*/false, /*shared=*/true);
}

Contender::Contender() = default;
Contender::Contender(std::unique_ptr<State> state) : state_(std::move(state)) {}
Contender::Contender(Contender&&) noexcept = default;

Contender& Contender::operator=(Contender&& other) noexcept {
  if (this != &other) {
    (void)Close();
    state_ = std::move(other.state_);
  }
  return *this;
}

Contender::~Contender() { (void)Close(); }

Result<Contender> OpenContender(const fs::path& path) {
  LockTarget target = TRY(CanonicalLockPath(path));
  auto opened = PrepareLockFile(target.path);
  if (!opened) return Fail(WrapAcquire(target.path, opened.error()));
  return LockAccess::MakeContender(std::move(target), std::move(*opened));
}

Result<Lock> Contender::Try() {
  if (!state_ || state_->done) return Fail("filelock contender is closed");
  if (auto attempt = TryByte(state_->file.fd(), /*shared=*/false); !attempt) {
    return Fail(WrapAcquire(state_->path, attempt.error()));
  }
  state_->done = true;
  return LockAccess::MakeLock(state_->directory, std::move(state_->file));
}

Result<Lock> Contender::Wait(const ctx::Context& context) {
  if (!context.state()) return Fail("filelock wait context is nil");
  for (;;) {
    auto attempt = Try();
    if (attempt || !errors::Is(attempt.error(), ErrHeld)) return attempt;
    if (context.WaitFor(kRetryInterval)) return Fail(WrapAcquire(state_->path, *context.Err()));
  }
}

Result<void> Contender::Close() {
  if (!state_ || state_->done) return Ok();
  state_->done = true;
  return CloseFile(state_->file);
}

fs::path Contender::Path() const { return state_ ? state_->path : fs::path(); }

Result<fs::path> CanonicalDirectory(const fs::path& path) {
  if (path.empty() || !path.is_absolute()) return Fail("canonical directory path must be absolute");
  const fs::path clean = Clean(path);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(clean.c_str(), nullptr), &std::free);
  if (!resolved) return Fail(errors::Errno(errno));
  fs::path canonical(resolved.get());
  const struct ::stat info = TRY(sys::Stat(canonical));
  if (!S_ISDIR(info.st_mode)) return Fail("canonical path is not a directory: " + path.string());
  return canonical;
}

}  // namespace zolt::filelock
