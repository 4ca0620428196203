#include "backend/adapters/cliinstall/oplocks/locks.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "backend/primitives/safego/safego.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_home.h"

namespace zolt::cliinstall::oplocks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempHome;

const std::string kKeyHash(64, 'a');

ctx::Context Background() { return ctx::Context::Background(); }

// Holds one of the operation locks until killed: args[0] is "owner" (owner
// lock of journal args[1]) or "key" (key lock of hash args[2] under root
// args[1]).
ZOLT_CHILD_ROUTINE(HoldOperationLock) {
  auto lock = args.at(0) == "owner" ? AcquireOperationOwnerLock(Background(), args.at(1))
                                    : AcquireOperationKeyLock(Background(), args.at(1), args.at(2));
  if (!lock) {
    std::fprintf(stderr, "holder: %s\n", lock.error().Text().c_str());
    return 1;
  }
  testsupport::AnnounceForTest("held");
  testsupport::BlockUntilKilled();
}

Result<testsupport::ChildProcess> StartHolder(std::vector<std::string> args) {
  auto child = TRY(testsupport::SpawnChildRoutine("HoldOperationLock", std::move(args)));
  TRY(child.WaitAnnouncement("held"));
  return child;
}

TEST(OperationLocks, LiveOwnerInAnotherProcessUntilKilled) {
  TempHome home;
  const fs::path journal = home.agent_home() / "operations" / "0123.jsonl";
  fs::create_directories(journal.parent_path());
  const fs::path owner_lock = journal.string() + ".owner.lock";

  auto holder = StartHolder({"owner", journal.string()});
  ASSERT_TRUE(holder) << holder.error().Text();

  const auto started = std::chrono::steady_clock::now();
  auto refused = TryOperationLock(Background(), owner_lock);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrOperationJournalLiveOwner));
  EXPECT_EQ(refused.error().Text(), "operation journal has a live owner");
  // It gives the holder its grace time before giving up.
  EXPECT_GE(waited, 25ms);

  // A waiter that started while the lock was held gets it once the holder dies.
  LockWaitsForTest long_grace({.journal_lock = 2s, .live_owner = 60s});
  std::promise<Result<filelock::Lock>> got;
  safego::Go("test-owner-waiter", [&] { got.set_value(TryOperationLock(Background(), owner_lock)); });
  ASSERT_TRUE(holder->Kill());
  ASSERT_TRUE(holder->Wait());
  auto after = got.get_future().get();
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_TRUE(after->Close());
  EXPECT_TRUE(fs::exists(owner_lock)) << "lock files stay";
}

TEST(OperationLocks, KeyLockExcludesAcrossProcessesAndDiesWithItsHolder) {
  TempHome home;
  const fs::path root = home.agent_home() / "managed-cli-operations";
  auto holder = StartHolder({"key", root.string(), kKeyHash});
  ASSERT_TRUE(holder) << holder.error().Text();

  auto refused = AcquireOperationKeyLock(Background(), root, kKeyHash);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrOperationJournalLiveOwner)) << refused.error().Text();
  // Another key is free meanwhile.
  auto other = AcquireOperationKeyLock(Background(), root, std::string(64, 'b'));
  ASSERT_TRUE(other) << other.error().Text();

  ASSERT_TRUE(holder->Kill());
  ASSERT_TRUE(holder->Wait());
  auto after = AcquireOperationKeyLock(Background(), root, kKeyHash);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_TRUE(fs::exists(root / "operation-owners" / (kKeyHash + ".lock")));
}

TEST(OperationLocks, KeyLockCreatesPrivateDirectories) {
  TempHome home;
  const fs::path root = home.agent_home() / "a" / "b" / "root";
  auto lock = AcquireOperationKeyLock(Background(), root, kKeyHash);
  ASSERT_TRUE(lock) << lock.error().Text();
  for (const fs::path& dir : {root, root / "operation-owners"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  struct stat st {};
  ASSERT_EQ(::stat((root / "operation-owners" / (kKeyHash + ".lock")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(OperationLocks, KeyLockRefusesBadRootsAndHashes) {
  TempHome home;
  const fs::path file = home.Write("root-file", "x");
  const fs::path real_dir = home.agent_home() / "real";
  fs::create_directories(real_dir);
  const fs::path link = home.agent_home() / "root-link";
  fs::create_directory_symlink(real_dir, link);
  for (const fs::path& root : {file, link}) {
    SCOPED_TRACE(root.string());
    auto got = AcquireOperationKeyLock(Background(), root, kKeyHash);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "operation owner root is not a directory");
  }
  for (const std::string& hash : {std::string("../../escape"), std::string(64, 'A'), std::string(63, 'a'),
                                  std::string()}) {
    SCOPED_TRACE(hash);
    auto got = AcquireOperationKeyLock(Background(), real_dir, hash);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "invalid operation key hash");
  }
  EXPECT_FALSE(fs::exists(real_dir / "operation-owners")) << "a refused hash touches nothing";
}

TEST(OperationLocks, JournalLockTimesOutWhileAnotherHandleHoldsIt) {
  TempHome home;
  const fs::path journal = home.agent_home() / "j.jsonl";
  auto first = AcquireOperationJournalFileLock(journal);
  ASSERT_TRUE(first) << first.error().Text();
  {
    // Only the wait of the contender is shortened: a loaded machine may take
    // long to open an uncontended lock, never long enough to pass this wait
    // while the holder keeps it.
    LockWaitsForTest short_wait({.journal_lock = 100ms, .live_owner = 25ms});
    auto second = AcquireOperationJournalFileLock(journal);
    ASSERT_FALSE(second);
    EXPECT_TRUE(errors::Is(second.error(), ctx::ErrDeadlineExceeded)) << second.error().Text();
  }
  ASSERT_TRUE(first->Close());
  auto third = AcquireOperationJournalFileLock(journal);
  EXPECT_TRUE(third) << third.error().Text();
  EXPECT_TRUE(fs::exists(journal.string() + ".lock"));
}

TEST(OperationLocks, OwnerLockWaitEndsWithTheContext) {
  TempHome home;
  const fs::path journal = home.agent_home() / "j.jsonl";
  auto first = AcquireOperationOwnerLock(Background(), journal);
  ASSERT_TRUE(first);
  ctx::Cancelable timed = ctx::WithTimeout(Background(), 30ms);
  auto second = AcquireOperationOwnerLock(timed.context, journal);
  ASSERT_FALSE(second);
  EXPECT_TRUE(errors::Is(second.error(), ctx::ErrDeadlineExceeded)) << second.error().Text();

  // The short try gives the context's error when the context ends first.
  LockWaitsForTest long_grace({.journal_lock = 2s, .live_owner = 60s});
  ctx::Cancelable short_ctx = ctx::WithTimeout(Background(), 30ms);
  auto tried = TryOperationLock(short_ctx.context, journal.string() + ".owner.lock");
  ASSERT_FALSE(tried);
  EXPECT_TRUE(errors::Is(tried.error(), ctx::ErrDeadlineExceeded)) << tried.error().Text();
}

// How many descriptors of this process have `path` open.
int OpenCount(const fs::path& path) {
  int count = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    if (fs::read_symlink(fd.path(), ignored) == path) ++count;
  }
  return count;
}

TEST(OperationLocks, WaiterOnARemovedLockFileTakesTheFileThePathNamesNow) {
  TempHome home;
  const fs::path journal = home.agent_home() / "operations" / "0123.jsonl";
  fs::create_directories(journal.parent_path());
  const fs::path owner_lock = journal.string() + ".owner.lock";
  auto remover = AcquireOperationOwnerLock(Background(), journal);
  ASSERT_TRUE(remover) << remover.error().Text();
  auto journal_lock = AcquireOperationJournalFileLock(journal);
  ASSERT_TRUE(journal_lock) << journal_lock.error().Text();

  std::promise<Result<filelock::Lock>> got;
  safego::Go("test-owner-waiter", [&] { got.set_value(AcquireOperationOwnerLock(Background(), journal)); });
  // The waiter polls on the file it opened, the one about to be removed.
  const fs::path opened = fs::canonical(owner_lock.parent_path()) / owner_lock.filename();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (OpenCount(opened) < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(OpenCount(opened), 2) << "the waiter never opened the lock file";

  // The journal went away with its lock files, under both locks.
  ASSERT_TRUE(RemoveOperationJournalLockFiles(journal));
  EXPECT_FALSE(fs::exists(owner_lock));
  EXPECT_FALSE(fs::exists(journal.string() + ".lock"));
  ASSERT_TRUE(journal_lock->Close());
  ASSERT_TRUE(remover->Close());

  auto waiter = got.get_future().get();
  ASSERT_TRUE(waiter) << waiter.error().Text();
  // It holds the file at the path, so the lock still excludes everyone else.
  ASSERT_TRUE(fs::exists(owner_lock));
  auto other = TryOperationLock(Background(), owner_lock);
  ASSERT_FALSE(other) << "two holders of one owner lock";
  EXPECT_TRUE(errors::Is(other.error(), ErrOperationJournalLiveOwner)) << other.error().Text();
  ASSERT_TRUE(waiter->Close());
  EXPECT_TRUE(TryOperationLock(Background(), owner_lock));

  // Removing lock files that are gone already is no error.
  ASSERT_TRUE(RemoveOperationJournalLockFiles(journal));
  ASSERT_TRUE(RemoveOperationJournalLockFiles(journal));
}

TEST(OperationLocks, JournalPathMutexIsSharedBySpellings) {
  std::mutex& a = OperationJournalLock("/x/operations/1.jsonl");
  std::mutex& b = OperationJournalLock("/x//operations/./1.jsonl");
  std::mutex& c = OperationJournalLock("/x/operations/2.jsonl");
  EXPECT_EQ(&a, &b);
  EXPECT_NE(&a, &c);
}

}  // namespace
}  // namespace zolt::cliinstall::oplocks
