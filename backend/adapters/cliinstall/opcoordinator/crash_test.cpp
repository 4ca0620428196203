// Crash safety with real crashes: a child routine runs the real coordinator
// over a root, announces a point (right after a journal record is durable, or
// inside an owned operation's runner) and blocks; the test SIGKILLs it and
// builds a fresh coordinator over the same root.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/adapters/cliinstall/opcoordinator/coordinator.h"
#include "backend/adapters/cliinstall/opcoordinator/tasks_testing.h"
#include "backend/adapters/cliinstall/opjournal/test_seams.h"
#include "backend/adapters/cliinstall/oplocks/locks.h"
#include "backend/adapters/cliinstall/oplocks/operation_key.h"
#include "backend/adapters/cliinstall/opsnapshot/operation_errors.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_home.h"

namespace zolt::cliinstall::opcoordinator {
namespace {

namespace fs = std::filesystem;
using opsnapshot::OperationSnapshot;
using opsnapshot::OperationTargetSnapshot;
using testing::FactoryOf;
using testing::Finishing;
using testing::JournalFiles;
using testing::ScriptedTask;
using testing::TaskResult;
using testsupport::TempHome;

const ctx::Context kBackground = ctx::Context::Background();
constexpr std::string_view kKind = "worktree";

OwnedOperationSpec TwoTargetSpec(const std::string& dest) {
  return OwnedOperationSpec{.contract_id = "task-worktree",
                            .destination_root = dest,
                            .kind = std::string(kKind),
                            .plan_id = "plan-1",
                            .plan_generation = "1",
                            .target_set_digest = "digest",
                            .scope_id = "scope-1",
                            .target_ids = {"t1", "t2"},
                            .complete_outcomes = {"applied"}};
}

// args: root, destination, N. Starts an install whose task emits progress
// without end; dies (is killed) right after the record with seq N + 1 (the
// start record plus N progress records) is durable.
ZOLT_CHILD_ROUTINE(InstallUntilProgressRecord) {
  const std::string target_seq = std::to_string(std::stoi(args.at(2)) + 1) + " ";
  opjournal::KillPointHookForTest hook([&](std::string_view point, std::string_view detail) {
    if (point == opjournal::kKillPointRecordDurable && detail.starts_with(target_seq)) {
      testsupport::AnnounceForTest("record-durable");
      testsupport::BlockUntilKilled();
    }
  });
  OperationCoordinator coordinator = NewOperationCoordinator(args.at(0)).value();
  OperationHandle handle =
      coordinator
          .StartOrJoin(
              kBackground, "lark-cli", args.at(1), FactoryOf([](ScriptedTask& task, const ctx::Context&) {
                for (int i = 1;; ++i) {
                  task.emit({.stage = "acquire", .tier = "info", .percent = i % 100, .bytes = i * 1024});
                }
                return CoordinatedTask::Outcome{};
              }))
          .value();
  handle.Wait();
  return 1;  // Unreachable: the kill comes first.
}

// args: root, destination, scenario. Runs a two-target owned operation and
// blocks inside its runner at the scenario's point.
ZOLT_CHILD_ROUTINE(OwnedUntilPoint) {
  const std::string scenario = args.at(2);
  OperationCoordinator coordinator = NewOperationCoordinator(args.at(0)).value();
  OperationHandle handle =
      coordinator
          .StartOrJoinOwned(kBackground, TwoTargetSpec(args.at(1)),
                            [scenario](const ctx::Context&, OwnedOperationReporter& reporter) {
                              if (scenario == "committing") {
                                // t1 is committing, t2 still planned.
                                if (!reporter.TargetExecuting("t1") || !reporter.TargetCommitting("t1"))
                                  std::abort();
                              } else {
                                // Every target terminal and committed; the final record never comes.
                                if (!reporter.TargetSettled("t1", "applied", "", true, true) ||
                                    !reporter.TargetSettled("t2", "applied", "", true, true)) {
                                  std::abort();
                                }
                              }
                              testsupport::AnnounceForTest(scenario);
                              testsupport::BlockUntilKilled();
                              return OwnedRunOutcome{};
                            })
          .value();
  handle.Wait();
  return 1;
}

// args: root, destination. Holds a running operation until killed.
ZOLT_CHILD_ROUTINE(HoldRunningOperation) {
  OperationCoordinator coordinator = NewOperationCoordinator(args.at(0)).value();
  OperationHandle handle =
      coordinator
          .StartOrJoin(kBackground, "lark-cli", args.at(1), FactoryOf([](ScriptedTask&, const ctx::Context&) {
                         testsupport::AnnounceForTest("running");
                         testsupport::BlockUntilKilled();
                         return CoordinatedTask::Outcome{};
                       }))
          .value();
  handle.Wait();
  return 1;
}

// args: root, destination. Starts an install and blocks as its first record is
// about to be written: the journal exists, empty, and its owner lock is held.
ZOLT_CHILD_ROUTINE(StartUntilFirstRecord) {
  opjournal::AppendFaultForTest block([](std::string_view, const OperationSnapshot&) -> std::optional<Error> {
    testsupport::AnnounceForTest("first-record");
    testsupport::BlockUntilKilled();
  });
  OperationCoordinator coordinator = NewOperationCoordinator(args.at(0)).value();
  (void)coordinator.StartOrJoin(kBackground, "lark-cli", args.at(1), Finishing("done"));
  return 1;  // Unreachable: the kill comes first.
}

// args: root, destination, scope, operations, operations per coordinator.
// Runs owned operations of its own lease one after the other: builds a
// coordinator, runs up to the given number per coordinator, drops it and
// builds the next, until `operations` have finished, announcing "finished"
// after each. A construction refused for a live owner (another process runs
// an operation here) is tried again; every other failure ends the routine
// with its own exit code and a message.
ZOLT_CHILD_ROUTINE(OwnedOperationsInTurn) {
  const std::string& scope = args.at(2);
  const int operations = std::stoi(args.at(3));
  const int per_coordinator = std::stoi(args.at(4));
  OwnedOperationSpec spec = TwoTargetSpec(args.at(1));
  spec.scope_id = scope;
  spec.target_ids = {"t1"};
  const OwnedOperationFunc runner = [](const ctx::Context&, OwnedOperationReporter& reporter) {
    if (!reporter.TargetSettled("t1", "applied", "", true, true)) return OwnedRunOutcome{};
    return OwnedRunOutcome{.result = {.complete = true}, .err = std::nullopt};
  };
  const auto failed = [&](int code, std::string_view what, const std::string& text) {
    std::fprintf(stderr, "%s: %.*s: %s\n", scope.c_str(), static_cast<int>(what.size()), what.data(),
                 text.c_str());
    return code;
  };
  int finished = 0;
  while (finished < operations) {
    Result<OperationCoordinator> coordinator = NewOperationCoordinator(args.at(0));
    if (!coordinator) {
      if (errors::Is(coordinator.error(), oplocks::ErrOperationJournalLiveOwner)) continue;
      return failed(2, "construction", coordinator.error().Text());
    }
    for (int i = 0; i < per_coordinator && finished < operations; ++i, ++finished) {
      Result<OperationHandle> handle = coordinator->StartOrJoinOwned(kBackground, spec, runner);
      if (!handle) return failed(3, "start", handle.error().Text());
      auto [snapshot, err] = handle->Wait();
      if (snapshot.state != "DONE") return failed(4, "operation", snapshot.state + " " + testing::ErrText(err));
      testsupport::AnnounceForTest("finished");
    }
    if (std::optional<Error> cleanup = coordinator->CleanupError()) return failed(5, "prune", cleanup->Text());
  }
  return 0;
}

// Starts `routine`, waits for `point` and kills the child there.
void KillAt(std::string_view routine, std::vector<std::string> args, std::string_view point) {
  auto child = testsupport::SpawnChildRoutine(routine, std::move(args));
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  Result<void> announced = child->WaitAnnouncement(point);
  ASSERT_TRUE(announced.has_value()) << announced.error().Text();
  ASSERT_TRUE(child->Kill(SIGKILL).has_value());
  auto status = child->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL) << status->Text();
}

std::string OnlyJournalId(const fs::path& root) {
  const std::vector<fs::path> files = JournalFiles(root);
  EXPECT_EQ(files.size(), 1u);
  return files.empty() ? std::string() : files.front().stem().string();
}

TEST(CrashRecovery, RunningInstallIsSettledInterruptedWithOneAppendedLine) {
  constexpr int kProgressRecords = 3;
  TempHome home;
  const fs::path root = home.root() / "coord";
  const std::string dest = (home.root() / "tools").string();
  KillAt("InstallUntilProgressRecord", {root.string(), dest, std::to_string(kProgressRecords)},
         "record-durable");
  if (HasFatalFailure()) return;

  const std::string id = OnlyJournalId(root);
  const fs::path journal = opjournal::OperationJournalPath(root, id);
  const std::string before = TempHome::Read(journal).value();
  const auto records_before = opjournal::ReadOperationJournal(journal).value();
  ASSERT_EQ(records_before.size(), kProgressRecords + 1u);
  const OperationSnapshot last = records_before.back().snapshot;
  ASSERT_EQ(last.state, "RUNNING");

  {
    Result<OperationCoordinator> coordinator = NewOperationCoordinator(root);
    ASSERT_TRUE(coordinator.has_value()) << coordinator.error().Text();
    std::optional<OperationHandle> settled = coordinator->Recovered(id);
    ASSERT_TRUE(settled.has_value());
    auto [snapshot, err] = settled->Wait();
    EXPECT_EQ(snapshot.state, "INTERRUPTED");
    EXPECT_EQ(snapshot.code, "INTERRUPTED");
    EXPECT_EQ(snapshot.seq, last.seq + 1);
    EXPECT_EQ(snapshot.stage, last.stage);
    EXPECT_EQ(snapshot.bytes, last.bytes);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), "INTERRUPTED");
    EXPECT_FALSE(settled->TerminalResult().has_value()) << "read from a journal: no task result";
  }
  const std::string after = TempHome::Read(journal).value();
  ASSERT_TRUE(after.starts_with(before)) << "the old records stay byte for byte";
  const std::string appended = after.substr(before.size());
  EXPECT_EQ(std::count(appended.begin(), appended.end(), '\n'), 1) << appended;
  EXPECT_TRUE(appended.ends_with("\n"));

  // Found final now: a second construction appends nothing.
  {
    OperationCoordinator again = NewOperationCoordinator(root).value();
    EXPECT_EQ(again.Recovered(id)->Snapshot().state, "INTERRUPTED");
    EXPECT_EQ(TempHome::Read(journal).value(), after);

    // The key is free: a new operation with a new id.
    OperationHandle fresh = again.StartOrJoin(kBackground, "lark-cli", dest, Finishing("done")).value();
    EXPECT_NE(fresh.ID(), id);
    EXPECT_FALSE(fresh.Wait().err.has_value());
  }
  EXPECT_EQ(TempHome::Read(journal).value(), after);
}

TEST(CrashRecovery, OwnedOperationMidCommitHasItsTargetsFailedAndListedInterrupted) {
  TempHome home;
  const fs::path root = home.root() / "coord";
  const std::string dest = (home.root() / "repo").string();
  KillAt("OwnedUntilPoint", {root.string(), dest, "committing"}, "committing");
  if (HasFatalFailure()) return;
  const std::string id = OnlyJournalId(root);

  {
    OperationCoordinator coordinator = NewOperationCoordinator(root).value();
    std::vector<OperationHandle> interrupted = coordinator.InterruptedOwnedOperations(kKind);
    ASSERT_EQ(interrupted.size(), 1u);
    EXPECT_EQ(interrupted[0].ID(), id);
    const OperationSnapshot snap = interrupted[0].Snapshot();
    EXPECT_EQ(snap.state, "INTERRUPTED");
    EXPECT_EQ(snap.code, "INTERRUPTED");
    ASSERT_EQ(snap.targets.size(), 2u);
    EXPECT_EQ(snap.targets[0].state, "terminal");
    EXPECT_EQ(snap.targets[0].outcome, "failed");
    EXPECT_EQ(snap.targets[0].code, "INTERRUPTED");
    EXPECT_EQ(snap.targets[0].recovery, "INTERRUPTED");
    EXPECT_EQ(snap.targets[1].state, "terminal");
    EXPECT_EQ(snap.targets[1].outcome, "failed");
    EXPECT_EQ(snap.targets[1].code, "NOT_ATTEMPTED");
    EXPECT_EQ(snap.targets[1].recovery, "NOT_ATTEMPTED");
    EXPECT_TRUE(coordinator.InterruptedOwnedOperations("other-kind").empty());

    // The owner found t1 committed after all.
    std::vector<OperationTargetSnapshot> found = snap.targets;
    found[0].target_ref = "refs/heads/t1";
    found[0].outcome = "applied";
    found[0].code.clear();
    found[0].recovery.clear();
    found[0].committed = true;
    found[0].verified = true;
    Result<OperationHandle> reconciled = coordinator.ReconcileOwnedInterrupted(id, found);
    ASSERT_TRUE(reconciled.has_value()) << reconciled.error().Text();
    EXPECT_TRUE(reconciled->Snapshot().reconciled);
    EXPECT_TRUE(reconciled->Snapshot().committed);
    EXPECT_EQ(reconciled->Snapshot().state, "INTERRUPTED");
    EXPECT_EQ(reconciled->Snapshot().seq, snap.seq + 1);
    EXPECT_TRUE(coordinator.InterruptedOwnedOperations(kKind).empty());
  }

  // The amendment survives another restart.
  const fs::path journal = opjournal::OperationJournalPath(root, id);
  const std::string settled_bytes = TempHome::Read(journal).value();
  OperationCoordinator restarted = NewOperationCoordinator(root).value();
  EXPECT_EQ(TempHome::Read(journal).value(), settled_bytes);
  EXPECT_TRUE(restarted.InterruptedOwnedOperations(kKind).empty());
  std::optional<OperationHandle> latest = restarted.LatestOwnedOperation(kKind, "scope-1");
  ASSERT_TRUE(latest.has_value());
  const OperationSnapshot snap = latest->Snapshot();
  EXPECT_TRUE(snap.reconciled);
  EXPECT_EQ(snap.targets[0].outcome, "applied");
  EXPECT_EQ(snap.targets[0].target_ref, "refs/heads/t1");
  EXPECT_EQ(snap.targets[1].code, "NOT_ATTEMPTED");

  // Reconciling again changes nothing.
  ASSERT_TRUE(restarted.ReconcileOwnedInterrupted(id, snap.targets).has_value());
  EXPECT_EQ(TempHome::Read(journal).value(), settled_bytes);
}

TEST(CrashRecovery, OwnedOperationWithEveryTargetCommittedIsSettledDone) {
  TempHome home;
  const fs::path root = home.root() / "coord";
  KillAt("OwnedUntilPoint", {root.string(), (home.root() / "repo").string(), "settled"}, "settled");
  if (HasFatalFailure()) return;
  const std::string id = OnlyJournalId(root);

  OperationCoordinator coordinator = NewOperationCoordinator(root).value();
  std::optional<OperationHandle> handle = coordinator.Recovered(id);
  ASSERT_TRUE(handle.has_value());
  auto [snap, err] = handle->Wait();
  EXPECT_EQ(snap.state, "DONE");
  EXPECT_EQ(snap.code, "");
  EXPECT_FALSE(err.has_value()) << err->Text();
  EXPECT_TRUE(snap.committed);
  ASSERT_EQ(snap.targets.size(), 2u);
  for (const OperationTargetSnapshot& target : snap.targets) {
    EXPECT_EQ(target.outcome, "applied") << "settled targets are left as they were";
    EXPECT_EQ(target.recovery, "");
  }
  EXPECT_TRUE(coordinator.InterruptedOwnedOperations(kKind).empty());
}

TEST(CrashRecovery, LiveOwnerBlocksConstructionUntilItDies) {
  TempHome home;
  const fs::path root = home.root() / "coord";
  const std::string dest = (home.root() / "tools").string();
  auto child = testsupport::SpawnChildRoutine("HoldRunningOperation", {root.string(), dest});
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  ASSERT_TRUE(child->WaitAnnouncement("running").has_value());

  const auto started = std::chrono::steady_clock::now();
  Result<OperationCoordinator> refused = NewOperationCoordinator(root);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(errors::Is(refused.error(), oplocks::ErrOperationJournalLiveOwner)) << refused.error().Text();
  // The short try gives up 25 ms after the first refusal; allow for a slow machine.
  EXPECT_LT(waited, std::chrono::seconds(5));

  ASSERT_TRUE(child->Kill(SIGKILL).has_value());
  ASSERT_TRUE(child->Wait().has_value());
  Result<OperationCoordinator> recovered = NewOperationCoordinator(root);
  ASSERT_TRUE(recovered.has_value()) << recovered.error().Text();
  const std::string id = OnlyJournalId(root);
  EXPECT_EQ(recovered->Recovered(id)->Snapshot().state, "INTERRUPTED");
  EXPECT_FALSE(
      recovered->StartOrJoin(kBackground, "lark-cli", dest, Finishing("done"))->Wait().err.has_value());
}

TEST(CrashRecovery, StartKilledBeforeItsFirstRecordLeavesNothingBehind) {
  TempHome home;
  const fs::path root = home.root() / "coord";
  const std::string dest = (home.root() / "tools").string();
  auto child = testsupport::SpawnChildRoutine("StartUntilFirstRecord", {root.string(), dest});
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  ASSERT_TRUE(child->WaitAnnouncement("first-record").has_value());
  const std::string id = OnlyJournalId(root);
  const fs::path journal = opjournal::OperationJournalPath(root, id);
  ASSERT_EQ(fs::file_size(journal), 0u);

  // Its start is alive: the empty journal is its, not abandoned.
  Result<OperationCoordinator> refused = NewOperationCoordinator(root);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(errors::Is(refused.error(), oplocks::ErrOperationJournalLiveOwner)) << refused.error().Text();
  EXPECT_TRUE(fs::exists(journal));

  ASSERT_TRUE(child->Kill(SIGKILL).has_value());
  ASSERT_TRUE(child->Wait().has_value());
  Result<OperationCoordinator> coordinator = NewOperationCoordinator(root);
  ASSERT_TRUE(coordinator.has_value()) << coordinator.error().Text();
  EXPECT_FALSE(coordinator->Recovered(id).has_value());
  EXPECT_EQ(fs::directory_iterator(root / "operations"), fs::directory_iterator())
      << "neither the journal nor its lock files stay";
  EXPECT_FALSE(coordinator->StartOrJoin(kBackground, "lark-cli", dest, Finishing("done"))->Wait().err.has_value());
}

TEST(CrashRecovery, ProcessesFinishingAndDyingPastTheRetentionLeaveAWorkingRoot) {
  constexpr int kWorkers = 2;
  constexpr int kOperationsEach = 20;
  constexpr int kPerCoordinator = 10;
  TempHome home;
  const fs::path root = home.root() / "coord";
  const std::string dest = (home.root() / "repo").string();
  // The root holds as many finished operations as are retained, from an
  // earlier day: every operation that finishes now prunes one, while other
  // processes walk the journals to build their coordinators.
  fs::create_directories(root / "operations");
  for (int i = 0; i < kDefaultMaxTerminal; ++i) {
    const std::string id = oplocks::Sha256Hex(std::to_string(i)).substr(0, 32);
    const OperationSnapshot done{.operation_id = id, .seq = 1, .state = "DONE",
                                 .updated_at = std::chrono::sys_seconds(std::chrono::seconds(1'600'000'000 + i))};
    std::ofstream(opjournal::OperationJournalPath(root, id))
        << opjournal::EncodeOperationJournalLine(std::string(64, 'e'), done).value() << "\n";
  }

  std::vector<testsupport::ChildProcess> workers;
  for (int i = 0; i < kWorkers; ++i) {
    auto worker = testsupport::SpawnChildRoutine(
        "OwnedOperationsInTurn", {root.string(), dest, fmt::format("worker-{}", i), std::to_string(kOperationsEach),
                                  std::to_string(kPerCoordinator)});
    ASSERT_TRUE(worker.has_value()) << worker.error().Text();
    workers.push_back(std::move(*worker));
  }
  // Meanwhile others die wherever the kill finds them: in an operation, a
  // prune, the build of their next coordinator.
  const struct {
    int per_coordinator;
    int finished_before_kill;
  } victim_runs[] = {{1, 1}, {1000, 2}, {1000, 1}};
  std::vector<testsupport::ChildProcess> victims;
  for (std::size_t v = 0; v < std::size(victim_runs); ++v) {
    auto victim = testsupport::SpawnChildRoutine(
        "OwnedOperationsInTurn", {root.string(), dest, fmt::format("victim-{}", v), "1000",
                                  std::to_string(victim_runs[v].per_coordinator)});
    ASSERT_TRUE(victim.has_value()) << victim.error().Text();
    victims.push_back(std::move(*victim));
  }
  for (std::size_t v = 0; v < victims.size(); ++v) {
    SCOPED_TRACE(v);
    for (int finished = 0; finished < victim_runs[v].finished_before_kill; ++finished) {
      Result<void> announced = victims[v].WaitAnnouncement("finished", std::chrono::minutes(5));
      ASSERT_TRUE(announced.has_value()) << announced.error().Text();
    }
    ASSERT_TRUE(victims[v].Kill(SIGKILL).has_value());
    auto status = victims[v].Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal, SIGKILL) << status->Text();
  }
  for (testsupport::ChildProcess& worker : workers) {
    auto status = worker.Wait(std::chrono::minutes(5));
    ASSERT_TRUE(status.has_value()) << status.error().Text();
    EXPECT_EQ(status->code, 0) << status->Text();
  }

  Result<OperationCoordinator> coordinator = NewOperationCoordinator(root);
  ASSERT_TRUE(coordinator.has_value()) << coordinator.error().Text();
  EXPECT_FALSE(coordinator->CleanupError().has_value()) << coordinator->CleanupError()->Text();
  EXPECT_TRUE(coordinator->QuarantinedJournals().empty());
  EXPECT_FALSE(fs::exists(root / "operations" / "quarantine"));

  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(root / "operations")) names.insert(entry.path().filename());
  std::size_t journals = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    if (name.ends_with(".jsonl")) {
      ++journals;
      const auto records = opjournal::ReadOperationJournal(root / "operations" / name);
      ASSERT_TRUE(records.has_value()) << records.error().Text();
      ASSERT_FALSE(records->empty()) << "an empty journal is left";
      EXPECT_TRUE(opsnapshot::IsFinalState(records->back().snapshot.state)) << records->back().snapshot.state;
      continue;
    }
    std::string_view journal = name;
    if (journal.ends_with(".owner.lock")) journal.remove_suffix(std::string_view(".owner.lock").size());
    else if (journal.ends_with(".lock")) journal.remove_suffix(std::string_view(".lock").size());
    EXPECT_TRUE(names.contains(std::string(journal))) << "a lock file without its journal";
  }
  EXPECT_EQ(journals, static_cast<std::size_t>(kDefaultMaxTerminal));
  // And the root still runs operations.
  EXPECT_FALSE(coordinator->StartOrJoin(kBackground, "lark-cli", dest, Finishing("done"))->Wait().err.has_value());
}

}  // namespace
}  // namespace zolt::cliinstall::opcoordinator
