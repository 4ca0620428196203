#pragma once
// The renderer heartbeat watchdog: notices when a visible page stops sending
// heartbeats (its web content is then taken for dead) and writes that to the
// log once per silence, and again when the heartbeats come back. A diagnostic
// only: it changes nothing in the window. It judges no hidden page, no page
// while the host says it may not (minimised window, shutting down), and it
// restarts its silence clock after the whole process was frozen (a suspended
// machine), so such a pause is not taken for a dead page.
//
//   heartbeat::Watchdog dog({}, {.judgeable = ..., .logf = ...});
//   dog.Beat(stamp, valid, heartbeat::BootClock::now());   // page events
//   safego::Go("renderer-watchdog", [&] { dog.Run(life, heartbeat::BootClock::now); });
//
// Thread-safety: any thread; one mutex guards the state. Judgeable is asked
// before that mutex is taken, Logf is called while it is held.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "backend/primitives/ctx/context.h"

namespace zolt::heartbeat {

// Time since boot, suspended time included: the time base of the watchdog.
// A frozen process sees the gap between two ticks grow by the time it slept,
// which a monotonic clock that stops in suspend would hide, and a wall clock
// that is set back or forth would fake.
struct BootClock {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};
using Time = BootClock::time_point;

struct Config {
  // A zero or negative value takes the default.
  std::chrono::nanoseconds tick_interval = std::chrono::seconds(5);
  std::chrono::nanoseconds stale_after = std::chrono::seconds(45);
};

struct Host {
  // Whether the page may be judged now. Never called under the watchdog's lock.
  std::function<bool()> judgeable;
  // Writes one warning line.
  std::function<void(const std::string& message)> logf;
};

// The page's stamp of a report: newer when its origin is greater, or with the
// same origin when its sequence number is.
struct Stamp {
  double origin = 0;
  double seq = 0;
};

// The state texts of Tick.
inline constexpr std::string_view kIdle = "idle";
inline constexpr std::string_view kResumed = "resumed";
inline constexpr std::string_view kWatching = "watching";
inline constexpr std::string_view kStale = "stale";
inline constexpr std::string_view kPaused = "paused";

class Watchdog {
 public:
  Watchdog(Config config, Host host);
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // A heartbeat arrived at `at`. A valid stamp not newer than the newest one
  // accepted makes the report change nothing; an invalid one is always taken.
  // Logs "renderer heartbeat is back" when the silence had been reported.
  void Beat(Stamp stamp, bool valid, Time at);
  // The page became hidden: it is not judged until its next heartbeat.
  void Hidden(Stamp stamp, bool valid, Time at);

  // One judgement at `now`: "idle" (no report yet), "resumed" (the previous
  // tick was more than three intervals ago: silence clock restarted),
  // "watching", "stale" (silent for StaleAfter; logged once per silence) or
  // "paused" (hidden or not judgeable).
  std::string_view Tick(Time now);

  // Ticks every interval, reading the time from `clock`, until `life` ends. A
  // panic in one tick is contained and reported; the next tick runs. Blocks.
  void Run(const ctx::Context& life, const std::function<Time()>& clock);

  const Config& config() const { return cfg_; }

 private:
  void Accept(Stamp stamp, bool valid, Time at, bool hidden);

  const Config cfg_;
  const Host host_;
  std::mutex mu_;
  bool started_ = false;   // Guarded by mu_.
  bool hidden_ = false;    // Guarded by mu_.
  Stamp last_{};           // Guarded by mu_.
  bool stamped_ = false;   // Guarded by mu_.
  Time last_beat_{};       // Guarded by mu_.
  bool watching_ = false;  // Guarded by mu_.
  Time baseline_{};        // Guarded by mu_.
  Time last_tick_{};       // Guarded by mu_.
  bool ticked_ = false;    // Guarded by mu_; last_tick_ is set.
  bool reported_ = false;  // Guarded by mu_.
};

// The stamp in a page event's argument list: valid when the list holds at
// least two values, both numbers and neither NaN.
struct ReadStamp {
  Stamp stamp;
  bool valid = false;
};
ReadStamp StampFromArgs(const nlohmann::json& args);

}  // namespace zolt::heartbeat
