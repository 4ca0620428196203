#include "backend/adapters/cliinstall/ledger/task_lock.h"

#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "backend/adapters/cliinstall/installresult/coded_error.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_home.h"

namespace zolt::cliinstall::ledger {
namespace {

using installresult::CodedError;
using testsupport::TempHome;

// Claims the task lock of args[0], announces, and holds it until killed.
ZOLT_CHILD_ROUTINE(HoldTaskLock) {
  Result<TaskLock> lock = ClaimTask(args.at(0));
  if (!lock) return 3;
  testsupport::AnnounceForTest("claimed");
  testsupport::BlockUntilKilled();
}


TEST(TaskLock, SecondClaimInProcessIsRefusedAtOnce) {
  TempHome home;
  const std::filesystem::path lock_path = home.root() / "task.lock";
  Result<TaskLock> first = ClaimTask(home.root());
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->path(), lock_path);

  Result<TaskLock> second = ClaimTask(home.root());
  ASSERT_FALSE(second.has_value());
  const CodedError* coded = errors::As<CodedError>(second.error());
  ASSERT_NE(coded, nullptr) << second.error().Text();
  EXPECT_EQ(coded->code, "CONCURRENT_TASK");
  EXPECT_EQ(coded->stage, "");
  EXPECT_EQ(coded->err.Text(), "task already claimed in-process: " + lock_path.string());
  EXPECT_EQ(second.error().Text(),
            " CONCURRENT_TASK: task already claimed in-process: " + lock_path.string());

  first->Release();
  first->Release();  // Harmless.
  Result<TaskLock> third = ClaimTask(home.root());
  EXPECT_TRUE(third.has_value()) << third.error().Text();
  EXPECT_TRUE(std::filesystem::exists(lock_path)) << "the lock file stays";
}

TEST(TaskLock, ReleasedOnDestructionAndMove) {
  TempHome home;
  {
    TaskLock moved = ClaimTask(home.root()).value();
    TaskLock target = std::move(moved);
    EXPECT_FALSE(ClaimTask(home.root()).has_value()) << "the moved-to lock still holds";
  }
  EXPECT_TRUE(ClaimTask(home.root()).has_value());
}

TEST(TaskLock, LockHeldByAnotherProcessIsConcurrentTask) {
  TempHome home;
  const std::filesystem::path lock_path = home.root() / "task.lock";
  auto child = testsupport::SpawnChildRoutine("HoldTaskLock", {home.root().string()});
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  ASSERT_TRUE(child->WaitAnnouncement("claimed").has_value());

  Result<TaskLock> refused = ClaimTask(home.root());
  ASSERT_FALSE(refused.has_value());
  const CodedError* coded = errors::As<CodedError>(refused.error());
  ASSERT_NE(coded, nullptr) << refused.error().Text();
  EXPECT_EQ(coded->code, "CONCURRENT_TASK");
  EXPECT_TRUE(coded->err.Text().starts_with("task lockfile is held by a live owner: " + lock_path.string()))
      << coded->err.Text();

  ASSERT_TRUE(child->Kill(SIGKILL).has_value());
  ASSERT_TRUE(child->Wait().has_value());
  // The refusal dropped the in-process claim, so the next try gets the lock.
  Result<TaskLock> after = ClaimTask(home.root());
  EXPECT_TRUE(after.has_value()) << after.error().Text();
}

TEST(TaskLock, MissingWorkDirectoryIsPreflightPermission) {
  TempHome home;
  Result<TaskLock> refused = ClaimTask(home.root() / "absent");
  ASSERT_FALSE(refused.has_value());
  const CodedError* coded = errors::As<CodedError>(refused.error());
  ASSERT_NE(coded, nullptr) << refused.error().Text();
  EXPECT_EQ(coded->code, "PREFLIGHT_PERMISSION");
  EXPECT_TRUE(coded->err.Text().starts_with("acquire lockfile: ")) << coded->err.Text();
  // Dropped from the claim set: once the directory exists the claim succeeds.
  std::filesystem::create_directory(home.root() / "absent");
  EXPECT_TRUE(ClaimTask(home.root() / "absent").has_value());
}

}  // namespace
}  // namespace zolt::cliinstall::ledger
