#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <ctime>
#include <string>

#include "backend/primitives/logbudget/internal.h"
#include "backend/primitives/logbudget/log_dir_testing.h"
#include "testsupport/scoped_env.h"

namespace zolt::logbudget {
namespace {

namespace fs = std::filesystem;
using NamesTest = LogDirTest;

TEST_F(NamesTest, MoveToBackupTakesTheFirstFreeNameAndNeverReplacesOne) {
  const Time mod = At(2024, 3, 5, 7, 8, 9);
  const std::string stem = "desktop-20240305-070809";
  const auto taken = [&](const std::string& name) { Put(name, "taken\n"); };
  const struct {
    const char* name;
    std::function<void()> setup;
    std::optional<std::string> want;  // nullopt: every name is taken.
  } cases[] = {
      {"free", [] {}, stem + ".log"},
      {"plain taken", [&] { taken(stem + ".log"); }, stem + "-1.log"},
      {"lowest free ordinal",
       [&] {
         taken(stem + ".log");
         taken(stem + "-1.log");
         taken(stem + "-3.log");
       },
       stem + "-2.log"},
      {"other seconds and bases do not count",
       [&] {
         taken("desktop-20240305-070808.log");
         taken("sidecar-20240305-070809.log");
       },
       stem + ".log"},
      // Names a listing would have to make sense of are simply someone else's.
      {"malformed ordinals beside the stem",
       [&] {
         taken(stem + "-01.log");
         taken(stem + "-0.log");
         taken(stem + "-1000.log");
       },
       stem + ".log"},
      {"a crowded directory",
       [&] {
         for (int i = 0; i < 1500; ++i) taken(fmt::format("other-{}.txt", i));
       },
       stem + ".log"},
      {"a dangling link holds its name",
       [&] { ASSERT_EQ(::symlink("nowhere", (dir_ / (stem + ".log")).c_str()), 0); }, stem + "-1.log"},
      {"a directory holds its name", [&] { fs::create_directory(dir_ / (stem + ".log")); }, stem + "-1.log"},
      {"every name of the second taken",
       [&] {
         taken(stem + ".log");
         for (int i = 1; i <= 999; ++i) taken(fmt::format("{}-{}.log", stem, i));
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    const fs::path active = Put("desktop.log", "active\n");
    c.setup();
    const auto before = Names();

    auto moved = internal::MoveToBackup(dir_, "desktop", active, mod);

    if (!c.want) {
      ASSERT_FALSE(moved.has_value());
      EXPECT_TRUE(errors::Is(moved.error(), internal::ErrNoFreeBackupName));
      EXPECT_EQ(moved.error().Text(), stem + ": every backup name of that second is taken");
      EXPECT_EQ(Read("desktop.log"), "active\n");
      EXPECT_EQ(Names(), before);
    } else {
      ASSERT_TRUE(moved.has_value()) << moved.error().Text();
      EXPECT_EQ(*moved, dir_ / *c.want);
      EXPECT_EQ(Read(*c.want), "active\n");
      EXPECT_FALSE(fs::exists(active));
      auto after = Names();
      after.erase(*c.want);
      auto expected = before;
      expected.erase("desktop.log");
      EXPECT_EQ(after, expected);
    }
    // Whatever held a name before still holds it, unchanged.
    for (const std::string& name : before) {
      if (name != "desktop.log" && fs::is_regular_file(fs::symlink_status(dir_ / name))) {
        EXPECT_EQ(Read(name), "taken\n") << name;
      }
    }
  }
}

TEST_F(NamesTest, MoveToBackupStopsAtAFailureOtherThanATakenName) {
  const fs::path missing = dir_ / "desktop.log";
  fs::create_directories(dir_);
  auto moved = internal::MoveToBackup(dir_, "desktop", missing, At(2024, 3, 5, 7, 8, 9));
  ASSERT_FALSE(moved.has_value());
  EXPECT_TRUE(errors::Is(moved.error(), errors::ErrNotExist)) << moved.error().Text();
  EXPECT_TRUE(Names().empty());
}

TEST(DayOf, SpansTheLocalDayAcrossClockChanges) {
  using std::chrono::hours;
  using std::chrono::minutes;
  struct Case {
    const char* name;
    Time t;
    const char* text;
    Time start;
    hours length;
  };
  // Central European time: UTC+1, summer time UTC+2 from the last Sunday of
  // March 01:00 UTC to the last Sunday of October 01:00 UTC.
  const Case cases[] = {
      {"an ordinary day", At(2024, 3, 5, 12, 0, 0), "20240305", At(2024, 3, 4, 23, 0, 0), hours(24)},
      {"its first instant", At(2024, 3, 4, 23, 0, 0), "20240305", At(2024, 3, 4, 23, 0, 0), hours(24)},
      {"its last second", At(2024, 3, 5, 22, 59, 59), "20240305", At(2024, 3, 4, 23, 0, 0), hours(24)},
      {"the day the clocks go forward", At(2024, 3, 31, 12, 0, 0), "20240331", At(2024, 3, 30, 23, 0, 0), hours(23)},
      {"the day the clocks go back", At(2024, 10, 27, 12, 0, 0), "20241027", At(2024, 10, 26, 22, 0, 0), hours(25)},
  };
  {
    testsupport::ScopedEnv tz("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    ::tzset();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const internal::Day day = internal::DayOf(c.t);
      EXPECT_EQ(day.text, c.text);
      EXPECT_EQ(day.start, c.start);
      EXPECT_EQ(day.end - day.start, c.length);
      EXPECT_TRUE(day.Holds(c.t));
      EXPECT_FALSE(day.Holds(day.end));
      EXPECT_FALSE(day.Holds(day.start - minutes(1)));
    }
  }
  ::tzset();
}

}  // namespace
}  // namespace zolt::logbudget
