#include "backend/appwiring/rendererrecovery/coordinator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "backend/appwiring/rendererrecovery/recovery_testing.h"

namespace zolt::rendererrecovery {
namespace {

using namespace std::chrono_literals;

// Records the coordinator's calls; keeps each reload's `done` and `current`.
class RecordingHost final : public Host {
 public:
  void Failed(const Failure& failure, Current current) override {
    calls.push_back("failed " + std::to_string(failure.kind));
    currents.push_back(std::move(current));
  }
  void Recovered(Current current) override {
    calls.push_back("recovered");
    currents.push_back(std::move(current));
  }
  void Reload(std::uint64_t generation, Current current, Done done) override {
    calls.push_back("reload " + std::to_string(generation));
    currents.push_back(std::move(current));
    dones.push_back(std::move(done));
  }
  std::vector<std::string> calls;
  std::vector<Current> currents;
  std::vector<Done> dones;
};

constexpr std::uint64_t kBase = std::uint64_t{3} << 32;

class CoordinatorTest : public ::testing::Test {
 protected:
  CoordinatorTest() : coordinator_(Coordinator::New(kPolicy, host_, [this] { return stopping_; }, clock_.clock())) {
    coordinator_->SetGeneration(kBase);
  }
  static std::string Reload(std::uint64_t n) { return "reload " + std::to_string(kBase + n); }

  RecordingHost host_;
  ManualClockForTest clock_;
  bool stopping_ = false;
  std::shared_ptr<Coordinator> coordinator_;
};

TEST_F(CoordinatorTest, ARendererCrashReloadsAndTheReadyPageRecovers) {
  coordinator_->Failure({.kind = 1, .reason = 2, .exit_code = 9});
  ASSERT_EQ(host_.calls, std::vector<std::string>{Reload(1)});
  EXPECT_TRUE(host_.currents[0]());
  EXPECT_EQ(clock_.Armed(), 1);
  coordinator_->Ready(kBase + 1);
  EXPECT_EQ(host_.calls, (std::vector<std::string>{Reload(1), "recovered"}));
  EXPECT_FALSE(host_.currents[0]()) << "the reload's generation has passed";
  EXPECT_TRUE(host_.currents[1]());
  EXPECT_EQ(clock_.Armed(), 0) << "the time-out is cancelled";
  clock_.Advance(15s);
  EXPECT_EQ(host_.calls.size(), 2u);
}

TEST_F(CoordinatorTest, TwoReloadsPerSeriesThenTheWindowAndAFreshSeriesAfterTheCooldown) {
  std::vector<std::string> want;
  for (int n = 0; n < 2; ++n) {
    coordinator_->Failure({.kind = 1});
    const std::uint64_t g = kBase + 1 + 2 * static_cast<std::uint64_t>(n);
    want.push_back("reload " + std::to_string(g));
    coordinator_->Ready(g);
    want.push_back("recovered");
    clock_.Advance(20s);
  }
  // A ready report does not give an attempt back.
  coordinator_->Failure({.kind = 3});
  want.push_back("failed 3");
  EXPECT_EQ(host_.calls, want);
  clock_.Advance(60s);
  coordinator_->Failure({.kind = 1});
  ASSERT_EQ(host_.calls.size(), want.size() + 1);
  EXPECT_TRUE(host_.calls.back().starts_with("reload ")) << host_.calls.back();
}

TEST_F(CoordinatorTest, AReloadThatNeverReportsReadyTimesOutOnce) {
  coordinator_->Failure({.kind = 1});
  clock_.Advance(14999ms);
  EXPECT_EQ(host_.calls, std::vector<std::string>{Reload(1)});
  clock_.Advance(1ms);
  EXPECT_EQ(host_.calls, (std::vector<std::string>{Reload(1), "failed 1"}));
  EXPECT_TRUE(host_.currents[1]());
  coordinator_->Ready(kBase + 1);  // Too late: ignored.
  host_.dones[0](Fail("navigate: late"));
  EXPECT_EQ(host_.calls.size(), 2u);
}

TEST(Coordinator, WhatEndsAnAttemptAtOnceAndWhatIsIgnored) {
  struct Case {
    const char* name;
    std::function<void(Coordinator&, RecordingHost&)> act;
    std::vector<std::string> after_reload;
  };
  const Case cases[] = {
      {"a failed navigation", [](Coordinator&, RecordingHost& h) { h.dones[0](Fail("navigate: net::ERR_FAILED")); },
       {"failed 1"}},
      {"a successful navigation waits for ready", [](Coordinator&, RecordingHost& h) { h.dones[0](Ok()); }, {}},
      {"ready of an older generation", [](Coordinator& c, RecordingHost&) { c.Ready(kBase); }, {}},
      {"ready of generation 0", [](Coordinator& c, RecordingHost&) { c.Ready(0); }, {}},
      {"a manual retry during the reload", [](Coordinator& c, RecordingHost&) { c.Retry({.kind = 1}); }, {}},
      {"a second failure reloads again", [](Coordinator& c, RecordingHost&) { c.Failure({.kind = 1}); },
       {"reload " + std::to_string(kBase + 2)}},
      {"the browser's exit during the reload", [](Coordinator& c, RecordingHost&) { c.Failure({.kind = 0}); },
       {"failed 0"}},
      {"an unknown kind is never reloaded", [](Coordinator& c, RecordingHost&) { c.Failure({.kind = 2}); },
       {"failed 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHost host;
    ManualClockForTest clock;
    auto coordinator = Coordinator::New(kPolicy, host, [] { return false; }, clock.clock());
    coordinator->SetGeneration(kBase);
    coordinator->Failure({.kind = 1});
    ASSERT_EQ(host.calls.size(), 1u);
    c.act(*coordinator, host);
    EXPECT_EQ(std::vector<std::string>(host.calls.begin() + 1, host.calls.end()), c.after_reload);
  }
}

TEST_F(CoordinatorTest, BrowserExitShowsTheWindowAtOnceAndAManualRetryStartsAFreshSeries) {
  coordinator_->Failure({.kind = 1});
  coordinator_->Failure({.kind = 1});
  coordinator_->Failure({.kind = 1});
  EXPECT_EQ(host_.calls.back(), "failed 1");
  coordinator_->Retry({.kind = 1});
  EXPECT_EQ(host_.calls.back(), Reload(4));
  coordinator_->Failure({.kind = 1});
  EXPECT_EQ(host_.calls.back(), Reload(5)) << "the retry counted as the first attempt of a new series";
  coordinator_->Failure({.kind = 1});
  EXPECT_EQ(host_.calls.back(), "failed 1");

  RecordingHost host;
  auto other = Coordinator::New(kPolicy, host, [] { return false; }, clock_.clock());
  other->Failure({.kind = 0, .reason = -1});
  EXPECT_EQ(host.calls, std::vector<std::string>{"failed 0"});
}

TEST_F(CoordinatorTest, OnceQuittingOrStoppedFailuresOnlyCancel) {
  coordinator_->Failure({.kind = 1});
  stopping_ = true;
  EXPECT_FALSE(host_.currents[0]());
  coordinator_->Failure({.kind = 1});
  coordinator_->Failure({.kind = 0});
  EXPECT_EQ(host_.calls, std::vector<std::string>{Reload(1)});
  EXPECT_EQ(clock_.Armed(), 0);
  stopping_ = false;
  coordinator_->Stop();
  coordinator_->Failure({.kind = 1});
  coordinator_->Retry({.kind = 1});
  EXPECT_EQ(host_.calls.size(), 1u);
}

TEST_F(CoordinatorTest, ACommitRunsOncePerGenerationAndOnlyForTheReloadInFlight) {
  int commits = 0;
  auto commit = [&commits]() -> Result<void> {
    ++commits;
    return Ok();
  };
  EXPECT_EQ(coordinator_->CommitNative(kBase, commit).error().Text(), "native recovery authorization expired");
  coordinator_->Failure({.kind = 1});
  EXPECT_EQ(coordinator_->CommitNative(kBase, commit).error().Text(), "native recovery authorization expired");
  EXPECT_TRUE(coordinator_->CommitNative(kBase + 1, commit).has_value());
  EXPECT_EQ(coordinator_->CommitNative(kBase + 1, commit).error().Text(), "native recovery authorization expired");
  EXPECT_EQ(commits, 1);

  coordinator_->Failure({.kind = 1});
  const Result<void> failed = coordinator_->CommitNative(kBase + 2, [] { return Result<void>(Fail("navigate: no")); });
  EXPECT_EQ(failed.error().Text(), "navigate: no");
  EXPECT_TRUE(coordinator_->CommitNative(kBase + 2, commit).has_value()) << "a failed commit may be tried again";
  stopping_ = true;
  coordinator_->Failure({.kind = 1});
  EXPECT_EQ(coordinator_->CommitNative(kBase + 3, commit).error().Text(), "native recovery authorization expired");
  EXPECT_EQ(commits, 2);
}

TEST(SystemClock, ATimerRunsOnceUnlessCancelledFirst) {
  const Clock clock = SystemClock();
  std::promise<void> fired;
  std::atomic<int> runs{0}, cancelled_runs{0};
  Cancel cancel = clock.after(20ms, [&] { ++cancelled_runs; });
  cancel();
  Cancel keep = clock.after(300ms, [&] {
    ++runs;
    fired.set_value();
  });
  ASSERT_EQ(fired.get_future().wait_for(60s), std::future_status::ready);
  keep();  // After it ran: nothing.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(cancelled_runs, 0) << "the cancelled timer was due long before the one that ran";
}

}  // namespace
}  // namespace zolt::rendererrecovery
