#include "backend/adapters/cliinstall/oplocks/locks.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backend/adapters/cliinstall/oplocks/durable_file.h"
#include "backend/primitives/sys/file.h"
#include "backend/primitives/sys/path.h"

namespace zolt::cliinstall::oplocks {

namespace fs = std::filesystem;

const Error ErrOperationJournalLiveOwner = errors::New("operation journal has a live owner");

namespace {

constexpr std::chrono::milliseconds kPollInterval{5};

// The waits in force; tests shorten them through LockWaitsForTest.
std::atomic<int64_t> g_journal_lock_wait_ns{std::chrono::nanoseconds(LockWaits{}.journal_lock).count()};
std::atomic<int64_t> g_live_owner_wait_ns{std::chrono::nanoseconds(LockWaits{}.live_owner).count()};

LockWaits CurrentWaits() {
  return LockWaits{.journal_lock = std::chrono::nanoseconds(g_journal_lock_wait_ns.load()),
                   .live_owner = std::chrono::nanoseconds(g_live_owner_wait_ns.load())};
}

void SetWaits(const LockWaits& waits) {
  g_journal_lock_wait_ns.store(waits.journal_lock.count());
  g_live_owner_wait_ns.store(waits.live_owner.count());
}

fs::path CleanJournalPath(const fs::path& journal_path) {
  return fs::path(sys::CleanPath(journal_path.string()));
}

fs::path WithSuffix(const fs::path& journal_path, std::string_view suffix) {
  return fs::path(CleanJournalPath(journal_path).string() + std::string(suffix));
}

// Whether `lock` holds the file that its path names now. A journal's lock
// files are removed under their locks together with the journal; whoever had
// opened one before that and is granted it afterwards holds a file no one
// else will ever open again, and must take the lock anew on the path.
Result<bool> HoldsNamedFile(filelock::Lock& lock, const fs::path& lock_path) {
  struct stat held {};
  TRY(lock.WithFile([&](sys::File& file) -> Result<void> {
    held = TRY(file.Stat());
    return Ok();
  }));
  auto named = sys::Lstat(lock.Directory() / fs::path(sys::CleanPath(lock_path.string())).filename());
  if (!named) {
    if (errors::Is(named.error(), errors::ErrNotExist)) return false;
    return Fail(named.error());
  }
  return named->st_dev == held.st_dev && named->st_ino == held.st_ino;
}

// Repeats `take` until the lock it gives holds the file its path names. Each
// round needs a removal of that file by another holder, so this ends as soon
// as the removers are done; `take` itself gives up when its context ends.
template <typename Take>
Result<filelock::Lock> TakeNamedFile(const fs::path& lock_path, const Take& take) {
  for (;;) {
    filelock::Lock lock = TRY(take());
    auto named = HoldsNamedFile(lock, lock_path);
    if (!named) {
      Result<void> closed = lock.Close();
      return Fail(closed ? named.error() : errors::Join({named.error(), closed.error()}));
    }
    if (*named) return lock;
    TRY(lock.Close());
  }
}

}  // namespace

std::mutex& OperationJournalLock(const fs::path& journal_path) {
  // Process-wide by design: every writer of one journal in this process must
  // meet at the same mutex, whichever coordinator or journal object it uses.
  static std::mutex map_mu;
  static auto* mutexes = new std::map<std::string, std::unique_ptr<std::mutex>>();
  const std::string key = CleanJournalPath(journal_path).string();
  std::lock_guard<std::mutex> guard(map_mu);
  auto& slot = (*mutexes)[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

Result<filelock::Lock> AcquireOperationJournalFileLock(const fs::path& journal_path) {
  ctx::Cancelable timed = ctx::WithTimeout(ctx::Context::Background(), CurrentWaits().journal_lock);
  const fs::path lock_path = WithSuffix(journal_path, ".lock");
  auto lock = TakeNamedFile(lock_path, [&] { return filelock::Acquire(timed.context, lock_path); });
  timed.cancel();
  return lock;
}

Result<filelock::Lock> AcquireOperationOwnerLock(const ctx::Context& context,
                                                 const fs::path& journal_path) {
  const fs::path lock_path = WithSuffix(journal_path, ".owner.lock");
  return TakeNamedFile(lock_path, [&] { return filelock::Acquire(context, lock_path); });
}

Result<filelock::Lock> AcquireFinishedJournalOwnerLock(const fs::path& journal_path) {
  ctx::Cancelable timed = ctx::WithTimeout(ctx::Context::Background(), CurrentWaits().journal_lock);
  auto lock = AcquireOperationOwnerLock(timed.context, journal_path);
  timed.cancel();
  return lock;
}

Result<void> RemoveOperationJournalLockFiles(const fs::path& journal_path) {
  std::vector<Error> failures;
  for (std::string_view suffix : {".lock", ".owner.lock"}) {
    auto removed = sys::Remove(WithSuffix(journal_path, suffix));
    if (!removed && !errors::Is(removed.error(), errors::ErrNotExist)) failures.push_back(removed.error());
  }
  if (failures.empty()) return Ok();
  return Fail(errors::Join(std::move(failures)));
}

Result<filelock::Lock> TryOperationLock(const ctx::Context& context, const fs::path& lock_path) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  for (;;) {
    auto lock = TakeNamedFile(lock_path, [&] { return filelock::TryAcquire(context, lock_path); });
    if (lock || !errors::Is(lock.error(), filelock::ErrHeld)) return lock;
    const auto now = std::chrono::steady_clock::now();
    if (!deadline) deadline = now + CurrentWaits().live_owner;
    const auto left = *deadline - now;
    if (left <= std::chrono::nanoseconds::zero()) return Fail(ErrOperationJournalLiveOwner);
    const auto pause = std::min<std::chrono::nanoseconds>(left, kPollInterval);
    if (context.WaitFor(pause)) {
      return Fail(context.Err().value_or(ctx::ErrCanceled));
    }
  }
}

bool ValidKeyHash(std::string_view key_hash) {
  return key_hash.size() == 64 && std::all_of(key_hash.begin(), key_hash.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Result<filelock::Lock> AcquireOperationKeyLock(const ctx::Context& context, const fs::path& root,
                                               std::string_view key_hash) {
  // The hash names a file: anything but the hash form could lead the lock
  // path out of operation-owners.
  if (!ValidKeyHash(key_hash)) return Fail("invalid operation key hash");
  auto st = sys::Lstat(root);
  if (!st) {
    if (!errors::Is(st.error(), errors::ErrNotExist)) return Fail(st.error());
    TRY(MkdirAll(root, 0700));
    TRY(SyncParentDir(fs::path(sys::DirName(sys::CleanPath(root.string())))));
  } else if (!S_ISDIR(st->st_mode)) {
    return Fail("operation owner root is not a directory");
  }
  const fs::path owners = root / "operation-owners";
  auto owners_st = sys::Lstat(owners);
  if (!owners_st && !errors::Is(owners_st.error(), errors::ErrNotExist)) return Fail(owners_st.error());
  TRY(MkdirAll(owners, 0700));
  if (!owners_st) TRY(SyncParentDir(root));
  return TryOperationLock(context, owners / fmt::format("{}.lock", key_hash));
}

LockWaitsForTest::LockWaitsForTest(LockWaits waits) : saved_(CurrentWaits()) { SetWaits(waits); }

LockWaitsForTest::~LockWaitsForTest() { SetWaits(saved_); }

}  // namespace zolt::cliinstall::oplocks
