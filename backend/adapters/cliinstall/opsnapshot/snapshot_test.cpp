#include "backend/adapters/cliinstall/opsnapshot/snapshot.h"

#include <gtest/gtest.h>

#include "backend/adapters/cliinstall/opsnapshot/operation_errors.h"

namespace zolt::cliinstall::opsnapshot {
namespace {

timetext::TimePoint At(std::string_view text) { return timetext::ParseRFC3339(text).value().time; }

OperationSnapshot FullSnapshot() {
  return OperationSnapshot{
      .operation_id = "0123456789abcdef0123456789abcdef",
      .kind = "worktree",
      .plan_id = "plan-1",
      .plan_generation = "g2",
      .target_set_digest = "d",
      .scope_id = "scope",
      .runtime_id = "rt",
      .scope = "task",
      .action = "create",
      .pending_audits = {"a1", "a2"},
      .emitted_audits = {"a1"},
      .skipped_audits = {"a2"},
      .audit_provenance = {{"z", "last"}, {"B", "upper"}, {"a", "first"}},
      .complete_outcomes = {"created", "already_satisfied"},
      .targets = {{.target_id = "t1", .target_ref = "ref", .state = "terminal", .outcome = "created",
                   .code = "", .recovery = "", .committed = true, .verified = true,
                   .updated_at = At("2024-05-01T10:00:00.5Z")},
                  {.target_id = "t2", .state = "planned", .updated_at = std::nullopt}},
      .seq = 18446744073709551615u,
      .state = "COMMITTING",
      .stage = "adopt",
      .tier = "warn",
      .percent = -1,
      .bytes = -1,
      .total = 9007199254740993,
      .eta_ms = 0,
      .code = "SMOKE_FAIL",
      .source_used = "mirror",
      .version = "1.0 <beta> & \xe2\x80\xa8",
      .rollback_restored = true,
      .committed = true,
      .reconciled = true,
      .updated_at = At("2024-05-01T10:00:01.123456789Z"),
  };
}

TEST(OperationSnapshot, MinimalSnapshotCarriesExactlyTheAlwaysKeys) {
  const OperationSnapshot snapshot{.operation_id = "abc", .seq = 1, .state = "RUNNING",
                                   .updated_at = At("2024-05-01T10:00:00Z")};
  EXPECT_EQ(EncodeOperationSnapshot(snapshot).value(),
            R"({"operation_id":"abc","seq":1,"state":"RUNNING","stage":"","tier":"","percent":0,)"
            R"("bytes":0,"total":0,"eta_ms":0,"rollback_restored":false,"committed":false,)"
            R"("updated_at":"2024-05-01T10:00:00Z"})");
}

TEST(OperationSnapshot, FullSnapshotKeyOrderAndEscapes) {
  EXPECT_EQ(
      EncodeOperationSnapshot(FullSnapshot()).value(),
      R"({"operation_id":"0123456789abcdef0123456789abcdef","kind":"worktree","plan_id":"plan-1",)"
      R"("plan_generation":"g2","target_set_digest":"d","scope_id":"scope","runtime_id":"rt","scope":"task",)"
      R"("action":"create","pending_audits":["a1","a2"],"emitted_audits":["a1"],"skipped_audits":["a2"],)"
      R"("audit_provenance":{"B":"upper","a":"first","z":"last"},)"
      R"("complete_outcomes":["created","already_satisfied"],)"
      R"("targets":[{"target_id":"t1","target_ref":"ref","state":"terminal","outcome":"created",)"
      R"("committed":true,"verified":true,"updated_at":"2024-05-01T10:00:00.5Z"},)"
      R"({"target_id":"t2","state":"planned","committed":false,"verified":false,)"
      R"("updated_at":"0001-01-01T00:00:00Z"}],)"
      R"("seq":18446744073709551615,"state":"COMMITTING","stage":"adopt","tier":"warn","percent":-1,)"
      R"("bytes":-1,"total":9007199254740993,"eta_ms":0,"code":"SMOKE_FAIL","source_used":"mirror",)"
      R"("version":"1.0 \u003cbeta\u003e \u0026 \u2028","rollback_restored":true,"committed":true,)"
      R"("reconciled":true,"updated_at":"2024-05-01T10:00:01.123456789Z"})");
}

TEST(OperationSnapshot, DecodeReadsBackWhatEncodeWrote) {
  const OperationSnapshot full = FullSnapshot();
  auto decoded = DecodeOperationSnapshot(EncodeOperationSnapshot(full).value());
  ASSERT_TRUE(decoded) << decoded.error().Text();
  EXPECT_EQ(*decoded, full);
}

TEST(OperationSnapshot, DecodeIgnoresUnknownKeysAndReadsOtherZones) {
  auto decoded = DecodeOperationSnapshot(
      R"({ "future_field": {"x": [1, 2]}, "state": "DONE", "seq": 7,
           "updated_at": "2024-05-01T12:00:00+02:00", "code": null })");
  ASSERT_TRUE(decoded) << decoded.error().Text();
  EXPECT_EQ(decoded->state, "DONE");
  EXPECT_EQ(decoded->seq, 7u);
  EXPECT_EQ(decoded->updated_at, At("2024-05-01T10:00:00Z"));
  EXPECT_EQ(decoded->code, "");
}

TEST(OperationSnapshot, DecodeRefusesWrongTypes) {
  const char* cases[] = {
      R"({"seq":-1})",
      R"({"seq":1.5})",
      R"({"seq":"1"})",
      R"({"percent":3000000000})",
      R"({"bytes":1e3})",
      R"({"committed":"true"})",
      R"({"state":7})",
      R"({"pending_audits":[1]})",
      R"({"audit_provenance":{"a":1}})",
      R"({"targets":{}})",
      R"({"targets":[{"verified":1}]})",
      R"({"updated_at":"yesterday"})",
      R"({"state":"DONE","state":"FAILED"})",
      R"([1])",
      R"({"state":"DONE"} trailing)",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DecodeOperationSnapshot(text));
  }
}

TEST(OperationSnapshot, FinalStates) {
  for (std::string_view state : {kStateDone, kStateFailed, kStateCancelled, kStateInterrupted}) {
    EXPECT_TRUE(IsFinalState(state)) << state;
  }
  for (std::string_view state : {kStateRunning, kStateCommitting, std::string_view("done"), std::string_view()}) {
    EXPECT_FALSE(IsFinalState(state)) << state;
  }
}

TEST(OperationErrors, TextsAndUnwrapping) {
  const Error outcome = NewOperationError("CANCEL_TOO_LATE");
  EXPECT_EQ(outcome.Text(), "CANCEL_TOO_LATE");
  ASSERT_NE(errors::As<OperationError>(errors::Wrap(outcome, "cancel")), nullptr);
  EXPECT_EQ(errors::As<OperationError>(errors::Wrap(outcome, "cancel"))->code, "CANCEL_TOO_LATE");

  const Error disk("no space left on device");
  const Error persistence = NewOperationPersistenceError(disk);
  EXPECT_EQ(persistence.Text(), "operation terminal persistence failed: no space left on device");
  EXPECT_TRUE(errors::Is(persistence, disk));
  EXPECT_NE(errors::As<OperationPersistenceError>(persistence), nullptr);
}

}  // namespace
}  // namespace zolt::cliinstall::opsnapshot
