#include "backend/primitives/converge/converge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "backend/primitives/applog/capture_testing.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::converge {
namespace {

// Bound on waits for a task: far above what a healthy one needs.
constexpr std::chrono::seconds kTaskWait{30};

// Runs each drain on a task of its own and lets the test wait until every
// drain started so far has ended.
class Drains {
 public:
  SpawnFunc Spawn() {
    return [this](std::function<void()> drain) {
      {
        const std::lock_guard guard(mu_);
        ++started_;
      }
      safego::Go("test-drain", [this, drain = std::move(drain)] {
        drain();
        const std::lock_guard guard(mu_);
        ++ended_;
        changed_.notify_all();
      });
    };
  }
  // Waits until every started drain has ended; returns how many started.
  int WaitIdle() {
    std::unique_lock guard(mu_);
    changed_.wait_for(guard, kTaskWait, [&] { return ended_ == started_; });
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int started_ = 0;
  int ended_ = 0;
};

// A pass that counts its runs and can be held inside its first run.
class Gate {
 public:
  void Pass() {
    std::unique_lock guard(mu_);
    ++passes_;
    changed_.notify_all();
    changed_.wait(guard, [&] { return !closed_; });
  }
  void WaitPasses(int n) {
    std::unique_lock guard(mu_);
    changed_.wait_for(guard, kTaskWait, [&] { return passes_ >= n; });
  }
  void Open() {
    const std::lock_guard guard(mu_);
    closed_ = false;
    changed_.notify_all();
  }
  int Passes() {
    const std::lock_guard guard(mu_);
    return passes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int passes_ = 0;
  bool closed_ = true;
};

TEST(Coalescer, TriggersDuringAPassCostOneFurtherPass) {
  for (const int triggers : {1, 10}) {
    SCOPED_TRACE(testing::Message() << triggers << " triggers during the pass");
    Drains drains;
    Gate gate;
    Coalescer passes([&] { gate.Pass(); }, drains.Spawn());
    passes.Trigger();
    gate.WaitPasses(1);
    ASSERT_EQ(gate.Passes(), 1);
    for (int i = 0; i < triggers; ++i) passes.Trigger();
    EXPECT_TRUE(passes.Superseded());
    gate.Open();
    EXPECT_EQ(drains.WaitIdle(), 1);
    EXPECT_EQ(gate.Passes(), 2);
    EXPECT_FALSE(passes.Superseded());
  }
}

TEST(Coalescer, TriggerBetweenPassEndAndIdleStillGetsAPass) {
  Drains drains;
  int passes_run = 0;
  Coalescer passes([&] { ++passes_run; }, drains.Spawn());
  bool late_triggered = false;
  passes.SetBeforeIdleForTest([&] {
    if (late_triggered) return;
    late_triggered = true;
    passes.Trigger();  // Finds the drain still running: no new drain.
  });
  passes.Trigger();
  EXPECT_EQ(drains.WaitIdle(), 1);
  EXPECT_TRUE(late_triggered);
  EXPECT_EQ(passes_run, 2);
}

TEST(Coalescer, TriggerAfterIdleStartsANewDrain) {
  Drains drains;
  int passes_run = 0;
  Coalescer passes([&] { ++passes_run; }, drains.Spawn());
  passes.Trigger();
  ASSERT_EQ(drains.WaitIdle(), 1);
  passes.Trigger();
  EXPECT_EQ(drains.WaitIdle(), 2);
  EXPECT_EQ(passes_run, 2);
}

TEST(Coalescer, WithoutSpawnADrainRunsOnItsOwnTask) {
  Gate gate;
  gate.Open();
  Coalescer passes([&] { gate.Pass(); });
  passes.Trigger();
  gate.WaitPasses(1);
  EXPECT_EQ(gate.Passes(), 1);
}

TEST(RoundVerdict, ResumeWithCallsOnceAfterEachHold) {
  RoundVerdict verdict;
  int resumed = 0;
  const auto resume = verdict.ResumeWith([&] { ++resumed; });
  const struct {
    const char* name;
    std::function<void()> act;
    int resumed;
    bool held;
  } steps[] = {
      {"open verdict", [&] { resume(); }, 0, false},
      {"hold", [&] { verdict.Hold(); }, 0, true},
      {"resume after hold", [&] { resume(); }, 1, false},
      {"resume again", [&] { resume(); }, 1, false},
      {"hold then reset", [&] { verdict.Hold(), verdict.Reset(); }, 1, false},
      {"resume after reset", [&] { resume(); }, 1, false},
      {"hold through a copy", [&] { RoundVerdict(verdict).Hold(); }, 1, true},
      {"resume after the copy's hold", [&] { resume(); }, 2, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    EXPECT_EQ(resumed, s.resumed);
    EXPECT_EQ(verdict.Held(), s.held);
  }
}

const Error kDeferred = errors::New("capability pending authorization");
const Error kLeaving = errors::New("quitting");
const Error kBoom = errors::New("boom");

// A registry whose answers per step label the test scripts; it records every
// step it is asked to apply. Runs passes inline, on the caller's thread.
struct Registry {
  std::vector<std::string> applied;
  std::map<std::string, Error> answers;
  std::function<void(const std::string&)> during;  // Runs inside Apply, before the answer.
  bool enabled = false;
  bool ready = true;

  Result<void> Apply(const Step& step) {
    applied.push_back(step.label);
    const auto answer = answers.find(step.label);
    std::optional<Error> scripted;
    if (answer != answers.end()) scripted = answer->second;
    if (during) during(step.label);
    TRY(step.ensure());
    if (scripted) return Fail(*scripted);
    return Ok();
  }

  SwitchConfig Media() {
    const auto ok = [] { return Ok(); };
    return {
        .enabled = [this] { return enabled; },
        .ready = [this] { return ready; },
        .registrations = {{"image-generation-mcp", ok, ok}, {"speech-generation-mcp", ok, ok}},
        .apply = [this](const Step& step) { return Apply(step); },
        .failure = "media generation registration failed",
        .deferred = [](const Error& err) { return errors::Is(err, kDeferred); },
        .leaving = [](const Error& err) { return errors::Is(err, kLeaving); },
        .spawn = [](std::function<void()> drain) { drain(); },
    };
  }
};

class SwitchTest : public applog::CapturedLogTest {};

TEST_F(SwitchTest, ConvergesAsTheTableSays) {
  using Labels = std::vector<std::string>;
  const std::string warn = "2024/03/05 07:08:09 [be][warn] app: media generation registration failed ";
  const std::string debug =
      "2024/03/05 07:08:09 [be][debug] app: convergence deferred, capability pending authorization ";
  const struct {
    const char* name;
    bool enabled;
    std::map<std::string, Error> answers;
    std::function<void(Switch&, Registry&)> act;
    Labels applied;
    std::string log;
  } cases[] = {
      {"disabled: both unregister, in order", false, {}, [](Switch& s, Registry&) { s.Converge(); },
       {"image-generation-mcp-unregister", "speech-generation-mcp-unregister"}, ""},
      {"enabled: both register", true, {}, [](Switch& s, Registry&) { s.Converge(); },
       {"image-generation-mcp", "speech-generation-mcp"}, ""},
      {"not ready: nothing", true, {}, [](Switch& s, Registry& r) { r.ready = false, s.Converge(), s.Rearm(); },
       {}, ""},
      {"failed first step is logged, second still applied", true, {{"image-generation-mcp", kBoom}},
       [](Switch& s, Registry&) { s.Converge(); }, {"image-generation-mcp", "speech-generation-mcp"},
       warn + "broker=image-generation-mcp enabled=true err=boom\n"},
      {"failed unregister logs the label without suffix", false,
       {{"speech-generation-mcp-unregister", kBoom}}, [](Switch& s, Registry&) { s.Converge(); },
       {"image-generation-mcp-unregister", "speech-generation-mcp-unregister"},
       warn + "broker=speech-generation-mcp enabled=false err=boom\n"},
      {"leaving ends the pass quietly", true, {{"image-generation-mcp", kLeaving}},
       [](Switch& s, Registry&) { s.Converge(); }, {"image-generation-mcp"}, ""},
      {"deferred first step parks the switch until Rearm", true, {{"image-generation-mcp", kDeferred}},
       [](Switch& s, Registry& r) {
         s.Converge();
         s.Converge();
         r.answers.clear();
         s.Converge();
         s.Rearm();
       },
       {"image-generation-mcp", "image-generation-mcp", "speech-generation-mcp"},
       debug + "broker=image-generation-mcp enabled=true err=\"capability pending authorization\"\n"},
      {"deferral of a pass begun before a Rearm logs nothing and holds only the old epoch", true,
       {{"image-generation-mcp", kDeferred}},
       [](Switch& s, Registry& r) {
         // The Rearm lands while the first step is applied; not ready, so it
         // starts no pass of its own.
         r.during = [&](const std::string&) {
           r.during = nullptr;
           r.ready = false;
           s.Rearm();
         };
         s.Converge();
         r.ready = true;
         r.answers.clear();
         s.Converge();
       },
       {"image-generation-mcp", "image-generation-mcp", "speech-generation-mcp"}, ""},
      {"a trigger during a failing step ends the pass without a log line", true,
       {{"image-generation-mcp", kBoom}},
       [](Switch& s, Registry& r) {
         r.during = [&](const std::string&) {
           r.during = nullptr;
           r.answers.clear();
           s.Converge();  // The pass running now is superseded.
         };
         s.Converge();
       },
       {"image-generation-mcp", "image-generation-mcp", "speech-generation-mcp"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t log_before = sink_.All().size();
    Registry registry;
    registry.enabled = c.enabled;
    registry.answers = c.answers;
    Switch media(registry.Media());
    c.act(media, registry);
    EXPECT_EQ(registry.applied, c.applied);
    EXPECT_EQ(sink_.All().substr(log_before), c.log);
  }
}

TEST_F(SwitchTest, ReportAndDeferralHooksReplaceTheLogLines) {
  Registry registry;
  registry.enabled = true;
  registry.answers = {{"image-generation-mcp", kBoom}, {"speech-generation-mcp", kDeferred}};
  std::vector<std::string> seen;
  SwitchConfig config = registry.Media();
  config.report = [&](const Step& step, bool enabled, const Error& err) {
    seen.push_back("report " + step.label + " " + (enabled ? "on " : "off ") + err.Text());
  };
  config.deferral = [&](const Step& step, bool enabled, const Error& err) {
    seen.push_back("deferral " + step.label + " " + (enabled ? "on " : "off ") + err.Text());
  };
  Switch media(std::move(config));
  media.Converge();
  EXPECT_EQ(seen, (std::vector<std::string>{"report image-generation-mcp on boom",
                                            "deferral speech-generation-mcp on capability pending authorization"}));
  EXPECT_EQ(sink_.All(), "");
}

TEST_F(SwitchTest, ConvergeThroughIgnoresVerdictAndReadiness) {
  Registry registry;
  registry.enabled = false;
  registry.answers = {{"image-generation-mcp-unregister", kDeferred}};
  Switch media(registry.Media());
  media.Converge();
  ASSERT_EQ(registry.applied, std::vector<std::string>{"image-generation-mcp-unregister"});
  registry.ready = false;
  std::vector<std::string> through;
  media.ConvergeThrough([&](std::string_view label, const std::function<Result<void>()>& ensure) {
    through.emplace_back(label);
    EXPECT_TRUE(ensure().has_value());
  });
  EXPECT_EQ(through,
            (std::vector<std::string>{"image-generation-mcp-unregister", "speech-generation-mcp-unregister"}));
  // The verdict is untouched: the held epoch still parks Converge.
  registry.ready = true;
  media.Converge();
  EXPECT_EQ(registry.applied.size(), 1u);
}

TEST(Switch, PassAndConvergeThroughTakeTurns) {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> events;  // Guarded by mu.
  bool release = false;             // Guarded by mu.
  const auto record = [&](std::string event) {
    const std::lock_guard guard(mu);
    events.push_back(std::move(event));
    changed.notify_all();
  };
  const auto wait_for = [&](const std::string& event) {
    std::unique_lock guard(mu);
    return changed.wait_for(guard, kTaskWait, [&] {
      return std::find(events.begin(), events.end(), event) != events.end();
    });
  };
  Drains drains;
  Switch media({
      .enabled = [] { return true; },
      .registrations = {{"image-generation-mcp", [] { return Ok(); }, [] { return Ok(); }}},
      .apply =
          [&](const Step&) -> Result<void> {
            record("pass start");
            std::unique_lock guard(mu);
            changed.wait(guard, [&] { return release; });
            events.push_back("pass end");
            return Ok();
          },
      .failure = "failed",
      .spawn = drains.Spawn(),
  });
  media.Converge();
  ASSERT_TRUE(wait_for("pass start"));
  safego::Go("test-through", [&] {
    record("through called");
    media.ConvergeThrough([&](std::string_view, const std::function<Result<void>()>&) { record("through step"); });
    record("through done");
  });
  ASSERT_TRUE(wait_for("through called"));
  {
    const std::lock_guard guard(mu);
    release = true;
    changed.notify_all();
  }
  ASSERT_TRUE(wait_for("through done"));
  drains.WaitIdle();
  const std::lock_guard guard(mu);
  EXPECT_EQ(events, (std::vector<std::string>{"pass start", "through called", "pass end", "through step",
                                              "through done"}));
}

}  // namespace
}  // namespace zolt::converge
