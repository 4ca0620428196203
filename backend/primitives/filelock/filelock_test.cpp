#include "backend/primitives/filelock/filelock.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <latch>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/primitives/safego/safego.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_home.h"

namespace zolt::filelock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempHome;

ctx::Context Background() { return ctx::Context::Background(); }

// Paths of the descriptors this process has open.
std::vector<fs::path> OpenPaths() {
  std::vector<fs::path> paths;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec) paths.push_back(target);
  }
  return paths;
}

bool IsOpenHere(const fs::path& path) {
  for (const fs::path& open : OpenPaths()) {
    if (open == path) return true;
  }
  return false;
}

// Takes the lock on args[0] (shared when args[1] is "shared") and holds it
// until killed.
ZOLT_CHILD_ROUTINE(HoldFileLock) {
  auto lock = args.at(1) == "shared" ? TryAcquireShared(Background(), args.at(0)) : TryAcquire(Background(), args.at(0));
  if (!lock) {
    std::fprintf(stderr, "holder: %s\n", lock.error().Text().c_str());
    return 1;
  }
  testsupport::AnnounceForTest("held");
  testsupport::BlockUntilKilled();
}

// Another process holding the lock on `path`.
Result<testsupport::ChildProcess> StartHolder(const fs::path& path, bool shared) {
  auto child = TRY(testsupport::SpawnChildRoutine("HoldFileLock", {path.string(), shared ? "shared" : "exclusive"}));
  TRY(child.WaitAnnouncement("held"));
  return child;
}

TEST(FileLock, HolderInAnotherProcessExcludesUntilKilled) {
  TempHome home;
  const fs::path path = home.agent_home() / "store.lock";
  auto holder = StartHolder(path, /*shared=*/false);
  ASSERT_TRUE(holder) << holder.error().Text();

  auto second = TryAcquire(Background(), path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(errors::Is(second.error(), ErrHeld));
  const fs::path canonical = fs::canonical(home.agent_home()) / "store.lock";
  EXPECT_EQ(second.error().Text(), "acquire filelock " + canonical.string() + ": filelock is held");
  EXPECT_FALSE(IsOpenHere(canonical)) << "a failed attempt leaves the lock file open";

  ASSERT_TRUE(holder->Kill());
  ASSERT_TRUE(holder->Wait());
  auto after = TryAcquire(Background(), path);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_TRUE(after->Close());
  EXPECT_TRUE(fs::exists(path)) << "the lock file stays after release";
}

TEST(FileLock, SharedAndExclusiveAcrossProcesses) {
  const struct {
    const char* name;
    bool holder_shared;
    bool contender_shared;
    bool held;
  } cases[] = {
      {"exclusive holder, exclusive try", false, false, true},
      {"exclusive holder, shared try", false, true, true},
      {"shared holder, exclusive try", true, false, true},
      {"shared holder, shared try", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path path = home.agent_home() / "mode.lock";
    auto holder = StartHolder(path, c.holder_shared);
    ASSERT_TRUE(holder) << holder.error().Text();
    auto attempt = c.contender_shared ? TryAcquireShared(Background(), path) : TryAcquire(Background(), path);
    EXPECT_EQ(!attempt.has_value(), c.held);
    if (!attempt) {
      EXPECT_TRUE(errors::Is(attempt.error(), ErrHeld)) << attempt.error().Text();
    }
  }
}

TEST(FileLock, SharedHoldersExcludeExclusiveInOneProcess) {
  TempHome home;
  const fs::path path = home.agent_home() / "shared.lock";
  auto first = TryAcquireShared(Background(), path);
  auto second = TryAcquireShared(Background(), path);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);

  auto exclusive = TryAcquire(Background(), path);
  ASSERT_FALSE(exclusive);
  EXPECT_TRUE(errors::Is(exclusive.error(), ErrHeld));

  ASSERT_TRUE(first->Close());
  exclusive = TryAcquire(Background(), path);
  ASSERT_FALSE(exclusive);
  EXPECT_TRUE(errors::Is(exclusive.error(), ErrHeld));

  ASSERT_TRUE(second->Close());
  exclusive = TryAcquire(Background(), path);
  ASSERT_TRUE(exclusive) << exclusive.error().Text();

  auto shared = TryAcquireShared(Background(), path);
  ASSERT_FALSE(shared);
  EXPECT_TRUE(errors::Is(shared.error(), ErrHeld));
}

TEST(FileLock, AcquireWaitEndsWithItsContext) {
  TempHome home;
  const fs::path path = home.agent_home() / "wait.lock";
  auto holder = StartHolder(path, /*shared=*/false);
  ASSERT_TRUE(holder) << holder.error().Text();
  const std::string prefix = "acquire filelock " + (fs::canonical(home.agent_home()) / "wait.lock").string() + ": ";

  // Long enough that the context is still live when the wait begins.
  auto [deadline, cancel_deadline] = ctx::WithTimeout(Background(), 300ms);
  auto timed_out = Acquire(deadline, path);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(errors::Is(timed_out.error(), ctx::ErrDeadlineExceeded));
  EXPECT_EQ(timed_out.error().Text(), prefix + "context deadline exceeded");
  EXPECT_FALSE(IsOpenHere(fs::canonical(path))) << "a failed wait leaves the lock file open";
}

TEST(FileLock, AcquireTakesTheLockOnceReleased) {
  TempHome home;
  const fs::path path = home.agent_home() / "handoff.lock";
  auto holder = TryAcquire(Background(), path);
  ASSERT_TRUE(holder);
  std::latch waiting(1);
  // Whether the release lands before or during the wait, Acquire must end
  // holding the lock.
  safego::Go("filelock-test-release", [&waiting, lock = std::make_shared<Lock>(std::move(*holder))] {
    waiting.wait();
    (void)lock->Close();
  });
  waiting.count_down();
  auto [bounded, cancel] = ctx::WithTimeout(Background(), 60s);
  auto acquired = Acquire(bounded, path);
  ASSERT_TRUE(acquired) << acquired.error().Text();
  EXPECT_TRUE(acquired->Close());
}

TEST(FileLock, EndedContextFailsBareBeforeTouchingTheDisk) {
  TempHome home;
  const fs::path path = home.agent_home() / "missing-dir" / "x.lock";
  auto [cancelled, cancel] = ctx::WithCancel(Background());
  cancel();
  for (auto* fn : {&Acquire, &TryAcquire, &TryAcquireShared}) {
    auto attempt = (*fn)(cancelled, path);
    ASSERT_FALSE(attempt);
    EXPECT_TRUE(attempt.error().SameAs(ctx::ErrCanceled)) << attempt.error().Text();
  }
  EXPECT_FALSE(fs::exists(path.parent_path()));

  auto nil = Acquire(ctx::Context(nullptr), path);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Text(), "filelock acquire context is nil");
}

TEST(FileLock, RefusesPathsThatNameNoLockFile) {
  TempHome home;
  const fs::path file = home.Write("plain", "x");
  const struct {
    const char* name;
    fs::path path;
    std::string text_prefix;
  } cases[] = {
      {"root", "/", "filelock path must name a file"},
      {"root spelled long", "/tmp/..", "filelock path must name a file"},
      {"relative", "relative/x.lock", "filelock path must be absolute"},
      {"empty", "", "filelock path must be absolute"},
      {"missing parent", home.agent_home() / "nope" / "x.lock",
       "canonicalize filelock parent: no such file or directory"},
      {"parent is a file", file / "x.lock", "canonicalize filelock parent: canonical path is not a directory: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto attempt = TryAcquire(Background(), c.path);
    ASSERT_FALSE(attempt);
    EXPECT_EQ(attempt.error().Text().substr(0, c.text_prefix.size()), c.text_prefix) << attempt.error().Text();
    auto contender = OpenContender(c.path);
    ASSERT_FALSE(contender);
    EXPECT_EQ(contender.error().Text(), attempt.error().Text());
  }
}

TEST(FileLock, LinkedDirectoryLocksTheSameFile) {
  TempHome home;
  const fs::path real = home.agent_home() / "real";
  fs::create_directories(real);
  const fs::path link = home.root() / "link";
  fs::create_directory_symlink(real, link);

  auto via_link = TryAcquire(Background(), link / "." / "x.lock");
  ASSERT_TRUE(via_link) << via_link.error().Text();
  EXPECT_EQ(via_link->Directory(), fs::canonical(real));

  auto via_real = TryAcquire(Background(), real / "x.lock");
  ASSERT_FALSE(via_real);
  EXPECT_TRUE(errors::Is(via_real.error(), ErrHeld));
  EXPECT_TRUE(fs::is_regular_file(real / "x.lock"));
}

TEST(FileLock, CanonicalDirectory) {
  TempHome home;
  const fs::path dir = home.agent_home() / "a" / "b";
  fs::create_directories(dir);
  const fs::path file = home.Write("a/f", "x");
  const fs::path link = home.root() / "to-a";
  fs::create_directory_symlink(home.agent_home() / "a", link);
  const fs::path canonical_dir = fs::canonical(dir);

  const struct {
    const char* name;
    fs::path path;
    std::string want;  // Canonical path, or the error text.
    bool ok;
  } cases[] = {
      {"dots and trailing separator", home.agent_home() / "a" / "." / "b" / ".." / "b" / "", canonical_dir, true},
      {"through a link", link / "b", canonical_dir, true},
      {"relative", "a/b", "canonical directory path must be absolute", false},
      {"a file", file, "canonical path is not a directory: " + file.string(), false},
      {"missing", home.agent_home() / "gone", "no such file or directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CanonicalDirectory(c.path);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? got->string() : got.error().Text());
    EXPECT_EQ(got ? got->string() : got.error().Text(), c.want);
  }
  auto missing = CanonicalDirectory(home.agent_home() / "gone");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), errors::ErrNotExist));
}

TEST(FileLock, LockFileIsOwnerOnlyAndNeverWritten) {
  TempHome home;
  const fs::path fresh = home.agent_home() / "fresh.lock";
  const fs::path existing = home.Write("open.lock", "");
  fs::permissions(existing, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
  for (const fs::path& path : {fresh, existing}) {
    SCOPED_TRACE(path.filename().string());
    auto lock = TryAcquire(Background(), path);
    ASSERT_TRUE(lock) << lock.error().Text();
    ASSERT_TRUE(lock->Close());
    struct stat info = {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_size, 0);
  }

  // A planted link is refused, and its target is neither locked nor changed.
  const fs::path target = home.Write("target", "data");
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  const fs::path link = home.agent_home() / "link.lock";
  fs::create_symlink(target, link);
  auto through_link = TryAcquire(Background(), link);
  ASSERT_FALSE(through_link);
  EXPECT_FALSE(errors::Is(through_link.error(), ErrHeld)) << through_link.error().Text();
  struct stat info = {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0604u);
  EXPECT_EQ(TempHome::Read(target), "data");
}

TEST(FileLock, LockCloseAndWithFile) {
  TempHome home;
  const fs::path path = home.agent_home() / "guard.lock";
  auto lock = TryAcquire(Background(), path);
  ASSERT_TRUE(lock);

  bool ran = false;
  ASSERT_TRUE(lock->WithFile([&](sys::File& file) -> Result<void> {
    ran = file.valid();
    return Ok();
  }));
  EXPECT_TRUE(ran);
  const Error mine = errors::New("callback failed");
  auto failed = lock->WithFile([&](sys::File&) -> Result<void> { return Fail(mine); });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().SameAs(mine));
  auto no_callback = lock->WithFile(nullptr);
  ASSERT_FALSE(no_callback);
  EXPECT_EQ(no_callback.error().Text(), "filelock owner or callback is nil");

  EXPECT_TRUE(lock->Close());
  EXPECT_TRUE(lock->Close());
  auto closed = lock->WithFile([](sys::File&) -> Result<void> { return Ok(); });
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "filelock owner is closed");
  EXPECT_FALSE(IsOpenHere(fs::canonical(path)));

  Lock missing;
  EXPECT_TRUE(missing.Close());
  EXPECT_TRUE(missing.Directory().empty());
  auto on_missing = missing.WithFile([](sys::File&) -> Result<void> { return Ok(); });
  ASSERT_FALSE(on_missing);
  EXPECT_EQ(on_missing.error().Text(), "filelock owner or callback is nil");

  {
    auto scoped = TryAcquire(Background(), path);
    ASSERT_TRUE(scoped);
  }
  auto after_scope = TryAcquire(Background(), path);
  EXPECT_TRUE(after_scope) << "the destructor releases a lock still held";
}

TEST(FileLock, ContenderProducesOneLock) {
  TempHome home;
  const fs::path path = home.agent_home() / "contender.lock";
  auto contender = OpenContender(path);
  ASSERT_TRUE(contender) << contender.error().Text();
  EXPECT_TRUE(fs::exists(path)) << "opening a contender creates the lock file";
  EXPECT_EQ(contender->Path(), fs::canonical(path));

  auto holder = TryAcquire(Background(), path);
  ASSERT_TRUE(holder);
  auto held = contender->Try();
  ASSERT_FALSE(held);
  EXPECT_TRUE(errors::Is(held.error(), ErrHeld));
  EXPECT_EQ(held.error().Text(), "acquire filelock " + fs::canonical(path).string() + ": filelock is held");

  auto [cancelled, cancel] = ctx::WithCancel(Background());
  cancel();
  auto waited = contender->Wait(cancelled);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Text(), "acquire filelock " + fs::canonical(path).string() + ": context canceled");
  auto nil = contender->Wait(ctx::Context(nullptr));
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Text(), "filelock wait context is nil");

  ASSERT_TRUE(holder->Close());
  auto [bounded, cancel_bounded] = ctx::WithTimeout(Background(), 60s);
  auto lock = contender->Wait(bounded);
  ASSERT_TRUE(lock) << lock.error().Text();
  EXPECT_EQ(lock->Directory(), fs::canonical(home.agent_home()));

  EXPECT_TRUE(contender->Close()) << "a done contender ignores Close";
  auto again = contender->Try();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "filelock contender is closed");
  auto other = TryAcquire(Background(), path);
  ASSERT_FALSE(other) << "the produced lock still holds";
  EXPECT_TRUE(errors::Is(other.error(), ErrHeld));

  ASSERT_TRUE(lock->Close());
  EXPECT_TRUE(TryAcquire(Background(), path));

  Contender closed_early = std::move(*OpenContender(path));
  EXPECT_TRUE(closed_early.Close());
  auto refused = closed_early.Try();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "filelock contender is closed");
}

}  // namespace
}  // namespace zolt::filelock
