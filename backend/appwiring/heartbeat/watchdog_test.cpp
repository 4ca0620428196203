#include "backend/appwiring/heartbeat/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <stdexcept>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/primitives/safego/recorders_testing.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::heartbeat {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

Time At(double seconds) {
  return Time(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
}

// One step of a script: a report, a tick with its expected answer, or a
// change of whether the page may be judged.
struct Step {
  enum Kind { kBeat, kHidden, kTick, kJudgeable } kind;
  double at = 0;             // Seconds.
  std::string_view want{};   // kTick: the state text.
  Stamp stamp{};
  bool valid = false;
  bool judgeable = true;     // kJudgeable.
};

Step BeatAt(double at) { return {Step::kBeat, at}; }
Step StampedBeat(double at, double origin, double seq) { return {Step::kBeat, at, {}, {origin, seq}, true}; }
Step HiddenAt(double at) { return {Step::kHidden, at}; }
Step TickAt(double at, std::string_view want) { return {Step::kTick, at, want}; }
Step Judgeable(bool on) { return {Step::kJudgeable, 0, {}, {}, false, on}; }

// Ticks every 5 s from `from` to `to` inclusive, each expecting `want`.
void Ticks(std::vector<Step>& steps, double from, double to, std::string_view want) {
  for (double t = from; t <= to; t += 5) steps.push_back(TickAt(t, want));
}

constexpr char kStaleLine[] = "renderer watchdog: visible page silent for 45s; its web content is presumed dead";

TEST(Watchdog, ScriptedPageLives) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> logs;
  };
  std::vector<Case> cases;
  {
    Case c{"no report ever: idle and quiet", {}, {}};
    Ticks(c.steps, 5, 120, kIdle);
    cases.push_back(c);
  }
  {
    // The first judging tick (5 s) sets the baseline; 45 s later it is stale, once.
    Case c{"a visible page stops beating", {BeatAt(0)}, {kStaleLine}};
    Ticks(c.steps, 5, 45, kWatching);
    Ticks(c.steps, 50, 80, kStale);
    cases.push_back(c);
  }
  {
    Case c{"heartbeats come back after a report", {BeatAt(0)}, {kStaleLine, "renderer heartbeat is back"}};
    Ticks(c.steps, 5, 45, kWatching);
    c.steps.push_back(TickAt(50, kStale));
    c.steps.push_back(BeatAt(52));
    Ticks(c.steps, 55, 95, kWatching);
    c.steps.push_back(TickAt(100, kStale));  // 48 s after the beat that came back: a new silence.
    c.logs.push_back("renderer watchdog: visible page silent for 48s; its web content is presumed dead");
    cases.push_back(c);
  }
  {
    Case c{"an older or equal stamp neither refreshes nor clears", {StampedBeat(0, 10, 5)}, {kStaleLine}};
    c.steps.push_back(TickAt(5, kWatching));
    Ticks(c.steps, 10, 25, kWatching);
    c.steps.push_back(StampedBeat(30, 10, 5));  // Same stamp.
    Ticks(c.steps, 30, 35, kWatching);
    c.steps.push_back(StampedBeat(40, 9, 99));  // An older page load.
    Ticks(c.steps, 40, 45, kWatching);
    c.steps.push_back(TickAt(50, kStale));
    c.steps.push_back(StampedBeat(52, 10, 4));
    c.steps.push_back(TickAt(55, kStale));
    c.steps.push_back(StampedBeat(56, 10, 6));  // Newer: back.
    c.steps.push_back(TickAt(60, kWatching));
    c.logs.push_back("renderer heartbeat is back");
    cases.push_back(c);
  }
  {
    Case c{"unstamped heartbeats are always taken", {StampedBeat(0, 10, 5)}, {}};
    for (double t = 5; t <= 125; t += 5) {
      if (static_cast<int>(t) % 20 == 0) c.steps.push_back(BeatAt(t));
      c.steps.push_back(TickAt(t, kWatching));
    }
    cases.push_back(c);
  }
  {
    Case c{"a hidden page pauses until its next heartbeat", {BeatAt(0)}, {}};
    c.steps.push_back(TickAt(5, kWatching));
    c.steps.push_back(HiddenAt(7));
    Ticks(c.steps, 10, 300, kPaused);
    c.steps.push_back(BeatAt(301));
    c.steps.push_back(TickAt(305, kWatching));  // Fresh baseline.
    Ticks(c.steps, 310, 345, kWatching);
    c.steps.push_back(TickAt(350, kStale));
    c.logs.push_back(kStaleLine);
    cases.push_back(c);
  }
  {
    Case c{"minimised for ten minutes and restored: the full silence again", {BeatAt(0)}, {}};
    c.steps.push_back(TickAt(5, kWatching));
    c.steps.push_back(Judgeable(false));
    Ticks(c.steps, 10, 610, kPaused);
    c.steps.push_back(Judgeable(true));
    c.steps.push_back(TickAt(615, kWatching));  // Baseline 615.
    Ticks(c.steps, 620, 655, kWatching);
    c.steps.push_back(TickAt(660, kStale));
    c.logs.push_back(kStaleLine);
    cases.push_back(c);
  }
  {
    Case c{"two ticks 20 s apart: resumed, no stale from the frozen time", {BeatAt(0)},
           {"renderer watchdog: process was frozen for 20s; restarting the silence clock"}};
    Ticks(c.steps, 5, 40, kWatching);
    c.steps.push_back(TickAt(60, kResumed));  // 55 s after the beat, but frozen.
    Ticks(c.steps, 65, 100, kWatching);
    c.steps.push_back(TickAt(105, kStale));
    c.logs.push_back(kStaleLine);
    cases.push_back(c);
  }
  {
    Case c{"a freeze is rounded to whole seconds, halves up", {BeatAt(0)},
           {"renderer watchdog: process was frozen for 1m30s; restarting the silence clock"}};
    c.steps.push_back(TickAt(5, kWatching));
    c.steps.push_back(TickAt(94.5, kResumed));
    cases.push_back(c);
  }

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> judgeable = true;
    std::vector<std::string> logs;
    Watchdog dog({}, {.judgeable = [&] { return judgeable.load(); },
                      .logf = [&](const std::string& line) { logs.push_back(line); }});
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case Step::kBeat: dog.Beat(step.stamp, step.valid, At(step.at)); break;
        case Step::kHidden: dog.Hidden(step.stamp, step.valid, At(step.at)); break;
        case Step::kJudgeable: judgeable = step.judgeable; break;
        case Step::kTick: EXPECT_EQ(dog.Tick(At(step.at)), step.want) << "tick at " << step.at; break;
      }
    }
    EXPECT_EQ(logs, c.logs);
  }
}

TEST(Watchdog, NonPositiveDurationsTakeTheDefaults) {
  const Host host{[] { return true; }, [](const std::string&) {}};
  for (const auto value : {0ns, -1ns}) {
    Watchdog dog({.tick_interval = value, .stale_after = value}, host);
    EXPECT_EQ(dog.config().tick_interval, 5s);
    EXPECT_EQ(dog.config().stale_after, 45s);
  }
}

TEST(Watchdog, StampsAreReadOnlyFromTwoUsableNumbers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    json args;
    bool valid;
    Stamp stamp;
  } cases[] = {
      {"two numbers", json::array({1712.5, 3}), true, {1712.5, 3}},
      {"more values", json::array({2, 7, "x"}), true, {2, 7}},
      {"one value", json::array({2}), false, {}},
      {"empty", json::array(), false, {}},
      {"text", json::array({"2", 7}), false, {}},
      {"null", json::array({nullptr, 7}), false, {}},
      {"NaN", json::array({nan, 7}), false, {}},
      {"NaN second", json::array({1, nan}), false, {}},
      {"an object", json{{"origin", 1}, {"seq", 2}}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadStamp read = StampFromArgs(c.args);
    EXPECT_EQ(read.valid, c.valid);
    EXPECT_EQ(read.stamp.origin, c.stamp.origin);
    EXPECT_EQ(read.stamp.seq, c.stamp.seq);
  }
}

TEST(Watchdog, RunTicksUntilItsContextEndsAndContainsAPanickingTick) {
  safego::testing::PlainCapture plain;
  safego::testing::PanicRecorder panics;
  std::mutex mu;
  std::condition_variable cv;
  int judged = 0;
  Watchdog dog({.tick_interval = 5ms, .stale_after = 1h},
               {.judgeable =
                    [&] {
                      const std::lock_guard lock(mu);
                      ++judged;
                      cv.notify_all();
                      if (judged == 2) throw std::runtime_error("judge broke");
                      return true;
                    },
                .logf = [](const std::string&) {}});
  const ctx::Cancelable life = ctx::WithCancel(ctx::Context::Background());
  std::promise<void> ended;
  safego::Go("renderer-watchdog", [&] {
    dog.Run(life.context, BootClock::now);
    ended.set_value();
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 1min, [&] { return judged >= 4; }));  // Went on after the panic.
  }
  life.cancel();
  ASSERT_EQ(ended.get_future().wait_for(1min), std::future_status::ready);
  EXPECT_EQ(panics.Reports().size(), 1u);
}

TEST(Watchdog, BootClockRuns) {
  const Time a = BootClock::now();
  const Time b = BootClock::now();
  EXPECT_GT(a.time_since_epoch().count(), 0);
  EXPECT_GE(b, a);
}

}  // namespace
}  // namespace zolt::heartbeat
