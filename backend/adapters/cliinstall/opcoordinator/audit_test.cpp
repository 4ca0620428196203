#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "backend/adapters/cliinstall/opcoordinator/coordinator.h"
#include "backend/adapters/cliinstall/opcoordinator/tasks_testing.h"
#include "testsupport/temp_home.h"

namespace zolt::cliinstall::opcoordinator {
namespace {

namespace fs = std::filesystem;
using opsnapshot::OperationSnapshot;
using testing::JournalFiles;
using testing::JournalSnapshots;
using testing::Latch;
using testing::StartTool;
using testsupport::TempHome;

const ctx::Context kBackground = ctx::Context::Background();

OwnedOperationSpec AuditSpec(const TempHome& home, std::string plan, std::vector<std::string> keys,
                             std::string scope = "scope-1") {
  OwnedOperationSpec spec;
  spec.contract_id = "hub-exchange";
  spec.destination_root = (home.root() / "hub").string();
  spec.kind = "exchange";
  spec.plan_id = std::move(plan);
  spec.plan_generation = "1";
  spec.target_set_digest = "digest";
  spec.scope_id = scope;
  spec.lease_id = spec.plan_id;  // Plans of this test never exclude each other.
  spec.audit_keys = std::move(keys);
  spec.target_ids = {"t1"};
  spec.complete_outcomes = {"applied"};
  return spec;
}

OwnedOperationFunc Done() {
  return [](const ctx::Context&, OwnedOperationReporter& r) {
    EXPECT_TRUE(r.TargetSettled("t1", "applied", "", true, true).has_value());
    return OwnedRunOutcome{{.complete = true}, std::nullopt};
  };
}

std::string Finished(OperationCoordinator& coordinator, const OwnedOperationSpec& spec) {
  OperationHandle handle = coordinator.StartOrJoinOwned(kBackground, spec, Done()).value();
  EXPECT_FALSE(handle.Wait().err.has_value());
  return handle.ID();
}

TEST(AuditOutbox, MarksAreRecordedOnceAndSurviveARestart) {
  TempHome home;
  const fs::path root = home.root() / "coord";
  std::string id;
  {
    OperationCoordinator coordinator = NewOperationCoordinator(root).value();
    Latch release;
    OperationHandle running =
        coordinator
            .StartOrJoinOwned(kBackground, AuditSpec(home, "p1", {"a", "b", "c"}),
                              [&](const ctx::Context&, OwnedOperationReporter& r) {
                                release.Wait();
                                EXPECT_TRUE(r.TargetSettled("t1", "applied", "", true, true).has_value());
                                return OwnedRunOutcome{{.complete = true}, std::nullopt};
                              })
            .value();
    id = running.ID();
    // While running, a mark is an ordinary published record.
    ASSERT_TRUE(coordinator.MarkOwnedAuditEmitted(id, "a").has_value());
    EXPECT_EQ(running.Snapshot().emitted_audits, std::vector<std::string>{"a"});
    release.Open();
    ASSERT_FALSE(running.Wait().err.has_value());

    // Once finished, a terminal amendment.
    ASSERT_TRUE(coordinator.MarkOwnedAuditSkipped(id, "b").has_value());
    const uint64_t seq = running.Snapshot().seq;
    EXPECT_TRUE(coordinator.MarkOwnedAuditSkipped(id, "a").has_value()) << "already resolved";
    EXPECT_TRUE(coordinator.MarkOwnedAuditEmitted(id, "b").has_value());
    EXPECT_EQ(running.Snapshot().seq, seq) << "nothing journaled for a resolved key";
    EXPECT_EQ(running.Snapshot().emitted_audits, std::vector<std::string>{"a"});
    EXPECT_EQ(running.Snapshot().skipped_audits, std::vector<std::string>{"b"});
    EXPECT_EQ(JournalSnapshots(root, id).back(), running.Snapshot());

    const struct {
      std::string id;
      std::string key;
      const char* error;
    } refusals[] = {
        {id, "zzz", "operation audit key is not pending"},
        {id, "", "operation audit identity is invalid"},
        {"ffffffffffffffffffffffffffffffff", "a", "operation audit identity is invalid"},
    };
    for (const auto& r : refusals) {
      SCOPED_TRACE(r.key);
      Result<void> refused = coordinator.MarkOwnedAuditEmitted(r.id, r.key);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().Text(), r.error);
    }
  }

  OperationCoordinator restarted = NewOperationCoordinator(root).value();
  std::vector<OperationHandle> pending = restarted.PendingOwnedAudits("exchange", "");
  ASSERT_EQ(pending.size(), 1u);
  const OperationSnapshot snap = pending[0].Snapshot();
  EXPECT_EQ(snap.state, "DONE");
  EXPECT_EQ(snap.emitted_audits, std::vector<std::string>{"a"});
  EXPECT_EQ(snap.skipped_audits, std::vector<std::string>{"b"});
  ASSERT_TRUE(restarted.MarkOwnedAuditEmitted(id, "c").has_value());
  EXPECT_TRUE(restarted.PendingOwnedAudits("exchange", "").empty());
}

TEST(AuditOutbox, PendingListsByKindAndScope) {
  TempHome home;
  OperationCoordinator coordinator = NewOperationCoordinator(home.root() / "coord").value();
  const std::string s1 = Finished(coordinator, AuditSpec(home, "p1", {"a"}, "scope-1"));
  const std::string s2 = Finished(coordinator, AuditSpec(home, "p2", {"a"}, "scope-2"));
  Finished(coordinator, AuditSpec(home, "p3", {}, "scope-1"));  // Owes nothing.
  const std::string resolved = Finished(coordinator, AuditSpec(home, "p4", {"a"}, "scope-1"));
  ASSERT_TRUE(coordinator.MarkOwnedAuditEmitted(resolved, "a").has_value());

  auto ids = [](const std::vector<OperationHandle>& handles) {
    std::set<std::string> out;
    for (const auto& h : handles) out.insert(h.ID());
    return out;
  };
  EXPECT_EQ(ids(coordinator.PendingOwnedAudits("exchange", "")), (std::set<std::string>{s1, s2}));
  EXPECT_EQ(ids(coordinator.PendingOwnedAudits("exchange", "scope-2")), (std::set<std::string>{s2}));
  EXPECT_TRUE(coordinator.PendingOwnedAudits("sync", "").empty());
}

TEST(AuditOutbox, BacklogCapRefusesNewOperationsButNotJoins) {
  TempHome home;
  // A limit of 4 retained operations caps the backlog at 2.
  OperationCoordinator coordinator = NewOperationCoordinatorWithOptions(home.root() / "coord", 4).value();
  Latch release;
  const OwnedOperationSpec running_spec = AuditSpec(home, "running", {"r"});
  OperationHandle running = coordinator
                                .StartOrJoinOwned(kBackground, running_spec,
                                                  [&](const ctx::Context&, OwnedOperationReporter&) {
                                                    release.Wait();
                                                    return OwnedRunOutcome{};
                                                  })
                                .value();
  const std::string first = Finished(coordinator, AuditSpec(home, "p1", {"a", "b"}));
  Finished(coordinator, AuditSpec(home, "p2", {"a"}));

  Result<OperationHandle> refused =
      coordinator.StartOrJoinOwned(kBackground, AuditSpec(home, "p3", {}), Done());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "owned operation audit outbox capacity reached");
  Result<OperationHandle> joined = coordinator.StartOrJoinOwned(kBackground, running_spec, Done());
  ASSERT_TRUE(joined.has_value()) << joined.error().Text();
  EXPECT_EQ(joined->ID(), running.ID());

  // Resolving one key still leaves p1 owing; its last one frees a place.
  ASSERT_TRUE(coordinator.MarkOwnedAuditEmitted(first, "a").has_value());
  EXPECT_FALSE(coordinator.StartOrJoinOwned(kBackground, AuditSpec(home, "p3", {}), Done()).has_value());
  ASSERT_TRUE(coordinator.MarkOwnedAuditSkipped(first, "b").has_value());
  Result<OperationHandle> admitted =
      coordinator.StartOrJoinOwned(kBackground, AuditSpec(home, "p3", {}), Done());
  ASSERT_TRUE(admitted.has_value()) << admitted.error().Text();
  admitted->Wait();
  release.Open();
  running.Wait();
}

TEST(AuditOutbox, OperationsOwingAuditsAreNeverPruned) {
  TempHome home;
  const fs::path root = home.root() / "coord";
  OperationCoordinator coordinator = NewOperationCoordinatorWithOptions(root, 2).value();
  clock::FakeClock clock(clock::WallTime(std::chrono::seconds(1'700'000'000)));
  coordinator.SetClockForTest(clock);
  // The backlog cap of a limit of 2 is 1, so the later ones are installs.
  auto install = [&] {
    OperationHandle handle = StartTool(coordinator, home, testing::Finishing("done")).value();
    EXPECT_FALSE(handle.Wait().err.has_value());
    clock.Advance(std::chrono::seconds(1));
    return handle.ID();
  };
  std::vector<std::string> ids;
  ids.push_back(Finished(coordinator, AuditSpec(home, "oldest-owing", {"a"})));
  clock.Advance(std::chrono::seconds(1));
  ids.push_back(install());
  ids.push_back(install());
  // Over the limit of 2: the oldest owes an audit, so the next oldest goes.
  EXPECT_TRUE(coordinator.Operation(ids[0]).has_value());
  EXPECT_FALSE(coordinator.Operation(ids[1]).has_value());
  EXPECT_FALSE(fs::exists(opjournal::OperationJournalPath(root, ids[1])));
  EXPECT_TRUE(coordinator.Operation(ids[2]).has_value());
  EXPECT_EQ(JournalFiles(root).size(), 2u);

  // Its last key resolved, it is prunable again; the coordinator prunes on the
  // next recording, which the mark itself starts.
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(coordinator.MarkOwnedAuditEmitted(ids[0], "a").has_value());
  const std::string fourth = install();
  EXPECT_FALSE(coordinator.Operation(ids[2]).has_value()) << "the third is now the oldest";
  EXPECT_TRUE(coordinator.Operation(fourth).has_value());
  EXPECT_EQ(JournalFiles(root).size(), 2u);
}

}  // namespace
}  // namespace zolt::cliinstall::opcoordinator
