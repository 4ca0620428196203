#include "backend/primitives/operationaccept/operationaccept.h"

#include <mutex>

#include <gtest/gtest.h>

namespace zolt::operationaccept {
namespace {

const Error kRefused = errors::New("operation no longer admitted");

// A small admission of the shape the policy module grants: revocable, with
// commits serialised against revocation.
class TestAdmission final : public Admission {
 public:
  ctx::Context Done() const override { return done_.context; }
  void Release() override { Revoke(); }
  CommitOutcome TryCommit(const CommitAction& action) override {
    std::lock_guard lock(mu_);
    if (revoked_) return {false, Fail(kRefused)};
    return {true, action()};
  }
  void Revoke() {
    std::lock_guard lock(mu_);
    revoked_ = true;
    done_.cancel();
  }

 private:
  std::mutex mu_;
  bool revoked_ = false;  // Guarded by mu_.
  ctx::Cancelable done_ = ctx::WithCancel(ctx::Context::Background());
};

TEST(OperationAccept, WithoutAnAdmissionEverythingCommits) {
  const ctx::Context background = ctx::Context::Background();
  EXPECT_EQ(FromContext(background), nullptr);
  EXPECT_TRUE(Check(background).has_value());

  const Error failed = errors::New("write failed");
  int runs = 0;
  const CommitOutcome outcome = TryCommit(background, [&]() -> Result<void> {
    ++runs;
    return Fail(failed);
  });
  EXPECT_TRUE(outcome.committed);
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_TRUE(errors::Is(outcome.result.error(), failed));
  EXPECT_EQ(runs, 1);
}

TEST(OperationAccept, CommitsOnlyWhileTheCarriedAdmissionHolds) {
  auto admission = std::make_shared<TestAdmission>();
  const ctx::Context admitted = WithAdmission(ctx::Context::Background(), admission);
  // Contexts derived further down the call chain still carry it.
  const ctx::Cancelable child = ctx::WithCancel(admitted);
  EXPECT_EQ(FromContext(child.context), admission);

  int runs = 0;
  const auto count = [&]() -> Result<void> {
    ++runs;
    return Ok();
  };
  CommitOutcome outcome = TryCommit(child.context, count);
  EXPECT_TRUE(outcome.committed);
  EXPECT_TRUE(outcome.result.has_value());
  EXPECT_TRUE(Check(child.context).has_value());
  EXPECT_EQ(runs, 1);

  admission->Revoke();
  EXPECT_TRUE(admission->Done().Done());
  outcome = TryCommit(child.context, count);
  EXPECT_FALSE(outcome.committed);
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_TRUE(errors::Is(outcome.result.error(), kRefused));
  const Result<void> checked = Check(child.context);
  ASSERT_FALSE(checked.has_value());
  EXPECT_TRUE(errors::Is(checked.error(), kRefused));
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace zolt::operationaccept
