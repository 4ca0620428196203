#include "backend/modules/officecli/service/readiness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zolt::officecli::service {
namespace {

ManagedOfficeReadiness Good(std::string generation) {
  ManagedOfficeReadiness r;
  r.Ready = true;
  r.Fresh = true;
  r.GenerationID = std::move(generation);
  r.Version = "1.0.150";
  r.ReceiptVerified = true;
  return r;
}

class PublicationTest : public ::testing::Test {
 protected:
  PublicationTest() {
    publication_.SetEmitter([this](const ManagedOfficeReadiness& r) { emitted_.push_back(r); });
  }

  ctx::Cancelable lifetime_ = ctx::WithCancel(ctx::Context::Background());
  OperationRef latest_{"op-latest", 7};
  Publication publication_{[this] { return lifetime_.context; }, [this] { return latest_; }};
  std::vector<ManagedOfficeReadiness> emitted_;
};

TEST_F(PublicationTest, EveryPublicationIsNumberedStampedFilledAndEmitted) {
  const ManagedOfficeReadiness first = publication_.PublishSnapshot(false, Failure("profile", "PROFILE_FAILED"));
  EXPECT_EQ(first.Sequence, 1u);
  EXPECT_EQ(first.OperationID, "op-latest");
  EXPECT_EQ(first.OperationEpoch, 7u);
  EXPECT_TRUE(first.UpdatedAt.has_value());
  const ManagedOfficeReadiness checking = publication_.PublishChecking({"op-2", 8});
  EXPECT_EQ(checking.Sequence, 2u);
  EXPECT_EQ(checking.OperationID, "op-2");
  EXPECT_TRUE(checking.Checking);
  EXPECT_FALSE(checking.Fresh);
  EXPECT_EQ(checking.Reason, "profile") << "a check starts from the previous content";
  ASSERT_EQ(emitted_.size(), 2u);
  EXPECT_EQ(emitted_[1], checking);
  EXPECT_EQ(publication_.Current(), checking);
}

TEST_F(PublicationTest, InterimReadinessIsKeptAsGoodAndShownAsChecking) {
  const ManagedOfficeReadiness interim = publication_.PublishInterimReadiness(Good("g1"));
  EXPECT_TRUE(interim.Checking);
  EXPECT_TRUE(interim.Ready);
  ASSERT_TRUE(publication_.LastGood().has_value());
  EXPECT_EQ(publication_.LastGood()->GenerationID, "g1");
  EXPECT_FALSE(publication_.LastGood()->Checking);
}

// The last good state against each kind of failure.
TEST_F(PublicationTest, LastGoodRules) {
  struct Case {
    std::string name;
    bool had_good;
    std::function<ManagedOfficeReadiness(Publication&)> fail;
    bool ready;
    bool fresh;
    std::string reason;
    std::string warning;
    std::string code;
    bool update_check_failed;
    bool keeps_good;
  };
  const Error cause("boom");
  auto install_failure = [cause](std::string code, std::string generation) {
    return [=](Publication& p) {
      return p.PublishCliinstallFailure({"FAILED", false, "", "verify"},
                                        InstallOutcome{.State = "failed", .GenerationID = generation, .Code = code,
                                                       .Stage = "validate"},
                                        cause);
    };
  };
  auto registration_failure = [cause](bool transient, bool disconnected, std::string generation, std::string code) {
    return [=](Publication& p) {
      ManagedOfficeReadiness f = Failure("mcp", code);
      f.GenerationID = generation;
      return p.PublishAttemptFailure(errors::Make<RegistrationError>("live", transient, disconnected, cause), f);
    };
  };
  const std::vector<Case> cases = {
      {"smoke fail of the good generation drops it", true, install_failure("SMOKE_FAIL", "g1"), false, false,
       "install:validate", "", "SMOKE_FAIL", false, false},
      {"smoke fail of another generation keeps it", true, install_failure("SMOKE_FAIL", "g2"), true, true, "",
       "install:validate", "SMOKE_FAIL", true, true},
      {"a checksum mismatch of the good generation drops it", true, install_failure("VERIFY_CHECKSUM_MISMATCH", "g1"),
       false, false, "install:validate", "", "VERIFY_CHECKSUM_MISMATCH", false, false},
      {"another install code for the good generation keeps it", true, install_failure("SOURCE_ALL_DOWN", "g1"), true,
       true, "", "install:validate", "SOURCE_ALL_DOWN", true, true},
      {"no good state: the failure itself", false, install_failure("SMOKE_FAIL", "g1"), false, false,
       "install:validate", "", "SMOKE_FAIL", false, false},
      {"transient registration keeps it as MCP_TRANSIENT", true, registration_failure(true, false, "g2", "MCP_FAILED"),
       true, true, "", "mcp", "MCP_TRANSIENT", true, true},
      {"registration of the good generation keeps it, not fresh", true,
       registration_failure(false, false, "g1", "MCP_FAILED"), true, false, "", "mcp", "MCP_FAILED", true, true},
      {"disconnected good generation without a code", true, registration_failure(false, true, "g1", ""), false, false,
       "mcp", "", "MCP_DISCONNECTED", false, false},
      {"disconnected other generation keeps it", true, registration_failure(false, true, "g2", "MCP_FAILED"), true,
       true, "", "mcp", "MCP_FAILED", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Publication p([] { return ctx::Context::Background(); }, [] { return OperationRef{"op", 1}; });
    if (c.had_good) p.PublishSnapshot(true, Good("g1"));
    const ManagedOfficeReadiness r = c.fail(p);
    EXPECT_EQ(r.Ready, c.ready);
    EXPECT_EQ(r.Fresh, c.fresh);
    EXPECT_EQ(r.Reason, c.reason);
    EXPECT_EQ(r.Warning, c.warning);
    EXPECT_EQ(r.LastAttemptCode, c.code);
    EXPECT_EQ(r.UpdateCheckFailed, c.update_check_failed);
    EXPECT_EQ(p.LastGood().has_value(), c.keeps_good);
    EXPECT_EQ(p.Current(), r);
  }
}

TEST_F(PublicationTest, AKeptGoodStateCarriesTheLaterReconcile) {
  publication_.PublishSnapshot(true, Good("g1"));
  latest_ = {"op-later", 9};
  const ManagedOfficeReadiness kept = publication_.PublishAttemptFailure(Error("down"), Failure("operation", "OPERATION_FAILED"));
  EXPECT_EQ(kept.OperationID, "op-later");
  EXPECT_EQ(kept.OperationEpoch, 9u);
  EXPECT_EQ(kept.Sequence, 2u);
  EXPECT_EQ(kept.Warning, "operation");
}

TEST_F(PublicationTest, NoFailureIsPublishedAfterQuit) {
  publication_.PublishSnapshot(true, Good("g1"));
  lifetime_.cancel();
  const ManagedOfficeReadiness r = publication_.PublishAttemptFailure(Error("late"), Failure("mcp", "MCP_FAILED"));
  EXPECT_EQ(r.Sequence, 1u);
  EXPECT_TRUE(r.Ready);
  EXPECT_EQ(emitted_.size(), 1u);
}

TEST(ReadinessJSON, KeysTimesAndOmissions) {
  ManagedOfficeReadiness r;
  r.Sequence = 3;
  r.LiveCheckedAt = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + std::chrono::milliseconds(1500);
  nlohmann::json j = r;
  EXPECT_EQ(j.dump(),
            R"({"appliedGeneration":0,"checking":false,"configGeneration":0,"fresh":false,"generationId":"",)"
            R"("liveCheckedAt":"2026-01-02T00:00:01.5Z","operationEpoch":0,"ready":false,"receiptVerified":false,)"
            R"("registeredGeneration":"","sequence":3,"smokeCheckedAt":"0001-01-01T00:00:00Z","sourceUsed":"",)"
            R"("updateCheckFailed":false,"updatedAt":"0001-01-01T00:00:00Z","version":""})");
  r.OperationID = "abc";
  r.Reason = "mcp";
  r.ForceUpdate = true;
  j = r;
  EXPECT_EQ(j["operationId"], "abc");
  EXPECT_EQ(j["reason"], "mcp");
  EXPECT_EQ(j["forceUpdate"], true);
  EXPECT_FALSE(j.contains("warning"));
  EXPECT_EQ(j.get<ManagedOfficeReadiness>(), r);
}

}  // namespace
}  // namespace zolt::officecli::service
