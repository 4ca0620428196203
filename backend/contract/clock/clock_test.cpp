#include "backend/contract/clock/clock.h"

#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

namespace zolt::clock {
namespace {

std::int64_t SystemMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(UnixMillis, FollowsTheSystemClockAndAFakeOne) {
  const std::int64_t before = SystemMillis();
  const std::int64_t now = UnixMillis(System().Now());
  const std::int64_t after = SystemMillis();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);

  FakeClock fake(WallTime(std::chrono::milliseconds(1'700'000'000'123) + std::chrono::microseconds(999)));
  EXPECT_EQ(UnixMillis(fake.Now()), 1'700'000'000'123);
  fake.Advance(std::chrono::milliseconds(2));
  EXPECT_EQ(UnixMillis(fake.Now()), 1'700'000'000'125);
  EXPECT_EQ(UnixMillis(WallTime()), 0);
}

}  // namespace
}  // namespace zolt::clock
