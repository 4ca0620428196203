#include "backend/primitives/settingslock/settingslock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/boundedread/boundedread.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/datafile/datafile.h"
#include "backend/primitives/filelock/filelock.h"
#include "backend/primitives/fsretry/fsretry.h"
#include "backend/primitives/settingslock/settings_json.h"
#include "backend/primitives/sys/file.h"
#include "backend/primitives/sys/path.h"
#include "backend/primitives/sys/root.h"

namespace zolt::settingslock {

namespace fs = std::filesystem;
using internal::IsSettingsObject;

const Error ErrSettingsNotObject =
    errors::New("settings.json is not a valid JSON object; refusing to overwrite it");

namespace {

// Set by TruncatedHookForTest.
std::atomic<const std::function<void()>*> truncated_hook{nullptr};

// How long a transaction waits for a lock that another writer holds before it
// looks one last time and gives up.
constexpr std::chrono::milliseconds kLockWait{180};
// Between two attempts of a reader on a lock that a writer holds.
constexpr std::chrono::milliseconds kReaderRetry{5};
constexpr std::size_t kChunk = 64 * 1024;

fs::path JournalPath(const fs::path& path) { return fs::path(path.native() + ".rewrite"); }
fs::path BackupPath(const fs::path& path) { return fs::path(path.native() + ".bak"); }

bool SameFile(const struct ::stat& a, const struct ::stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

Error PublishedAt(const fs::path& path, const Error& cause) {
  return errors::Make<atomicfile::PublishedError>(path.native(), cause);
}

Result<void> SeekStart(sys::File& file) {
  if (::lseek(file.fd(), 0, SEEK_SET) < 0) return Fail(errors::PathErrno("seek", file.name(), errno));
  return Ok();
}

// Reads from the current position until the end or until `max` bytes arrived.
Result<std::string> ReadUpTo(sys::File& file, std::int64_t max) {
  std::string out;
  std::array<char, kChunk> buffer;
  while (static_cast<std::int64_t>(out.size()) < max) {
    const auto room = static_cast<std::size_t>(std::min<std::int64_t>(max - static_cast<std::int64_t>(out.size()),
                                                                       static_cast<std::int64_t>(buffer.size())));
    const std::size_t n = TRY(file.Read(std::span<char>(buffer.data(), room)));
    if (n == 0) break;
    out.append(buffer.data(), n);
  }
  return out;
}

Error ExceedsLimit(std::string_view what, std::int64_t limit) { return Error(fmt::format("{} {} bytes", what, limit)); }

// The whole content through the locked descriptor, within the limit.
Result<std::string> ReadSettingsHandle(sys::File& file, std::int64_t limit) {
  TRY(SeekStart(file));
  std::string content = TRY(ReadUpTo(file, limit + 1));
  if (static_cast<std::int64_t>(content.size()) > limit) return Fail(ExceedsLimit("settings.json exceeds", limit));
  return content;
}

// Passes only while `path` (not followed) names the locked file.
Result<void> OwnsSettingsPath(sys::File& file, const fs::path& path) {
  const struct ::stat at_path = TRY(sys::Lstat(path));
  const struct ::stat locked = TRY(file.Stat());
  if (S_ISLNK(at_path.st_mode) || !SameFile(at_path, locked)) {
    return Fail("STALE_OWNER_COMMIT: settings path no longer names the locked file");
  }
  return Ok();
}

// Removes the temporary files that journal writes killed midway left behind,
// each a full copy of the settings they were publishing. Runs only while the
// lock is held on the file the path names, and only journal writes, which hold
// that same lock, make such names: none of them belongs to a live writer. Only
// when the path is removed or replaced while transactions run (each then
// holding the lock on a different file) can one lose its temporary, and its
// journal write then fails before it altered anything. Temporaries of other
// writes beside the settings file (of the file itself, its backup, other
// files) carry other names and stay. Best effort: a leftover costs only disk.
void RemoveStaleJournalTemps(const fs::path& path) {
  auto dir = sys::Root::Open(path.parent_path());
  if (!dir) return;
  auto names = dir->ReadDir(".");
  if (!names) return;
  const std::string journal = JournalPath(path).filename().native();
  for (const std::string& name : *names) {
    if (atomicfile::IsPrivateTempName(journal, name)) (void)dir->Remove(name);
  }
}

// Removes the journal; a journal that is already gone counts as removed.
Result<void> RemoveJournal(const fs::path& path) {
  auto removed = sys::Remove(JournalPath(path));
  if (!removed && !errors::Is(removed.error(), errors::ErrNotExist)) return removed;
  return Ok();
}

Result<void> PublishSettings(sys::File& file, const fs::path& path, std::string_view content) {
  TRY(OwnsSettingsPath(file, path));
  TRY(atomicfile::AtomicWriteFunc(
      JournalPath(path), [content](sys::File& temp) { return temp.Write(content); },
      {.fsync = true, .private_file = true}));
  TRY(OwnsSettingsPath(file, path));
  TRY(file.Truncate(0));
  // The file is altered from here on; the journal holds the new content.
  if (const auto* hook = truncated_hook.load()) (*hook)();
  auto written = [&]() -> Result<void> {
    TRY(SeekStart(file));
    TRY(file.Write(content));
    return file.Sync();
  }();
  if (!written) return Fail(PublishedAt(path, written.error()));
  (void)RemoveJournal(path);
  return Ok();
}

// The journal's content when it is a usable object; nullopt when there is
// none or it is not one.
Result<std::optional<std::string>> ReadSettingsJournal(const fs::path& journal, std::int64_t limit) {
  auto seen = sys::Lstat(journal);
  if (!seen) {
    if (errors::Is(seen.error(), errors::ErrNotExist)) return std::nullopt;
    return Fail(seen.error());
  }
  if (S_ISLNK(seen->st_mode)) return Fail("settings journal is a symlink");
  // Only a regular file is a journal; opening a pipe here would block.
  if (!S_ISREG(seen->st_mode)) return std::nullopt;
  sys::File file = TRY(fsretry::Open(journal));
  const struct ::stat opened = TRY(file.Stat());
  if (!SameFile(*seen, opened)) return Fail("settings journal changed while opening");
  std::string content = TRY(ReadUpTo(file, limit + 1));
  if (static_cast<std::int64_t>(content.size()) > limit) return Fail("settings journal exceeds byte budget");
  if (!IsSettingsObject(content)) return std::nullopt;
  return content;
}

struct Recovered {
  std::optional<std::string> body;
  bool restored = false;
};

// What an interrupted earlier write left behind, repaired: see RewriteOwned.
Result<Recovered> RecoverSettingsBody(const fs::path& path, const std::optional<std::string>& body,
                                      std::int64_t limit) {
  std::optional<std::string> journal = TRY(ReadSettingsJournal(JournalPath(path), limit));
  const std::string_view trimmed = body ? ascii::TrimSpace(*body) : std::string_view();
  if (trimmed.empty()) {
    if (journal) return Recovered{std::move(journal), true};
    return Recovered{body, false};
  }
  if (IsSettingsObject(*body)) return Recovered{body, false};
  if (trimmed == "null" && !journal) return Recovered{body, false};
  if (journal) return Recovered{std::move(journal), true};
  if (auto repaired = internal::RepairFirstObject(*body)) return Recovered{std::move(repaired), true};
  return Fail(ErrSettingsNotObject);
}

// The outcome of a wait that ran out while a writer kept the lock: the wait's
// own error ("acquire filelock <path>: context deadline exceeded"), which also
// matches filelock::ErrHeld so callers can tell a busy file from a broken one.
struct HeldPastWaitNode final : ErrorNode {
  explicit HeldPastWaitNode(Error waited) : causes{{std::move(waited), filelock::ErrHeld}} {}
  std::array<Error, 2> causes;
  std::string Text() const override { return causes[0].Text(); }
  std::span<const Error> Unwrap() const override { return causes; }
};

// Opens the settings file as a lock contender and takes the lock, waiting a
// little for a writer that holds it.
Result<filelock::Lock> AcquireSettingsLock(const fs::path& path) {
  filelock::Contender contender;
  TRY(fsretry::RetrySharingOpen(path, [&]() -> Result<void> {
    contender = TRY(filelock::OpenContender(path));
    return Ok();
  }));
  auto lock = contender.Try();
  if (lock || !errors::Is(lock.error(), filelock::ErrHeld)) return lock;
  auto [waiting, cancel] = ctx::WithTimeout(ctx::Context::Background(), kLockWait);
  lock = contender.Wait(waiting);
  cancel();
  if (!lock && errors::Is(lock.error(), ctx::ErrDeadlineExceeded)) {
    auto last = contender.Try();
    if (!last && errors::Is(last.error(), filelock::ErrHeld)) {
      return Fail(errors::Make<HeldPastWaitNode>(lock.error()));
    }
    return last;
  }
  return lock;
}

// The body of a transaction: runs with the locked file; sets `published` once
// the file holds new content.
using FrameBody = std::function<Result<void>(sys::File& file, bool& published)>;

// `seen` is the caller's lstat of `path`, taken just before.
Result<void> WithLockedSettings(const fs::path& path, const Result<struct ::stat>& seen, const FrameBody& body) {
  if (seen && S_ISLNK(seen->st_mode)) return Fail("settings path is a symlink");
  if (!seen && !errors::Is(seen.error(), errors::ErrNotExist)) return Fail(seen.error());

  fsretry::Update probe;
  auto opened = probe.OpenExisting(path);
  if (opened) {
    auto checked = datafile::Only(std::move(*opened), path);
    if (!checked) return Fail(checked.error());
    (void)checked->Close();
  } else if (!errors::Is(opened.error(), errors::ErrNotExist)) {
    return Fail(opened.error());
  }

  filelock::Lock lock = TRY(AcquireSettingsLock(path));
  bool published = false;
  Result<void> result = lock.WithFile([&](sys::File& file) {
    if (OwnsSettingsPath(file, path)) RemoveStaleJournalTemps(path);
    return body(file, published);
  });
  auto closed = lock.Close();
  if (result && !closed) return Fail(published ? PublishedAt(path, closed.error()) : closed.error());
  return result;
}

// Creates the missing levels of the settings file's directory.
Result<void> MakeParent(const fs::path& path) { return sys::MkdirAll(path.parent_path(), 0700); }

Result<fs::path> Absolute(const fs::path& path) { return fs::path(TRY(sys::AbsPath(path.native()))); }

}  // namespace

Result<void> RewriteOwned(const fs::path& path, std::int64_t limit, const MutateFunc& mutate,
                          const CommitFunc& commit) {
  if (limit <= 0 || !mutate || !commit) return Fail("invalid settings transaction");
  const fs::path abs = TRY(Absolute(path));
  TRY(MakeParent(abs));
  auto before = sys::Lstat(abs);
  const bool missing = !before && errors::Is(before.error(), errors::ErrNotExist);

  return WithLockedSettings(abs, before, [&](sys::File& file, bool& published) -> Result<void> {
    TRY(OwnsSettingsPath(file, abs));
    std::optional<std::string> content = TRY(ReadSettingsHandle(file, limit));
    if (missing && content->empty()) content.reset();
    Recovered recovered = TRY(RecoverSettingsBody(abs, content, limit));
    std::optional<std::string> next = TRY(mutate(recovered.body));
    if (!next && !recovered.restored) return commit([&] { return RemoveJournal(abs); });
    if (!next) next = std::move(recovered.body);
    if (static_cast<std::int64_t>(next->size()) > limit) return Fail(ExceedsLimit("settings.json exceeds", limit));
    if (!IsSettingsObject(*next)) return Fail("settings transaction produced an invalid root");
    TRY(commit([&] { return PublishSettings(file, abs, *next); }));
    published = true;
    return Ok();
  });
}

Result<void> Rewrite(const fs::path& path, std::int64_t limit, const MutateFunc& mutate) {
  return RewriteOwned(path, limit, mutate, [](const Action& action) { return action(); });
}

Result<void> Edit(const fs::path& path, std::int64_t limit, const EditFunc& edit) {
  if (limit <= 0 || !edit) return Fail("invalid settings edit");
  const fs::path abs = TRY(Absolute(path));
  const auto seen = sys::Lstat(abs);
  if (!seen) return Fail(seen.error());
  const struct ::stat target = *seen;

  return WithLockedSettings(abs, seen, [&](sys::File& file, bool& published) -> Result<void> {
    TRY(OwnsSettingsPath(file, abs));
    const struct ::stat locked = TRY(file.Stat());
    if (!SameFile(locked, target)) return Fail("STALE_OWNER_COMMIT: settings editor target changed");
    const std::string content = TRY(ReadSettingsHandle(file, limit));
    std::optional<std::string> next = TRY(edit(content));
    if (!next) return Ok();
    if (static_cast<std::int64_t>(next->size()) > limit) return Fail(ExceedsLimit("edited settings exceed", limit));
    TRY(PublishSettings(file, abs, *next));
    published = true;
    return Ok();
  });
}

ResetResult Reset(const fs::path& path, std::int64_t limit, const ResetFunc& reset,
                  const atomicfile::RenameFunc& rename) {
  if (limit <= 0 || !reset) return {false, Error("invalid settings reset")};
  auto abs = Absolute(path);
  if (!abs) return {false, abs.error()};
  if (auto made = MakeParent(*abs); !made) return {false, made.error()};
  const auto seen = sys::Lstat(*abs);
  const bool existed = seen.has_value();

  bool backed_up = false;
  auto result = WithLockedSettings(*abs, seen, [&](sys::File& file, bool& published) -> Result<void> {
    TRY(OwnsSettingsPath(file, *abs));
    TRY(SeekStart(file));
    const std::string raw = TRY(ReadUpTo(file, limit + 1));
    std::string body;
    if (static_cast<std::int64_t>(raw.size()) <= limit) {
      auto recovered = RecoverSettingsBody(*abs, raw, limit);
      if (recovered) {
        body = recovered->body.value_or(std::string());
      } else if (errors::Is(recovered.error(), ErrSettingsNotObject)) {
        body = raw;
      } else {
        return Fail(recovered.error());
      }
    }
    const std::string replacement = TRY(reset(body));
    if (static_cast<std::int64_t>(replacement.size()) > limit) {
      return Fail(ExceedsLimit("reset settings exceed", limit));
    }
    if (!IsSettingsObject(replacement)) return Fail("settings reset produced an invalid root");

    if (replacement == body && replacement == raw) {
      if (auto synced = file.Sync(); !synced) return Fail(PublishedAt(*abs, synced.error()));
      (void)RemoveJournal(*abs);
      published = true;
      return Ok();
    }
    // A replacement equal to the restored body only finishes the repair: the
    // broken bytes are not worth a backup.
    if (replacement != body) {
      TRY(SeekStart(file));
      if (existed || !raw.empty()) {
        auto copied = atomicfile::AtomicWriteFunc(
            BackupPath(*abs),
            [&file](sys::File& temp) -> Result<void> {
              for (;;) {
                const std::string chunk = TRY(ReadUpTo(file, kChunk));
                if (chunk.empty()) return Ok();
                TRY(temp.Write(chunk));
              }
            },
            {.fsync = true, .rename = rename, .private_file = true});
        if (!copied) {
          backed_up = errors::As<atomicfile::PublishedError>(copied.error()) != nullptr;
          return Fail(copied.error());
        }
        backed_up = true;
      }
    }
    TRY(PublishSettings(file, *abs, replacement));
    published = true;
    return Ok();
  });
  if (!result) return {backed_up, result.error()};
  return {backed_up, std::nullopt};
}

Result<void> Remove(const fs::path& path) {
  const fs::path abs = TRY(Absolute(path));
  if (auto parent = sys::Stat(abs.parent_path()); !parent) {
    if (errors::Is(parent.error(), errors::ErrNotExist)) return Ok();
    return Fail(parent.error());
  }
  struct ::stat locked = {};
  TRY(WithLockedSettings(abs, sys::Lstat(abs), [&](sys::File& file, bool& published) -> Result<void> {
    TRY(PublishSettings(file, abs, "{}\n"));
    published = true;
    locked = TRY(file.Stat());
    return Ok();
  }));
  auto now = sys::Lstat(abs);
  if (!now) {
    if (errors::Is(now.error(), errors::ErrNotExist)) return Ok();
    return Fail(now.error());
  }
  if (!SameFile(*now, locked)) return Fail("STALE_OWNER_COMMIT: factory reset target changed");
  return sys::Remove(abs);
}

Result<std::string> ReadLocked(const fs::path& path, std::int64_t limit, std::string_view label) {
  const fs::path abs = TRY(Absolute(path));
  const struct ::stat seen = TRY(sys::Lstat(abs));
  if (S_ISLNK(seen.st_mode)) return Fail("settings path is a symlink");
  TRY(datafile::Refuse(seen, abs));

  auto [waiting, cancel] = ctx::WithTimeout(ctx::Context::Background(), kLockWait);
  auto lock = filelock::TryAcquireShared(ctx::Context::Background(), abs);
  while (!lock && errors::Is(lock.error(), filelock::ErrHeld) && !waiting.WaitFor(kReaderRetry)) {
    lock = filelock::TryAcquireShared(ctx::Context::Background(), abs);
  }
  cancel();
  if (!lock && errors::Is(lock.error(), filelock::ErrHeld)) lock = filelock::TryAcquireShared(ctx::Context::Background(), abs);
  if (!lock) return Fail(lock.error());

  std::string content;
  auto read = lock->WithFile([&](sys::File& file) -> Result<void> {
    TRY(SeekStart(file));
    // A second descriptor of the same open file: closing it keeps the lock.
    const int copy = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return Fail(errors::PathErrno("dup", file.name(), errno));
    sys::File borrowed(sys::UniqueFd(copy), file.name());
    content = TRY(boundedread::ReadBoundedFileWith(
        [&borrowed](const fs::path&) -> Result<sys::File> { return std::move(borrowed); }, abs, limit, label));
    return Ok();
  });
  auto closed = lock->Close();
  if (!read) return Fail(read.error());
  if (!closed) return Fail(closed.error());

  auto recovered = RecoverSettingsBody(abs, content, limit);
  if (recovered && recovered->restored && recovered->body) return std::move(*recovered->body);
  return content;
}

TruncatedHookForTest::TruncatedHookForTest(std::function<void()> hook) : hook_(std::move(hook)) {
  truncated_hook.store(&hook_);
}

TruncatedHookForTest::~TruncatedHookForTest() { truncated_hook.store(nullptr); }

}  // namespace zolt::settingslock
