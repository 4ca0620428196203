#include "backend/adapters/cliinstall/genstore/active_recovery.h"

#include <gtest/gtest.h>

#include "backend/adapters/cliinstall/genstore/genstore_testing.h"
#include "testsupport/child_process.h"

namespace zolt::cliinstall::genstore {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// Runs the installed tool for real and expects `expected` on its output.
class ExpectOutput final : public ActiveSmokeRunner {
 public:
  explicit ExpectOutput(std::string expected, std::vector<std::string>* ran)
      : expected_(std::move(expected)), ran_(ran) {}

  Result<void> SmokeInstalled(const ctx::Context&, const std::string& binary_path) override {
    ran_->push_back(binary_path);
    testsupport::ChildProcess child =
        TRY(testsupport::SpawnProgram(binary_path, {"--version"}, {.capture_stdout = true}));
    const std::string out = TRY(child.ReadStdout());
    TRY(child.Wait());
    if (out.find(expected_) == std::string::npos) return Fail(fmt::format("smoke output did not match: {}", out));
    return Ok();
  }

 private:
  std::string expected_;
  std::vector<std::string>* ran_;
};

struct ActiveRecoveryTest : testing::StoreTestBase {
  ActiveRecoveryTest() : StoreTestBase(fs::path("dest") / ".managed-v2" / "tool") {}

  fs::path dest = home.root() / "dest";
  std::vector<std::string> ran;

  ActiveSmokeRunnerFactory Expect(std::string expected) {
    return [this, expected]() -> Result<std::unique_ptr<ActiveSmokeRunner>> {
      return std::make_unique<ExpectOutput>(expected, &ran);
    };
  }

  void Install(const std::string& id, const std::string& version) {
    ASSERT_TRUE(testing::PrepareFile(store, staging, id, "#!/bin/sh\necho tool " + version + "\n", version).has_value());
    ASSERT_TRUE(store.Commit(id, testing::Now()).has_value());
  }
};

TEST_F(ActiveRecoveryTest, NothingInstalledIsNoResultAndNoError) {
  ActiveRecovery none = RecoverActiveWith(ctx::Context::Background(), "tool", dest, Expect("tool"));
  EXPECT_FALSE(none.result.has_value());
  EXPECT_FALSE(none.err.has_value());
  EXPECT_TRUE(ran.empty());
}

TEST_F(ActiveRecoveryTest, AWorkingActiveGenerationIsReportedDone) {
  Install("g1", "1.0.0");
  Install("g2", "2.0.0");
  ActiveRecovery done = RecoverActiveWith(ctx::Context::Background(), "tool", dest, Expect("tool 2.0.0"));
  ASSERT_FALSE(done.err.has_value()) << done.err->Text();
  ASSERT_TRUE(done.result.has_value());
  const installresult::Result& r = *done.result;
  EXPECT_EQ(r.state, "done");
  EXPECT_EQ(r.generation_id, "g2");
  EXPECT_EQ(r.generation_root, root.string());
  EXPECT_EQ(r.profile_id, "tool");
  EXPECT_EQ(r.version, "2.0.0");
  EXPECT_EQ(r.bin_path, (root / "generations" / "g2" / "payload" / "bin" / "tool").string());
  EXPECT_EQ(r.source_used, "vendor/main");
  EXPECT_EQ(r.placement_seq, 2);
  EXPECT_EQ(r.stage, "validate");
  EXPECT_EQ(ran, std::vector<std::string>{r.bin_path});

  // A damaged active generation is rolled back by reconcile first.
  WriteFile(root / "generations" / "g2" / "payload" / "bin" / "tool", "#!/bin/sh\necho tool 6.6.6\n", 0755);
  ActiveRecovery recovered = RecoverActiveWith(ctx::Context::Background(), "tool", dest, Expect("tool 1.0.0"));
  ASSERT_TRUE(recovered.result.has_value());
  EXPECT_EQ(recovered.result->generation_id, "g1");
  EXPECT_EQ(recovered.result->placement_seq, 3);
  EXPECT_EQ(recovered.result->state, "done");
}

TEST_F(ActiveRecoveryTest, AFailingSmokeRunIsReportedAsSmokeFail) {
  Install("g1", "1.0.0");
  ActiveRecovery failed = RecoverActiveWith(ctx::Context::Background(), "tool", dest, Expect("tool 9"));
  ASSERT_TRUE(failed.result.has_value());
  ASSERT_TRUE(failed.err.has_value());
  EXPECT_EQ(failed.err->Text(), "smoke output did not match: tool 1.0.0\n");
  EXPECT_EQ(failed.result->state, "failed");
  EXPECT_EQ(failed.result->code, "SMOKE_FAIL");
  EXPECT_EQ(failed.result->stage, "validate");
  EXPECT_EQ(failed.result->version, "1.0.0");
  EXPECT_EQ(failed.result->generation_id, "g1");
  EXPECT_FALSE(failed.result->bin_path.empty());

  ActiveRecovery refused = RecoverActiveWith(ctx::Context::Background(), "tool", dest,
                                             []() -> Result<std::unique_ptr<ActiveSmokeRunner>> {
                                               return Fail("tool installation is disabled by policy");
                                             });
  EXPECT_FALSE(refused.result.has_value());
  ASSERT_TRUE(refused.err.has_value());
  EXPECT_EQ(refused.err->Text(), "tool installation is disabled by policy");
}

TEST_F(ActiveRecoveryTest, AStoreThatCannotBeReconciledGivesNoResult) {
  Install("g1", "1.0.0");
  WriteFile(root / "generations" / "g1" / "payload" / "bin" / "tool", "#!/bin/sh\necho broken\n", 0755);
  ActiveRecovery failed = RecoverActiveWith(ctx::Context::Background(), "tool", dest, Expect("tool"));
  EXPECT_FALSE(failed.result.has_value());
  ASSERT_TRUE(failed.err.has_value());
  EXPECT_EQ(failed.err->Text(),
            "reconcile ROLLBACK_FAILED: active generation incomplete and no verified previous generation");
  EXPECT_TRUE(ran.empty());
}

}  // namespace
}  // namespace zolt::cliinstall::genstore
