#include "backend/contract/clock/clock.h"

namespace zolt::clock {
namespace {

class SystemClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

Clock& System() {
  // Stateless, so one instance serves every caller; never destroyed, since
  // tasks that outlive main (a policy file watch, say) still read the time.
  static SystemClock* const clock = new SystemClock;
  return *clock;
}

std::int64_t UnixMillis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

namespace {

std::int64_t Nanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

FakeClock::FakeClock(WallTime start)
    : wall_ns_(Nanos(start)),
      steady_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(1000)).count()) {}

WallTime FakeClock::Now() const {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(wall_ns_.load())));
}

SteadyTime FakeClock::Steady() const {
  return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(std::chrono::nanoseconds(steady_ns_.load())));
}

void FakeClock::Advance(std::chrono::nanoseconds by) {
  wall_ns_.fetch_add(by.count());
  steady_ns_.fetch_add(by.count());
}

void FakeClock::SetNow(WallTime now) { wall_ns_.store(Nanos(now)); }

}  // namespace zolt::clock
