#include <cerrno>

#include <gtest/gtest.h>

#include "backend/adapters/cliinstall/genstore/genstore_testing.h"
#include "backend/adapters/cliinstall/genstore/store.h"
#include "backend/adapters/cliinstall/installresult/coded_error.h"

namespace zolt::cliinstall::genstore {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

struct ReconcileTest : testing::StoreTestBase {
  // g1 then g2 committed: g2 active with g1 as its previous generation.
  void InstallTwo() {
    ASSERT_TRUE(testing::PrepareFile(store, staging, "g1", "tool one").has_value());
    ASSERT_TRUE(store.Commit("g1", testing::Now()).has_value());
    ASSERT_TRUE(testing::PrepareFile(store, staging, "g2", "tool two", "2.0.0").has_value());
    ASSERT_TRUE(store.Commit("g2", testing::Now(60)).has_value());
  }

  void Tamper(const std::string& id) {
    const fs::path binary = root / "generations" / id / "payload" / "bin" / "tool";
    std::string bytes = ReadFile(binary);
    bytes[0] ^= 0x01;
    WriteFile(binary, bytes, 0755);
  }
};

TEST_F(ReconcileTest, AStoreWithoutPointersIsEmptyAndACandidateAloneIsInterrupted) {
  ReconcileOutcome empty = store.Reconcile();
  EXPECT_EQ(empty.result.state, "empty");
  EXPECT_FALSE(empty.err.has_value());

  ASSERT_TRUE(testing::PrepareFile(store, staging, "g1", "tool one").has_value());
  WriteFile(root / "active.json.tmp", "{\"half", 0644);
  ReconcileOutcome interrupted = store.Reconcile();
  EXPECT_EQ(interrupted.result.state, "interrupted");
  EXPECT_EQ(interrupted.result.code, "INTERRUPTED");
  EXPECT_FALSE(interrupted.err.has_value());
  EXPECT_FALSE(fs::exists(root / "candidate.json"));
  EXPECT_FALSE(fs::exists(root / "active.json.tmp"));
  EXPECT_TRUE(store.Verify("g1").has_value());
  EXPECT_EQ(EncodeReconcileResult(interrupted.result).value(),
            R"({"state":"interrupted","code":"INTERRUPTED","projection_supported":false,"projection_ready":false})");
}

TEST_F(ReconcileTest, AVerifiedActiveGenerationIsHealthy) {
  InstallTwo();
  ASSERT_TRUE(testing::PrepareFile(store, staging, "g3", "tool three", "3.0.0").has_value());
  WriteFile(root / "active.json.tmp", "{}", 0644);
  const ActiveGeneration active = store.ReadActive().value();
  ReconcileOutcome healthy = store.Reconcile();
  EXPECT_EQ(healthy.result.state, "healthy");
  ASSERT_TRUE(healthy.result.active.has_value());
  EXPECT_EQ(*healthy.result.active, active);
  EXPECT_FALSE(healthy.err.has_value());
  EXPECT_FALSE(fs::exists(root / "candidate.json"));
  EXPECT_FALSE(fs::exists(root / "active.json.tmp"));
  EXPECT_TRUE(testing::ListTree(root / ".projection-work").empty());
}

TEST_F(ReconcileTest, ATamperedActiveGenerationIsRolledBackToThePreviousOne) {
  InstallTwo();
  const ActiveGeneration before = store.ReadActive().value();
  Tamper("g2");
  auto verify = store.VerifyActive();
  ASSERT_FALSE(verify.has_value());
  EXPECT_EQ(verify.error().Text(), "generation integrity: payload receipt mismatch");

  ReconcileOutcome recovered = store.Reconcile();
  EXPECT_EQ(recovered.result.state, "recovered");
  EXPECT_FALSE(recovered.err.has_value()) << recovered.err->Text();
  EXPECT_TRUE(recovered.result.code.empty());
  const ActiveGeneration after = store.ReadActive().value();
  EXPECT_EQ(after.generation_id, "g1");
  EXPECT_EQ(after.fingerprint, before.previous_fingerprint);
  EXPECT_EQ(after.placement_seq, before.placement_seq + 1);
  EXPECT_TRUE(after.previous_id.empty());
  EXPECT_TRUE(after.previous_fingerprint.empty());
  EXPECT_TRUE(after.activated_at.IsZero());
  ASSERT_TRUE(recovered.result.active.has_value());
  EXPECT_EQ(*recovered.result.active, after);
  auto now_active = store.VerifyActive();
  ASSERT_TRUE(now_active.has_value());
  EXPECT_EQ(now_active->metadata.version, "1.0.0");

  // No rollback target is left: the same failure again cannot be undone.
  Tamper("g1");
  ReconcileOutcome stuck = store.Reconcile();
  EXPECT_EQ(stuck.result.state, "rollback_failed");
  EXPECT_EQ(stuck.result.code, "ROLLBACK_FAILED");
  ASSERT_TRUE(stuck.err.has_value());
  EXPECT_EQ(stuck.err->Text(), "reconcile ROLLBACK_FAILED: active generation incomplete and no verified previous "
                               "generation");
}

TEST_F(ReconcileTest, NoRollbackWhenThePreviousGenerationIsAlteredToo) {
  InstallTwo();
  const std::string pointer = ReadFile(root / "active.json");
  Tamper("g2");
  Tamper("g1");
  ReconcileOutcome failed = store.Reconcile();
  EXPECT_EQ(failed.result.state, "rollback_failed");
  EXPECT_FALSE(failed.result.active.has_value());
  ASSERT_TRUE(failed.err.has_value());
  const auto* coded = errors::As<installresult::CodedError>(*failed.err);
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->stage, "reconcile");
  EXPECT_EQ(ReadFile(root / "active.json"), pointer);
}

TEST_F(ReconcileTest, ARollbackWhoseFlushFailsCountsOnlyIfItReadsBack) {
  InstallTwo();
  Tamper("g2");
  GenerationStore flaky = testing::StoreFailingFlushOf(root, root);
  ReconcileOutcome recovered = flaky.Reconcile();
  EXPECT_EQ(recovered.result.state, "recovered");
  EXPECT_FALSE(recovered.err.has_value());
  EXPECT_EQ(store.ReadActive().value().generation_id, "g1");
}

TEST_F(ReconcileTest, ADamagedActivePointerIsSetAsideAndTheNextCommitIsAFirstCommit) {
  InstallTwo();
  WriteFile(root / "active.json", "{\"schema\": 4, \"generation_id\": \"g2\", \"finger", 0644);
  EXPECT_FALSE(store.Commit("g1", testing::Now()).has_value());

  ReconcileOutcome damaged = store.Reconcile();
  EXPECT_EQ(damaged.result.state, "rollback_failed");
  EXPECT_EQ(damaged.result.code, "ROLLBACK_FAILED");
  EXPECT_TRUE(damaged.err.has_value());
  EXPECT_FALSE(fs::exists(root / "active.json"));
  EXPECT_EQ(ReadFile(root / "active.json.corrupt"), "{\"schema\": 4, \"generation_id\": \"g2\", \"finger");

  ASSERT_TRUE(store.Commit("g2", testing::Now(600)).has_value());
  const ActiveGeneration fresh = store.ReadActive().value();
  EXPECT_EQ(fresh.generation_id, "g2");
  EXPECT_EQ(fresh.placement_seq, 1);
  EXPECT_TRUE(fresh.previous_id.empty());
  EXPECT_EQ(store.Reconcile().result.state, "healthy");
}

TEST_F(ReconcileTest, ReconcileOfARootCodesItsErrorsForTheReconcileStage) {
  ReconcileOutcome relative = ReconcileGenerationStore("relative");
  ASSERT_TRUE(relative.err.has_value());
  EXPECT_EQ(relative.err->Text(), "generation root must be absolute");

  InstallTwo();
  Tamper("g2");
  Tamper("g1");
  ReconcileOutcome failed = ReconcileGenerationStore(root);
  ASSERT_TRUE(failed.err.has_value());
  const auto* coded = errors::As<installresult::CodedError>(*failed.err);
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->code, "ROLLBACK_FAILED");
  EXPECT_EQ(coded->stage, "reconcile");
}

}  // namespace
}  // namespace zolt::cliinstall::genstore
