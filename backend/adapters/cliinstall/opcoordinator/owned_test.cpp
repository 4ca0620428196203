#include "backend/adapters/cliinstall/opcoordinator/owned.h"

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "backend/adapters/cliinstall/opcoordinator/coordinator.h"
#include "backend/adapters/cliinstall/opcoordinator/tasks_testing.h"
#include "backend/adapters/cliinstall/opjournal/test_seams.h"
#include "backend/adapters/cliinstall/oplocks/locks.h"
#include "backend/adapters/cliinstall/opsnapshot/operation_errors.h"
#include "backend/contract/errors/panic.h"
#include "testsupport/temp_home.h"

namespace zolt::cliinstall::opcoordinator {
namespace {

namespace fs = std::filesystem;
using opsnapshot::OperationSnapshot;
using opsnapshot::OperationTargetSnapshot;
using testing::CodeOf;
using testing::ErrText;
using testing::JournalSnapshots;
using testing::Latch;
using testsupport::TempHome;

const ctx::Context kBackground = ctx::Context::Background();

OwnedOperationSpec Spec(const TempHome& home, std::vector<std::string> targets = {"t1", "t2"}) {
  OwnedOperationSpec spec;
  spec.contract_id = "task-worktree";
  spec.destination_root = (home.root() / "repo").string();
  spec.kind = "worktree";
  spec.plan_id = "plan-1";
  spec.plan_generation = "1";
  spec.target_set_digest = "digest";
  spec.scope_id = "scope-1";
  spec.target_ids = std::move(targets);
  spec.complete_outcomes = {"applied", "already_satisfied"};
  return spec;
}

OwnedOperationFunc Returning(OwnedOperationResult result, std::optional<Error> err = std::nullopt) {
  return [result, err](const ctx::Context&, OwnedOperationReporter&) { return OwnedRunOutcome{result, err}; };
}

std::string Repeat(std::size_t n) { return std::string(n, 'k'); }

TEST(OwnedOperation, SpecValidation) {
  const struct {
    const char* name;
    std::function<void(OwnedOperationSpec&)> change;
    const char* error;  // Empty: accepted.
  } cases[] = {
      {"no contract", [](auto& s) { s.contract_id = "  "; },
       "owned operation requires runner, contract, and destination"},
      {"no destination", [](auto& s) { s.destination_root = ""; },
       "owned operation requires runner, contract, and destination"},
      {"no plan generation", [](auto& s) { s.plan_generation = ""; },
       "owned operation requires kind and complete plan identity"},
      {"no kind", [](auto& s) { s.kind = ""; }, "owned operation requires kind and complete plan identity"},
      {"no targets", [](auto& s) { s.target_ids.clear(); }, "owned operation target count is out of range"},
      {"64 targets",
       [](auto& s) {
         s.target_ids.clear();
         for (int i = 0; i < 64; ++i) s.target_ids.push_back("t" + std::to_string(i));
       },
       ""},
      {"65 targets",
       [](auto& s) {
         s.target_ids.clear();
         for (int i = 0; i < 65; ++i) s.target_ids.push_back("t" + std::to_string(i));
       },
       "owned operation target count is out of range"},
      {"no outcomes", [](auto& s) { s.complete_outcomes.clear(); },
       "owned operation requires complete outcomes"},
      {"refs mismatch", [](auto& s) { s.target_refs = {"r1"}; },
       "owned operation target refs do not match targets"},
      {"66 audit keys",
       [](auto& s) {
         for (int i = 0; i < 66; ++i) s.audit_keys.push_back("a" + std::to_string(i));
       },
       ""},
      {"67 audit keys",
       [](auto& s) {
         for (int i = 0; i < 67; ++i) s.audit_keys.push_back("a" + std::to_string(i));
       },
       "owned operation audit metadata is out of range"},
      {"more provenance than keys",
       [](auto& s) {
         s.audit_provenance = {{"a", "p"}};
       },
       "owned operation audit metadata is out of range"},
      {"audit key of 256 bytes", [](auto& s) { s.audit_keys = {Repeat(256)}; }, ""},
      {"audit key of 257 bytes", [](auto& s) { s.audit_keys = {Repeat(257)}; },
       "owned operation audit key is invalid"},
      {"empty audit key", [](auto& s) { s.audit_keys = {""}; }, "owned operation audit key is invalid"},
      {"duplicate audit key",
       [](auto& s) {
         s.audit_keys = {"a", "a"};
       },
       "owned operation audit key is duplicated"},
      {"provenance of 256 bytes",
       [](auto& s) {
         s.audit_keys = {"a"};
         s.audit_provenance = {{"a", Repeat(256)}};
       },
       ""},
      {"provenance of 257 bytes",
       [](auto& s) {
         s.audit_keys = {"a"};
         s.audit_provenance = {{"a", Repeat(257)}};
       },
       "owned operation audit provenance is invalid"},
      {"provenance of another key",
       [](auto& s) {
         s.audit_keys = {"a"};
         s.audit_provenance = {{"b", "p"}};
       },
       "owned operation audit provenance is invalid"},
      {"empty target id",
       [](auto& s) {
         s.target_ids = {"t1", ""};
       },
       "owned operation target id is empty"},
      {"duplicate target id",
       [](auto& s) {
         s.target_ids = {"t1", "t1"};
       },
       "owned operation target id is duplicated"},
      {"NUL in a plan part", [](auto& s) { s.plan_id = std::string("p\0q", 3); }, "contract id required"},
  };
  TempHome home;
  OperationCoordinator coordinator = NewOperationCoordinator(home.root() / "coord").value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OwnedOperationSpec spec = Spec(home);
    c.change(spec);
    Result<OperationHandle> started = coordinator.StartOrJoinOwned(kBackground, spec, Returning({}));
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(started.has_value()) << started.error().Text();
      started->Wait();
    } else {
      ASSERT_FALSE(started.has_value());
      EXPECT_EQ(started.error().Text(), c.error);
    }
  }
  Result<OperationHandle> no_runner = coordinator.StartOrJoinOwned(kBackground, Spec(home), nullptr);
  ASSERT_FALSE(no_runner.has_value());
  EXPECT_EQ(no_runner.error().Text(), "owned operation requires runner, contract, and destination");
}

TEST(OwnedOperation, StartsWithTheSpecsFieldsAndPlannedTargets) {
  TempHome home;
  const fs::path root = home.root() / "coord";
  OperationCoordinator coordinator = NewOperationCoordinator(root).value();
  OwnedOperationSpec spec = Spec(home);
  spec.target_refs = {"r1", "r2"};
  spec.runtime_id = "rt";
  spec.scope = "task";
  spec.action = "create";
  spec.audit_keys = {"audit-a"};
  spec.audit_provenance = {{"audit-a", "from plan"}};
  OperationHandle handle = coordinator.StartOrJoinOwned(kBackground, spec, Returning({})).value();
  handle.Wait();
  const OperationSnapshot first = JournalSnapshots(root, handle.ID()).front();
  EXPECT_EQ(first.seq, 1u);
  EXPECT_EQ(first.state, "RUNNING");
  EXPECT_EQ(first.kind, "worktree");
  EXPECT_EQ(first.plan_id, "plan-1");
  EXPECT_EQ(first.runtime_id, "rt");
  EXPECT_EQ(first.scope, "task");
  EXPECT_EQ(first.action, "create");
  EXPECT_EQ(first.pending_audits, std::vector<std::string>{"audit-a"});
  EXPECT_EQ(first.audit_provenance.at("audit-a"), "from plan");
  EXPECT_EQ(first.complete_outcomes, (std::vector<std::string>{"applied", "already_satisfied"}));
  EXPECT_EQ(first.percent, -1);
  EXPECT_EQ(first.bytes, -1);
  EXPECT_EQ(first.total, -1);
  EXPECT_EQ(first.eta_ms, -1);
  ASSERT_EQ(first.targets.size(), 2u);
  EXPECT_EQ(first.targets[0].target_ref, "r1");
  EXPECT_EQ(first.targets[1].target_ref, "r2");
  EXPECT_EQ(first.targets[1].state, "planned");
  EXPECT_EQ(first.targets[1].updated_at, first.updated_at);

  OwnedOperationSpec plain = Spec(home);
  plain.plan_id = "plan-2";
  OperationHandle without_refs = coordinator.StartOrJoinOwned(kBackground, plain, Returning({})).value();
  without_refs.Wait();
  const OperationSnapshot plain_first = JournalSnapshots(root, without_refs.ID()).front();
  for (const auto& target : plain_first.targets) {
    EXPECT_EQ(target.target_ref, "");
  }
}

TEST(OwnedOperation, SamePlanJoinsAndAnotherPlanOfTheLeaseIsRefused) {
  TempHome home;
  OperationCoordinator coordinator = NewOperationCoordinator(home.root() / "coord").value();
  Latch release;
  std::atomic<int> second_runs{0};
  OperationHandle first = coordinator
                              .StartOrJoinOwned(kBackground, Spec(home),
                                                [&](const ctx::Context&, OwnedOperationReporter&) {
                                                  release.Wait();
                                                  return OwnedRunOutcome{};
                                                })
                              .value();
  Result<OperationHandle> joined = coordinator.StartOrJoinOwned(
      kBackground, Spec(home), [&](const ctx::Context&, OwnedOperationReporter&) {
        ++second_runs;
        return OwnedRunOutcome{};
      });
  ASSERT_TRUE(joined.has_value()) << joined.error().Text();
  EXPECT_EQ(joined->ID(), first.ID());

  // Same owner, kind and lease, another plan: excluded by the lease.
  OwnedOperationSpec other = Spec(home);
  other.plan_id = "plan-2";
  Result<OperationHandle> refused = coordinator.StartOrJoinOwned(kBackground, other, Returning({}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(errors::Is(refused.error(), oplocks::ErrOperationJournalLiveOwner)) << refused.error().Text();
  // Another lease name is free.
  other.lease_id = "lease-2";
  Result<OperationHandle> own_lease = coordinator.StartOrJoinOwned(kBackground, other, Returning({}));
  ASSERT_TRUE(own_lease.has_value()) << own_lease.error().Text();
  own_lease->Wait();

  release.Open();
  first.Wait();
  EXPECT_EQ(second_runs.load(), 0);
  OperationHandle again = coordinator.StartOrJoinOwned(kBackground, Spec(home), Returning({})).value();
  EXPECT_NE(again.ID(), first.ID());
  again.Wait();
}

TEST(OwnedOperation, FinishFollowsTheRunnerAndTheTargets) {
  using Steps = std::function<void(OwnedOperationReporter&)>;
  const Steps settle_both = [](OwnedOperationReporter& r) {
    EXPECT_TRUE(r.TargetExecuting("t1").has_value());
    EXPECT_TRUE(r.TargetSettled("t1", "applied", "", true, true).has_value());
    EXPECT_TRUE(r.TargetSettled("t2", "already_satisfied", "", false, true).has_value());
  };
  const struct {
    const char* name;
    Steps steps;
    OwnedOperationResult result;
    std::optional<Error> err;
    const char* state;
    const char* code;
    std::vector<std::string> target_codes;
  } cases[] = {
      {"complete", settle_both, {.complete = true}, std::nullopt, "DONE", "", {"", ""}},
      {"complete with a code",
       settle_both,
       {.complete = true, .code = "NOTE"},
       std::nullopt,
       "DONE",
       "NOTE",
       {"", ""}},
      {"one target still executing",
       [](OwnedOperationReporter& r) {
         EXPECT_TRUE(r.TargetSettled("t1", "applied", "", true, true).has_value());
         EXPECT_TRUE(r.TargetExecuting("t2").has_value());
       },
       {.complete = true},
       std::nullopt,
       "FAILED",
       "INTERRUPTED",
       {"", "EXECUTION_FAILED"}},
      {"not complete with a code",
       [](OwnedOperationReporter&) {},
       {.code = "PLAN_STALE"},
       std::nullopt,
       "FAILED",
       "PLAN_STALE",
       {"NOT_ATTEMPTED", "NOT_ATTEMPTED"}},
      {"unverified target",
       [](OwnedOperationReporter& r) {
         EXPECT_TRUE(r.TargetSettled("t1", "applied", "", true, false).has_value());
         EXPECT_TRUE(r.TargetSettled("t2", "applied", "", true, true).has_value());
       },
       {.complete = true},
       std::nullopt,
       "FAILED",
       "INTERRUPTED",
       {"", ""}},
      {"runner error",
       settle_both,
       {.complete = true},
       Error("lost the repo"),
       "FAILED",
       "INTERRUPTED",
       {"", ""}},
      {"interrupted",
       [](OwnedOperationReporter& r) { EXPECT_TRUE(r.TargetCommitting("t1").has_value()); },
       {.interrupted = true},
       std::nullopt,
       "INTERRUPTED",
       "INTERRUPTED",
       {"EXECUTION_FAILED", "NOT_ATTEMPTED"}},
      {"panic",
       [](OwnedOperationReporter&) { throw Panic(std::string("runner broke")); },
       {},
       std::nullopt,
       "FAILED",
       "INTERRUPTED",
       {"NOT_ATTEMPTED", "NOT_ATTEMPTED"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    OperationCoordinator coordinator = NewOperationCoordinator(home.root() / "coord").value();
    OperationHandle handle =
        coordinator
            .StartOrJoinOwned(kBackground, Spec(home),
                              [&](const ctx::Context&, OwnedOperationReporter& reporter) {
                                c.steps(reporter);
                                return OwnedRunOutcome{c.result, c.err};
                              })
            .value();
    auto [snap, err] = handle.Wait();
    EXPECT_EQ(snap.state, c.state);
    EXPECT_EQ(snap.code, c.code);
    ASSERT_EQ(snap.targets.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(snap.targets[i].state, "terminal");
      EXPECT_EQ(snap.targets[i].code, c.target_codes[i]) << i;
    }
    EXPECT_EQ(CodeOf(err), snap.state == std::string("DONE") ? "" : c.code);
    EXPECT_FALSE(handle.TerminalResult().has_value()) << "owned operations run no task";
  }
}

TEST(OwnedOperation, CancelRefusesNewWorkButNotSettling) {
  TempHome home;
  OperationCoordinator coordinator = NewOperationCoordinator(home.root() / "coord").value();
  Latch running;
  Latch cancelled;
  OperationHandle handle =
      coordinator
          .StartOrJoinOwned(kBackground, Spec(home, {"t1", "t2", "t3"}),
                            [&](const ctx::Context& run_ctx, OwnedOperationReporter& r) {
                              EXPECT_TRUE(r.TargetExecuting("t1").has_value());
                              running.Open();
                              cancelled.Wait();
                              EXPECT_TRUE(run_ctx.Done());
                              EXPECT_EQ(CodeOf(r.TargetExecuting("t2").error()), "CANCELLED");
                              EXPECT_EQ(CodeOf(r.TargetCommitting("t1").error()), "CANCELLED");
                              EXPECT_TRUE(r.TargetSettled("t1", "applied", "", true, true).has_value());
                              return OwnedRunOutcome{{}, *run_ctx.Err()};
                            })
          .value();
  ASSERT_TRUE(running.Wait());
  EXPECT_TRUE(handle.Cancel().has_value());
  cancelled.Open();
  auto [snap, err] = handle.Wait();
  EXPECT_EQ(snap.state, "CANCELLED");
  EXPECT_EQ(CodeOf(err), "CANCELLED");
  EXPECT_EQ(snap.targets[0].outcome, "applied");
  EXPECT_EQ(snap.targets[1].code, "CANCELLED");
  EXPECT_EQ(snap.targets[1].recovery, "CANCELLED");
  EXPECT_EQ(snap.targets[2].code, "CANCELLED");
  EXPECT_TRUE(snap.committed);
}

TEST(OwnedOperation, CommittingTargetHoldsTheCommitBarrier) {
  TempHome home;
  OperationCoordinator coordinator = NewOperationCoordinator(home.root() / "coord").value();
  Latch committing;
  Latch release;
  OperationHandle handle =
      coordinator
          .StartOrJoinOwned(kBackground, Spec(home, {"t1"}),
                            [&](const ctx::Context&, OwnedOperationReporter& r) {
                              EXPECT_TRUE(r.TargetCommitting("t1").has_value());
                              committing.Open();
                              release.Wait();
                              EXPECT_TRUE(r.TargetSettled("t1", "applied", "", true, true).has_value());
                              return OwnedRunOutcome{{.complete = true}, std::nullopt};
                            })
          .value();
  ASSERT_TRUE(committing.Wait());
  EXPECT_EQ(handle.Snapshot().state, "COMMITTING");
  EXPECT_EQ(handle.Cancel().error().Text(), "CANCEL_TOO_LATE");
  release.Open();
  EXPECT_EQ(handle.Wait().snapshot.state, "DONE");
}

TEST(OwnedOperationReporter, RefusesWhatItCannotRecord) {
  TempHome home;
  OperationCoordinator coordinator = NewOperationCoordinator(home.root() / "coord").value();
  std::optional<OwnedOperationReporter> kept;
  OperationHandle handle =
      coordinator
          .StartOrJoinOwned(
              kBackground, Spec(home),
              [&](const ctx::Context&, OwnedOperationReporter& r) {
                kept = r;
                EXPECT_EQ(r.TargetExecuting("nope").error().Text(), "operation target not found");
                EXPECT_TRUE(r.TargetSettledWithRef("t1", "applied", "", "ref-1", false, true).has_value());
                EXPECT_EQ(r.TargetExecuting("t1").error().Text(), "operation target is terminal");
                EXPECT_EQ(r.TargetSettledWithRef("t2", "applied", "", "", false, true).error().Text(),
                          "invalid settled target ref");
                EXPECT_EQ(
                    r.TargetSettledWithRef("t2", "applied", "", Repeat(257), false, false).error().Text(),
                    "invalid settled target ref");
                EXPECT_TRUE(
                    r.TargetSettledWithRef("t2", "failed", "X", Repeat(256), false, false).has_value());
                return OwnedRunOutcome{};
              })
          .value();
  auto [snap, err] = handle.Wait();
  EXPECT_EQ(snap.targets[0].target_ref, "ref-1");
  EXPECT_EQ(snap.targets[1].target_ref, Repeat(256));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->OperationID(), handle.ID());
  EXPECT_EQ(kept->TargetSettled("t2", "applied", "", true, true).error().Text(), "operation is terminal");
  EXPECT_EQ(OwnedOperationReporter().OperationID(), "");

  // An empty reference with verified false clears a seeded one.
  OwnedOperationSpec seeded = Spec(home, {"t1"});
  seeded.plan_id = "plan-2";
  seeded.lease_id = "other";
  seeded.target_refs = {"seed"};
  OperationHandle cleared =
      coordinator
          .StartOrJoinOwned(
              kBackground, seeded,
              [](const ctx::Context&, OwnedOperationReporter& r) {
                EXPECT_TRUE(r.TargetSettledWithRef("t1", "failed", "", "", false, false).has_value());
                return OwnedRunOutcome{};
              })
          .value();
  EXPECT_EQ(cleared.Wait().snapshot.targets[0].target_ref, "");
}

TEST(OwnedOperationReporter, CommittedChangeThatFailedToPersistReachesTheNextRecord) {
  TempHome home;
  const fs::path root = home.root() / "coord";
  std::atomic<int> failures_left{1};
  opjournal::AppendFaultForTest fault(
      [&](std::string_view, const OperationSnapshot& snap) -> std::optional<Error> {
        if (!snap.targets.empty() && snap.targets[0].committed && failures_left.fetch_sub(1) > 0) {
          return errors::Errno(ENOSPC);
        }
        return std::nullopt;
      });
  OperationCoordinator coordinator = NewOperationCoordinator(root).value();
  OperationHandle handle =
      coordinator
          .StartOrJoinOwned(kBackground, Spec(home),
                            [&](const ctx::Context&, OwnedOperationReporter& r) {
                              EXPECT_FALSE(r.TargetSettled("t1", "applied", "", true, true).has_value());
                              EXPECT_TRUE(r.TargetSettled("t2", "applied", "", true, true).has_value());
                              return OwnedRunOutcome{{.complete = true}, std::nullopt};
                            })
          .value();
  auto [snap, err] = handle.Wait();
  EXPECT_EQ(snap.state, "DONE") << ErrText(err);
  const std::vector<OperationSnapshot> records = JournalSnapshots(root, handle.ID());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].targets[0].state, "terminal") << "the lost commit of t1 came with t2's record";
  EXPECT_TRUE(records[1].targets[0].committed);
}

TEST(OwnedOperation, ReconcileRefusesWhatDoesNotFit) {
  TempHome home;
  OperationCoordinator coordinator = NewOperationCoordinator(home.root() / "coord").value();
  OperationHandle done =
      coordinator.StartOrJoinOwned(kBackground, Spec(home), Returning({}, std::nullopt)).value();
  done.Wait();
  OwnedOperationSpec other = Spec(home);
  other.plan_id = "plan-2";
  OperationHandle interrupted =
      coordinator.StartOrJoinOwned(kBackground, other, Returning({.interrupted = true})).value();
  const OperationSnapshot snap = interrupted.Wait().snapshot;
  ASSERT_EQ(snap.state, "INTERRUPTED");
  ASSERT_EQ(coordinator.InterruptedOwnedOperations("worktree").size(), 1u);

  OperationTargetSnapshot t1 = snap.targets[0];
  OperationTargetSnapshot t2 = snap.targets[1];
  OperationTargetSnapshot open_t2 = t2;
  open_t2.state = "executing";
  const struct {
    const char* name;
    std::string id;
    std::vector<OperationTargetSnapshot> targets;
    const char* error;
  } cases[] = {
      {"unknown id", "ffffffffffffffffffffffffffffffff", {t1, t2}, "operation not found"},
      {"not interrupted", done.ID(), {t1, t2}, "operation is not an interrupted owned operation"},
      {"count changed", interrupted.ID(), {t1}, "reconciled target count changed"},
      {"repeated id", interrupted.ID(), {t1, t1}, "reconciled target identity is invalid"},
      {"not terminal", interrupted.ID(), {t1, open_t2}, "reconciled target identity is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<OperationHandle> refused = coordinator.ReconcileOwnedInterrupted(c.id, c.targets);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Text(), c.error);
  }
  EXPECT_EQ(interrupted.Snapshot(), snap) << "nothing changed";
  Result<OperationHandle> reconciled = coordinator.ReconcileOwnedInterrupted(interrupted.ID(), {t2, t1});
  ASSERT_TRUE(reconciled.has_value()) << reconciled.error().Text();
  EXPECT_EQ(reconciled->Snapshot().targets[0].target_id, "t2") << "taken as given";
  EXPECT_FALSE(reconciled->Snapshot().committed);
  EXPECT_TRUE(coordinator.InterruptedOwnedOperations("worktree").empty());
}

TEST(OwnedOperationQueries, LatestAndByID) {
  TempHome home;
  OperationCoordinator coordinator = NewOperationCoordinator(home.root() / "coord").value();
  clock::FakeClock clock(clock::WallTime(std::chrono::seconds(1'700'000'000)));
  coordinator.SetClockForTest(clock);
  std::vector<std::string> ids;
  for (const char* plan : {"p1", "p2"}) {
    OwnedOperationSpec spec = Spec(home);
    spec.plan_id = plan;
    OperationHandle handle = coordinator.StartOrJoinOwned(kBackground, spec, Returning({})).value();
    handle.Wait();
    ids.push_back(handle.ID());
    clock.Advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(coordinator.LatestOwnedOperation("worktree", "scope-1")->ID(), ids[1]);
  EXPECT_FALSE(coordinator.LatestOwnedOperation("worktree", "scope-2").has_value());
  EXPECT_FALSE(coordinator.LatestOwnedOperation("sync", "scope-1").has_value());
  EXPECT_EQ(coordinator.Operation(ids[0])->ID(), ids[0]);
  EXPECT_FALSE(coordinator.Operation("ffff").has_value());
}

TEST(OwnedOperationContractID, JoinsLengthPrefixedParts) {
  EXPECT_EQ(OwnedOperationContractID({"owned-scope", "sync", "s1"}), "11:owned-scope4:sync2:s1");
  EXPECT_EQ(OwnedOperationContractID({"a", "", "bc"}), "1:a0:2:bc");
}

}  // namespace
}  // namespace zolt::cliinstall::opcoordinator
