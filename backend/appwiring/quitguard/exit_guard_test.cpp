#include "backend/appwiring/quitguard/exit_guard.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/primitives/applog/capture_testing.h"
#include "testsupport/child_process.h"

namespace zolt::quitguard {
namespace {

using namespace std::chrono_literals;

// Stands for the 30 s of each stage; scaled down.
constexpr std::chrono::milliseconds kBudget = 60ms;
// How long a test watches for an exit that must not come.
constexpr std::chrono::milliseconds kQuiet = kBudget * 6;

// What the guard did: the exits it asked for and the reasons it reported.
class Outcome {
 public:
  Options MakeOptions(const std::shared_ptr<Outcome>& self) {
    return {.exit =
                [self](int code) {
                  const std::lock_guard lock(self->mu_);
                  self->codes_.push_back(code);
                  self->changed_.notify_all();
                },
            .pending = {},
            .report = [self](std::string_view reason,
                             std::chrono::nanoseconds) {
              const std::lock_guard lock(self->mu_);
              self->reasons_.emplace_back(reason);
            }};
  }
  // True when `count` exits were asked for within `timeout`.
  bool WaitExits(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return codes_.size() >= count; });
  }
  std::vector<int> Codes() {
    const std::lock_guard lock(mu_);
    return codes_;
  }
  std::vector<std::string> Reasons() {
    const std::lock_guard lock(mu_);
    return reasons_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<int> codes_;
  std::vector<std::string> reasons_;
};

enum class Step { kArm, kBeginTeardown, kFinish };

TEST(ExitGuardTest, StagesAndForcedExit) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string reason;  // empty: no exit
  };
  const std::vector<Case> cases = {
      {"teardown never starts", {Step::kArm}, "quit committed but the teardown never started"},
      {"teardown hangs", {Step::kArm, Step::kBeginTeardown}, "teardown exceeded its budget"},
      {"teardown without an earlier arm", {Step::kBeginTeardown}, "teardown exceeded its budget"},
      {"armed twice, one watcher", {Step::kArm, Step::kArm}, "quit committed but the teardown never started"},
      {"finish before the budget", {Step::kArm, Step::kBeginTeardown, Step::kFinish}, ""},
      {"finish before the teardown", {Step::kArm, Step::kFinish}, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto outcome = std::make_shared<Outcome>();
    ExitGuard guard(outcome->MakeOptions(outcome));
    for (const Step step : tc.steps) {
      switch (step) {
        case Step::kArm:
          guard.Arm(kBudget);
          break;
        case Step::kBeginTeardown:
          guard.BeginTeardown(kBudget);
          break;
        case Step::kFinish:
          guard.Finish();
          break;
      }
    }
    if (tc.reason.empty()) {
      EXPECT_FALSE(outcome->WaitExits(1, kQuiet));
      EXPECT_TRUE(outcome->Reasons().empty());
      continue;
    }
    ASSERT_TRUE(outcome->WaitExits(1, 10s));
    // A second watcher would ask again one budget later.
    EXPECT_FALSE(outcome->WaitExits(2, kQuiet));
    EXPECT_EQ(outcome->Codes(), std::vector<int>{0});
    EXPECT_EQ(outcome->Reasons(), std::vector<std::string>{tc.reason});
  }
}

TEST(ExitGuardTest, TeardownGetsAFullBudgetOfItsOwn) {
  auto outcome = std::make_shared<Outcome>();
  ExitGuard guard(outcome->MakeOptions(outcome));
  guard.Arm(1s);
  // More than half of the first stage's budget goes by before the teardown
  // starts; the teardown then outlives what was left of it.
  EXPECT_FALSE(outcome->WaitExits(1, 600ms));
  guard.BeginTeardown(1s);
  EXPECT_FALSE(outcome->WaitExits(1, 600ms));
  ASSERT_TRUE(outcome->WaitExits(1, 10s));
  EXPECT_EQ(outcome->Reasons(), std::vector<std::string>{"teardown exceeded its budget"});
}

TEST(ExitGuardTest, ContextEndsWhenArmed) {
  auto outcome = std::make_shared<Outcome>();
  ExitGuard guard(outcome->MakeOptions(outcome));
  const ctx::Context before = guard.Context();
  EXPECT_FALSE(before.Done());
  guard.Arm(10min);
  EXPECT_TRUE(before.Done());
  EXPECT_TRUE(guard.Context().Done());
  guard.Finish();
}

class ExitGuardReportTest : public applog::CapturedLogTest {};

TEST_F(ExitGuardReportTest, DefaultReportNamesPendingOwners) {
  applog::SetPlainOutput(sink_);
  DefaultReport("teardown exceeded its budget", 30s, {"engine_supervisor", "tray"});
  const std::string log = sink_.All();
  EXPECT_NE(log.find("[be][error] app: teardown exceeded its budget; forcing exit so the app can be launched again "
                     "budget=30s"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[quit-exit-guard] still running: pending owners [engine_supervisor tray]"), std::string::npos)
      << log;
}

TEST_F(ExitGuardReportTest, GuardPassesPendingToTheDefaultReport) {
  applog::SetPlainOutput(sink_);
  auto exited = std::make_shared<Outcome>();
  Options options = exited->MakeOptions(exited);
  options.report = nullptr;
  options.pending = [] { return std::vector<std::string>{"stuck_owner"}; };
  ExitGuard guard(std::move(options));
  guard.BeginTeardown(kBudget);
  ASSERT_TRUE(exited->WaitExits(1, 10s));
  const std::string log = sink_.All();
  EXPECT_NE(log.find("teardown exceeded its budget; forcing exit"), std::string::npos) << log;
  EXPECT_NE(log.find("pending owners [stuck_owner]"), std::string::npos) << log;
}

// A teardown that never returns, guarded with the default exit.
ZOLT_CHILD_ROUTINE(HungTeardown) {
  static ExitGuard guard;
  guard.Arm(kBudget);
  guard.BeginTeardown(kBudget);
  testsupport::BlockUntilKilled();
}

TEST(ExitGuardTest, HungTeardownEndsTheProcessWithCodeZero) {
  testsupport::ChildProcess child = testsupport::SpawnChildRoutine("HungTeardown").value();
  const Result<testsupport::ExitStatus> status = child.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << status->Text();
}

}  // namespace
}  // namespace zolt::quitguard
