// A disk that fails while an operation finishes or commits: the coordinator
// must keep the last durable state, say so to waiters and the task, and finish
// the record once the disk is back.

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "backend/adapters/cliinstall/opcoordinator/coordinator.h"
#include "backend/adapters/cliinstall/opcoordinator/tasks_testing.h"
#include "backend/adapters/cliinstall/opjournal/test_seams.h"
#include "backend/adapters/cliinstall/opsnapshot/operation_errors.h"
#include "testsupport/temp_home.h"

namespace zolt::cliinstall::opcoordinator {
namespace {

namespace fs = std::filesystem;
using opsnapshot::OperationPersistenceError;
using testing::ErrText;
using testing::FactoryOf;
using testing::Finishing;
using testing::JournalSnapshots;
using testing::Latch;
using testing::ScriptedTask;
using testing::StartTool;
using testing::TaskResult;
using testsupport::TempHome;

const ctx::Context kBackground = ctx::Context::Background();
const Error kDiskGone = errors::Errno(EIO);

// Fails every journal write of a snapshot in `state` while `failing` is set.
opjournal::AppendFault FailState(std::string state, const std::atomic<bool>& failing) {
  return
      [state, &failing](std::string_view, const opsnapshot::OperationSnapshot& snap) -> std::optional<Error> {
        if (failing.load() && snap.state == state) return kDiskGone;
        return std::nullopt;
      };
}

TEST(TerminalPersistence, FailedFinalRecordIsPendingUntilRetried) {
  TempHome home;
  const fs::path root = home.root() / "coord";
  const std::string dest = (home.root() / "dest").string();
  std::atomic<bool> failing{true};
  opjournal::AppendFaultForTest fault(FailState("DONE", failing));
  OperationCoordinator coordinator = NewOperationCoordinator(root).value();

  OperationHandle handle = coordinator.StartOrJoin(kBackground, "tool", dest, Finishing("done")).value();
  auto [pending, err] = handle.Wait();
  ASSERT_TRUE(err.has_value());
  const auto* persistence = errors::As<OperationPersistenceError>(*err);
  ASSERT_NE(persistence, nullptr) << err->Text();
  EXPECT_TRUE(errors::Is(*err, kDiskGone));
  EXPECT_TRUE(err->Text().starts_with("operation terminal persistence failed: ")) << err->Text();
  EXPECT_EQ(pending.state, "RUNNING") << "the last durable snapshot";
  EXPECT_EQ(JournalSnapshots(root, handle.ID()).back().state, "RUNNING");

  // Still the key's live operation: a second start joins it.
  Result<OperationHandle> joined =
      coordinator.StartOrJoin(kBackground, "tool", dest, Finishing("failed", "SMOKE_FAIL"));
  ASSERT_TRUE(joined.has_value()) << joined.error().Text();
  EXPECT_EQ(joined->ID(), handle.ID());

  Result<void> still_failing = handle.RetryTerminalPersistence();
  ASSERT_FALSE(still_failing.has_value());
  EXPECT_NE(errors::As<OperationPersistenceError>(still_failing.error()), nullptr);
  EXPECT_NE(errors::As<OperationPersistenceError>(*joined->Wait().err), nullptr);

  failing = false;
  Result<void> retried = joined->RetryTerminalPersistence();
  ASSERT_TRUE(retried.has_value()) << retried.error().Text();
  auto [final_snapshot, final_err] = handle.Wait();
  EXPECT_EQ(final_snapshot.state, "DONE");
  EXPECT_FALSE(final_err.has_value()) << ErrText(final_err);
  EXPECT_EQ(JournalSnapshots(root, handle.ID()).back(), final_snapshot);
  EXPECT_TRUE(handle.RetryTerminalPersistence().has_value()) << "nothing pending any more";

  OperationHandle next = coordinator.StartOrJoin(kBackground, "tool", dest, Finishing("done")).value();
  EXPECT_NE(next.ID(), handle.ID());
  EXPECT_FALSE(next.Wait().err.has_value());
}

TEST(TerminalPersistence, FailedCommitRecordStopsTheCommitAndReleasesTheBarrier) {
  TempHome home;
  std::atomic<bool> failing{true};
  opjournal::AppendFaultForTest fault(FailState("COMMITTING", failing));
  OperationCoordinator coordinator = NewOperationCoordinator(home.root() / "coord").value();
  Latch refused;
  std::optional<Error> commit_err;
  OperationHandle handle =
      StartTool(coordinator, home, FactoryOf([&](ScriptedTask& task, const ctx::Context& run_ctx) {
                  Result<void> commit = task.before_commit();
                  if (!commit) commit_err = commit.error();
                  refused.Open();
                  run_ctx.WaitFor(std::chrono::seconds(60));
                  return CoordinatedTask::Outcome{TaskResult("cancelled"), std::nullopt};
                }))
          .value();
  ASSERT_TRUE(refused.Wait());
  ASSERT_TRUE(commit_err.has_value());
  EXPECT_NE(errors::As<OperationPersistenceError>(*commit_err), nullptr) << commit_err->Text();
  EXPECT_EQ(handle.Snapshot().state, "RUNNING");
  // The barrier is free again, so a cancel is still taken.
  EXPECT_TRUE(handle.Cancel().has_value());
  EXPECT_EQ(handle.Wait().snapshot.state, "CANCELLED");
}

}  // namespace
}  // namespace zolt::cliinstall::opcoordinator
