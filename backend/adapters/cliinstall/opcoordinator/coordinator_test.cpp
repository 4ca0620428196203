#include "backend/adapters/cliinstall/opcoordinator/coordinator.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "backend/adapters/cliinstall/opcoordinator/tasks_testing.h"
#include "backend/adapters/cliinstall/opsnapshot/operation_errors.h"
#include "backend/contract/errors/panic.h"
#include "testsupport/temp_home.h"

namespace zolt::cliinstall::opcoordinator {
namespace {

namespace fs = std::filesystem;
using testing::CodeOf;
using testing::ErrText;
using testing::FactoryOf;
using testing::Finishing;
using testing::JournalFiles;
using testing::JournalSnapshots;
using testing::Latch;
using testing::ScriptedTask;
using testing::StartTool;
using testing::TaskResult;
using testsupport::TempHome;

const ctx::Context kBackground = ctx::Context::Background();

TEST(OperationCoordinator, ConcurrentStartsOfOneKeyJoinOneOperation) {
  TempHome home;
  const fs::path root = home.root() / "coord";
  const fs::path dest = home.root() / "tools";
  fs::create_directories(dest);
  fs::create_directory_symlink(dest, home.root() / "tools-link");
  OperationCoordinator coordinator = NewOperationCoordinator(root).value();

  Latch release;
  std::atomic<int> second_factory_calls{0};
  OperationHandle first =
      coordinator
          .StartOrJoin(kBackground, " lark-cli ", dest.string(),
                       FactoryOf([&](ScriptedTask&, const ctx::Context&) {
                         release.Wait();
                         return CoordinatedTask::Outcome{TaskResult("done"), std::nullopt};
                       }))
          .value();
  // Another spelling of the same destination (through a link, with a
  // trailing separator) and of the contract id is the same key.
  for (const std::string& spelling : {(home.root() / "tools-link").string(), dest.string() + "/"}) {
    SCOPED_TRACE(spelling);
    Result<OperationHandle> joined = coordinator.StartOrJoin(kBackground, "lark-cli", spelling, [&] {
      ++second_factory_calls;
      return Result<std::unique_ptr<CoordinatedTask>>(nullptr);
    });
    ASSERT_TRUE(joined.has_value()) << joined.error().Text();
    EXPECT_EQ(joined->ID(), first.ID());
  }
  release.Open();
  auto [snapshot, err] = first.Wait();
  EXPECT_EQ(snapshot.state, "DONE") << ErrText(err);
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(second_factory_calls.load(), 0);
  EXPECT_EQ(first.ID().size(), 32u);
  EXPECT_EQ(first.ID().find_first_not_of("0123456789abcdef"), std::string::npos);

  // Once Wait returned, the key is free: a new operation, a new journal.
  OperationHandle next =
      coordinator.StartOrJoin(kBackground, "lark-cli", dest.string(), Finishing("done")).value();
  EXPECT_NE(next.ID(), first.ID());
  EXPECT_FALSE(next.Wait().err.has_value());
  EXPECT_EQ(JournalFiles(root).size(), 2u);
}

TEST(OperationCoordinator, JournalsEveryChangeBeforeItIsVisible) {
  TempHome home;
  const fs::path root = home.root() / "coord";
  OperationCoordinator coordinator = NewOperationCoordinator(root).value();
  clock::FakeClock clock(clock::WallTime(std::chrono::seconds(1'700'000'000)));
  coordinator.SetClockForTest(clock);
  const auto stamped = installresult::Time(std::chrono::sys_seconds(std::chrono::seconds(1'600'000'000)));

  OperationHandle handle =
      StartTool(coordinator, home, FactoryOf([&](ScriptedTask& task, const ctx::Context&) {
                  task.emit({.stage = "acquire",
                             .tier = "info",
                             .message = "x",
                             .percent = -1,
                             .bytes = 0,
                             .total = 4096,
                             .eta_ms = 0,
                             .code = "",
                             .at = {}});
                  task.emit({.stage = "verify",
                             .tier = "warn",
                             .message = "y",
                             .percent = 40,
                             .bytes = 12,
                             .total = 0,
                             .eta_ms = 7,
                             .code = "SMOKE_FAIL",
                             .at = stamped});
                  EXPECT_TRUE(task.before_commit().has_value());
                  EXPECT_TRUE(task.after_commit().has_value());
                  installresult::Result result = TaskResult("done");
                  result.stage = "adopt";
                  result.version = "1.2.3";
                  result.source_used = "mirror";
                  result.committed = true;
                  return CoordinatedTask::Outcome{result, std::nullopt};
                }))
          .value();
  auto [final_snapshot, err] = handle.Wait();
  ASSERT_FALSE(err.has_value()) << err->Text();

  const std::vector<opsnapshot::OperationSnapshot> records = JournalSnapshots(root, handle.ID());
  ASSERT_EQ(records.size(), 6u);
  const auto now = installresult::Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.Now()));
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].seq, i + 1);
  EXPECT_EQ(records[0].state, "RUNNING");
  EXPECT_EQ(records[0].bytes, 0);
  // An event without bytes, total or ETA publishes -1; one without a time gets
  // the coordinator's clock.
  EXPECT_EQ(records[1].stage, "acquire");
  EXPECT_EQ(records[1].bytes, -1);
  EXPECT_EQ(records[1].total, 4096);
  EXPECT_EQ(records[1].eta_ms, -1);
  EXPECT_EQ(records[1].percent, -1);
  EXPECT_EQ(records[1].updated_at, now);
  EXPECT_EQ(records[2].code, "SMOKE_FAIL");
  EXPECT_EQ(records[2].total, -1);
  EXPECT_EQ(records[2].updated_at, stamped);
  EXPECT_EQ(records[3].state, "COMMITTING");
  EXPECT_EQ(records[3].stage, "adopt");
  EXPECT_EQ(records[3].code, "SMOKE_FAIL") << "entering the commit keeps the last code";
  EXPECT_FALSE(records[3].committed);
  EXPECT_EQ(records[4].state, "COMMITTING");
  EXPECT_TRUE(records[4].committed);
  EXPECT_EQ(records[5].state, "DONE");
  EXPECT_EQ(records[5].code, "");
  EXPECT_EQ(records[5].version, "1.2.3");
  EXPECT_EQ(records[5].source_used, "mirror");
  EXPECT_EQ(final_snapshot, records[5]);
  ASSERT_TRUE(handle.Result().has_value());
  EXPECT_EQ(handle.Result()->version, "1.2.3");
}

TEST(OperationCoordinator, FinalStateFollowsTheTaskOutcome) {
  const struct {
    const char* name;
    TaskFactory factory;
    const char* state;
    const char* code;
    std::optional<std::string> wait_error;  // Exact text.
    bool has_result;
  } cases[] = {
      {"done", Finishing("done"), "DONE", "", std::nullopt, true},
      {"post-commit code", Finishing("done_post_commit_error"), "DONE", "SMOKE_FAIL", std::nullopt, true},
      {"failed with code", Finishing("failed", "SMOKE_FAIL"), "FAILED", "SMOKE_FAIL", "SMOKE_FAIL", true},
      {"failed without code", Finishing("failed"), "FAILED", "INTERRUPTED", "INTERRUPTED", true},
      {"cancelled result", Finishing("cancelled"), "CANCELLED", "CANCELLED", "CANCELLED", true},
      {"factory error", [] { return Result<std::unique_ptr<CoordinatedTask>>(Fail("no profile")); }, "FAILED",
       "INTERRUPTED", "INTERRUPTED", false},
      {"nil task", [] { return Result<std::unique_ptr<CoordinatedTask>>(nullptr); }, "FAILED", "INTERRUPTED",
       "INTERRUPTED", false},
      {"panic", FactoryOf([](ScriptedTask&, const ctx::Context&) -> CoordinatedTask::Outcome {
         throw Panic(std::string("task broke"));
       }),
       "FAILED", "INTERRUPTED", "INTERRUPTED", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    OperationCoordinator coordinator = NewOperationCoordinator(home.root() / "coord").value();
    TaskFactory factory = c.factory;
    if (std::string(c.name) == "post-commit code") {
      factory = FactoryOf([](ScriptedTask&, const ctx::Context&) {
        installresult::Result result = TaskResult("done_post_commit_error");
        result.post_commit_code = "SMOKE_FAIL";
        return CoordinatedTask::Outcome{result, std::nullopt};
      });
    }
    OperationHandle handle = StartTool(coordinator, home, factory).value();
    auto [snapshot, err] = handle.Wait();
    EXPECT_EQ(snapshot.state, c.state);
    EXPECT_EQ(snapshot.code, c.code);
    EXPECT_EQ(err ? std::optional<std::string>(err->Text()) : std::nullopt, c.wait_error);
    EXPECT_EQ(handle.TerminalResult().has_value(), c.has_result);
    EXPECT_EQ(handle.Result().has_value(), c.has_result && snapshot.state == std::string("DONE"));
    // The process goes on and the key is free again.
    EXPECT_FALSE(StartTool(coordinator, home, Finishing("done"))->Wait().err.has_value());
  }
}

TEST(OperationCoordinator, CancelBeforeTheCommitEndsCancelled) {
  TempHome home;
  OperationCoordinator coordinator = NewOperationCoordinator(home.root() / "coord").value();
  Latch started;
  Latch barrier_checked;
  std::optional<Error> barrier_refusal;
  OperationHandle handle =
      StartTool(coordinator, home, FactoryOf([&](ScriptedTask& task, const ctx::Context& run_ctx) {
                  started.Open();
                  run_ctx.WaitFor(std::chrono::seconds(60));
                  Result<void> commit = task.before_commit();
                  if (!commit) barrier_refusal = commit.error();
                  barrier_checked.Open();
                  // A different failure than the cancel still ends CANCELLED.
                  return CoordinatedTask::Outcome{TaskResult("failed", "SMOKE_FAIL"), std::nullopt};
                }))
          .value();
  ASSERT_TRUE(started.Wait());
  EXPECT_TRUE(handle.Cancel().has_value());
  EXPECT_TRUE(coordinator.Cancel(handle.ID()).has_value()) << "a repeated request returns nothing";
  auto [snapshot, err] = handle.Wait();
  EXPECT_EQ(snapshot.state, "CANCELLED");
  EXPECT_EQ(snapshot.code, "CANCELLED");
  EXPECT_EQ(CodeOf(err), "CANCELLED");
  ASSERT_TRUE(barrier_refusal.has_value()) << "the commit barrier refuses after a cancel";
  EXPECT_EQ(CodeOf(barrier_refusal), "CANCELLED");
  EXPECT_TRUE(handle.Cancel().has_value()) << "cancel of a finished operation returns nothing";

  Result<void> unknown = coordinator.Cancel("0123456789abcdef0123456789abcdef");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "operation not found");
}

TEST(OperationCoordinator, CancelAfterTheCommitBeganIsTooLate) {
  TempHome home;
  OperationCoordinator coordinator = NewOperationCoordinator(home.root() / "coord").value();
  Latch committing;
  Latch release;
  OperationHandle handle =
      StartTool(coordinator, home, FactoryOf([&](ScriptedTask& task, const ctx::Context& run_ctx) {
                  EXPECT_TRUE(task.before_commit().has_value());
                  committing.Open();
                  release.Wait();
                  EXPECT_FALSE(run_ctx.Done()) << "a refused cancel leaves the run alone";
                  EXPECT_TRUE(task.after_commit().has_value());
                  installresult::Result result = TaskResult("done");
                  result.committed = true;
                  return CoordinatedTask::Outcome{result, std::nullopt};
                }))
          .value();
  ASSERT_TRUE(committing.Wait());
  EXPECT_EQ(handle.Snapshot().state, "COMMITTING");
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<void> refused = handle.Cancel();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Text(), "CANCEL_TOO_LATE");
  }
  release.Open();
  auto [snapshot, err] = handle.Wait();
  EXPECT_EQ(snapshot.state, "DONE") << ErrText(err);
  EXPECT_TRUE(snapshot.committed);
  EXPECT_EQ(snapshot.code, "") << "CANCEL_TOO_LATE is never stored";
}

TEST(OperationHandle, WaitContextEndingEarlyLeavesTheOperationRunning) {
  TempHome home;
  OperationCoordinator coordinator = NewOperationCoordinator(home.root() / "coord").value();
  Latch release;
  OperationHandle handle =
      StartTool(coordinator, home, FactoryOf([&](ScriptedTask& task, const ctx::Context&) {
                  task.emit({.stage = "resolve", .tier = "info"});
                  release.Wait();
                  return CoordinatedTask::Outcome{TaskResult("done"), std::nullopt};
                }))
          .value();
  ctx::Cancelable short_wait = ctx::WithTimeout(kBackground, std::chrono::milliseconds(20));
  auto [early, early_err] = handle.WaitContext(short_wait.context);
  ASSERT_TRUE(early_err.has_value());
  EXPECT_TRUE(errors::Is(*early_err, ctx::ErrDeadlineExceeded)) << early_err->Text();
  EXPECT_EQ(early.state, "RUNNING");

  release.Open();
  auto [snapshot, err] = handle.Wait();
  EXPECT_EQ(snapshot.state, "DONE") << ErrText(err);
  // Final and recorded: the outcome wins over an ended context.
  auto [again, again_err] = handle.WaitContext(short_wait.context);
  EXPECT_EQ(again.state, "DONE");
  EXPECT_FALSE(again_err.has_value()) << ErrText(again_err);
}

TEST(OperationHandle, SubscribersSeeEveryDurableChangeInOrderThenTheClose) {
  TempHome home;
  OperationCoordinator coordinator = NewOperationCoordinator(home.root() / "coord").value();
  Latch subscribed;
  OperationHandle handle =
      StartTool(coordinator, home, FactoryOf([&](ScriptedTask& task, const ctx::Context&) {
                  subscribed.Wait();
                  for (int i = 1; i <= 20; ++i) {
                    task.emit({.stage = "acquire", .tier = "info", .percent = i * 5});
                  }
                  return CoordinatedTask::Outcome{TaskResult("done"), std::nullopt};
                }))
          .value();
  Subscription fast = handle.Subscribe();
  Subscription never_read = handle.Subscribe();
  subscribed.Open();

  std::vector<opsnapshot::OperationSnapshot> seen;
  for (;;) {
    Result<std::optional<opsnapshot::OperationSnapshot>> next = fast.channel.Receive(kBackground);
    ASSERT_TRUE(next.has_value());
    if (!next->has_value()) break;
    seen.push_back(**next);
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().seq, 1u) << "the current snapshot comes first";
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].seq, seen[i - 1].seq);
  EXPECT_EQ(seen.back().state, "DONE");
  EXPECT_EQ(seen.back().seq, 22u);

  // A subscriber that never read holds only the latest: the final snapshot.
  auto held = never_read.channel.Receive(kBackground);
  ASSERT_TRUE(held.has_value() && held->has_value());
  EXPECT_EQ((*held)->state, "DONE");
  EXPECT_FALSE(never_read.channel.Receive(kBackground)->has_value());
  never_read.unsubscribe();
  never_read.unsubscribe();

  // On a finished operation: exactly the final snapshot, then the close.
  Subscription late = handle.Subscribe();
  auto only = late.channel.Receive(kBackground);
  ASSERT_TRUE(only.has_value() && only->has_value());
  EXPECT_EQ((*only)->state, "DONE");
  EXPECT_FALSE(late.channel.Receive(kBackground)->has_value());
  late.unsubscribe();
}

TEST(OperationHandle, UnsubscribeClosesTheChannel) {
  TempHome home;
  OperationCoordinator coordinator = NewOperationCoordinator(home.root() / "coord").value();
  Latch release;
  OperationHandle handle =
      StartTool(coordinator, home, FactoryOf([&](ScriptedTask& task, const ctx::Context&) {
                  release.Wait();
                  task.emit({.stage = "acquire", .tier = "info"});
                  return CoordinatedTask::Outcome{TaskResult("done"), std::nullopt};
                }))
          .value();
  Subscription sub = handle.Subscribe();
  sub.unsubscribe();
  auto first = sub.channel.Receive(kBackground);
  ASSERT_TRUE(first.has_value() && first->has_value()) << "the snapshot put before stays readable";
  EXPECT_EQ((*first)->seq, 1u);
  EXPECT_FALSE(sub.channel.Receive(kBackground)->has_value()) << "then the close";
  sub.unsubscribe();
  release.Open();
  EXPECT_FALSE(handle.Wait().err.has_value());
}

TEST(OperationCoordinator, RetainsTheConfiguredNumberOfFinishedOperations) {
  const struct {
    int limit;
    std::size_t retained;
  } cases[] = {{1, 1}, {0, 128}, {-5, 128}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    TempHome home;
    const fs::path root = home.root() / "coord";
    OperationCoordinator coordinator = NewOperationCoordinatorWithOptions(root, c.limit).value();
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < c.retained + 1; ++i) {
      OperationHandle handle = StartTool(coordinator, home, Finishing("done")).value();
      ASSERT_FALSE(handle.Wait().err.has_value());
      ids.push_back(handle.ID());
    }
    EXPECT_EQ(JournalFiles(root).size(), c.retained);
    EXPECT_FALSE(coordinator.Recovered(ids.front()).has_value()) << "the oldest went first";
    EXPECT_TRUE(coordinator.Recovered(ids.back()).has_value());
    const fs::path pruned = opjournal::OperationJournalPath(root, ids.front());
    EXPECT_FALSE(fs::exists(pruned));
    EXPECT_FALSE(fs::exists(pruned.string() + ".lock")) << "lock files go with their journal";
    EXPECT_FALSE(fs::exists(pruned.string() + ".owner.lock"));
    EXPECT_TRUE(fs::exists(opjournal::OperationJournalPath(root, ids.back()).string() + ".owner.lock"));
    EXPECT_FALSE(coordinator.CleanupError().has_value());
  }
}

TEST(OperationCoordinator, PruningReportsAJournalItCannotDelete) {
  TempHome home;
  const fs::path root = home.root() / "coord";
  OperationCoordinator coordinator = NewOperationCoordinatorWithOptions(root, 1).value();
  std::atomic<bool> refuse{true};
  coordinator.SetRemoveJournalForTest([&](const fs::path& path) -> Result<void> {
    if (refuse.load()) return Fail(errors::PathErrno("remove", path.string(), EBUSY));
    return opjournal::RemoveOperationJournal(path);
  });
  auto run = [&] {
    OperationHandle handle = StartTool(coordinator, home, Finishing("done")).value();
    EXPECT_FALSE(handle.Wait().err.has_value());
    return handle.ID();
  };
  const std::string first = run();
  const std::string second = run();
  ASSERT_TRUE(coordinator.CleanupError().has_value());
  const SysError* cause = errors::As<SysError>(*coordinator.CleanupError());
  ASSERT_NE(cause, nullptr) << coordinator.CleanupError()->Text();
  EXPECT_EQ(cause->code, EBUSY);
  EXPECT_TRUE(coordinator.Recovered(first).has_value()) << "kept while its journal stays";

  refuse = false;
  run();
  EXPECT_FALSE(coordinator.Recovered(first).has_value());
  EXPECT_FALSE(coordinator.Recovered(second).has_value());
  EXPECT_TRUE(coordinator.CleanupError().has_value()) << "a later success does not clear the report";
}

TEST(OperationCoordinator, ConstructionReportsQuarantinedJournals) {
  TempHome home;
  const fs::path root = home.root() / "coord";
  fs::create_directories(root / "operations");
  std::ofstream(root / "operations" / "broken.jsonl") << "{\"schema\":2,\"key_hash\":\"x\"}\n";
  Result<OperationCoordinator> coordinator = NewOperationCoordinator(root);
  ASSERT_TRUE(coordinator.has_value()) << coordinator.error().Text();
  EXPECT_EQ(coordinator->QuarantinedJournals(), std::vector<std::string>{"quarantined:broken.jsonl"});
  EXPECT_TRUE(fs::exists(root / "operations" / "quarantine" / "broken.jsonl.corrupt"));
}

TEST(OperationCoordinator, TwoJournalsEndingWithOneIdLeaveTheRootWorking) {
  TempHome home;
  const fs::path root = home.root() / "coord";
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string key_hash(64, 'a');
  OperationSnapshot done{.operation_id = id, .seq = 1, .state = "DONE", .updated_at = {}};
  OperationSnapshot running{.operation_id = id, .seq = 1, .state = "RUNNING", .updated_at = {}};
  const std::string done_line = opjournal::EncodeOperationJournalLine(key_hash, done).value() + "\n";
  const std::string running_line = opjournal::EncodeOperationJournalLine(key_hash, running).value() + "\n";
  fs::create_directories(root / "operations");
  std::ofstream(root / "operations" / (id + ".jsonl")) << done_line;
  std::ofstream(root / "operations" / "restored-copy.jsonl") << running_line;

  Result<OperationCoordinator> coordinator = NewOperationCoordinator(root);
  ASSERT_TRUE(coordinator.has_value()) << coordinator.error().Text();
  EXPECT_EQ(coordinator->QuarantinedJournals(), std::vector<std::string>{"quarantined:restored-copy.jsonl"});
  EXPECT_EQ(TempHome::Read(root / "operations" / "quarantine" / "restored-copy.jsonl.corrupt"), running_line);
  std::optional<OperationHandle> recovered = coordinator->Recovered(id);
  ASSERT_TRUE(recovered.has_value());
  EXPECT_EQ(recovered->Snapshot().state, "DONE") << "the copy was not settled in its place";
  OperationHandle fresh = StartTool(*coordinator, home, Finishing("done")).value();
  EXPECT_FALSE(fresh.Wait().err.has_value());
  EXPECT_TRUE(NewOperationCoordinator(root).has_value());
}

TEST(OperationCoordinator, RefusesKeysItCannotForm) {
  TempHome home;
  OperationCoordinator coordinator = NewOperationCoordinator(home.root() / "coord").value();
  Result<OperationHandle> blank = coordinator.StartOrJoin(kBackground, "  ", "/tmp", Finishing("done"));
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Text(), "contract id required");
  Result<OperationHandle> no_root = coordinator.StartOrJoin(kBackground, "tool", "", Finishing("done"));
  ASSERT_FALSE(no_root.has_value());
  EXPECT_EQ(no_root.error().Text(), "invalid destination root");
  EXPECT_TRUE(JournalFiles(home.root() / "coord").empty());
}

}  // namespace
}  // namespace zolt::cliinstall::opcoordinator
