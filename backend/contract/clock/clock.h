#pragma once
// The time source of code whose behaviour depends on the time of day or on
// elapsed time, so tests can move time instead of waiting for it.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zolt::clock {

using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

// Thread-safety: every implementation may be called from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;        // Wall-clock time.
  virtual SteadyTime Steady() const = 0;   // Monotonic time for intervals.
};

// The real clocks of the machine.
Clock& System();

// `t` as whole milliseconds since the Unix epoch (the fraction dropped).
std::int64_t UnixMillis(WallTime t);

// A clock that moves only when told to. Starts at `start` (wall) and an
// arbitrary steady origin; Advance moves both.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start);
  WallTime Now() const override;
  SteadyTime Steady() const override;
  void Advance(std::chrono::nanoseconds by);
  void SetNow(WallTime now);  // Moves the wall clock only (a clock change).

 private:
  std::atomic<std::int64_t> wall_ns_;    // Since the epoch.
  std::atomic<std::int64_t> steady_ns_;
};

}  // namespace zolt::clock
