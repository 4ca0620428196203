#include "backend/primitives/timetext/timetext.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "backend/contract/errors/panic.h"

namespace zolt::timetext {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;

constexpr std::int64_t kSecond = 1'000'000'000;
// 2024-02-29T12:34:56Z, worked out by hand: 2024-01-01 is 1704067200, plus
// 59 days (January and 28 days of February), plus 45296 s.
constexpr std::int64_t kLeapDay = 1'709'210'096;

TimePoint At(std::int64_t secs, std::int64_t nanos = 0) {
  return TimePoint(nanoseconds(secs * kSecond + nanos));
}

TEST(FormatRFC3339, PrecisionsAndZones) {
  const struct {
    const char* name;
    TimePoint time;
    Precision precision;
    int offset_minutes;
    const char* want;
  } cases[] = {
      {"epoch", At(0), Precision::kTrimmed, 0, "1970-01-01T00:00:00Z"},
      {"seconds truncate", At(kLeapDay, 999'999'999), Precision::kSeconds, 0, "2024-02-29T12:34:56Z"},
      {"millis", At(kLeapDay, 123'456'789), Precision::kMillis, 0, "2024-02-29T12:34:56.123Z"},
      {"millis truncate", At(kLeapDay, 999'999), Precision::kMillis, 0, "2024-02-29T12:34:56.000Z"},
      {"millis whole", At(kLeapDay), Precision::kMillis, 0, "2024-02-29T12:34:56.000Z"},
      {"nanos", At(kLeapDay, 120'000'000), Precision::kNanos, 0, "2024-02-29T12:34:56.120000000Z"},
      {"nanos whole", At(kLeapDay), Precision::kNanos, 0, "2024-02-29T12:34:56.000000000Z"},
      {"trimmed", At(kLeapDay, 120'000'000), Precision::kTrimmed, 0, "2024-02-29T12:34:56.12Z"},
      {"trimmed all nine", At(kLeapDay, 123'456'789), Precision::kTrimmed, 0,
       "2024-02-29T12:34:56.123456789Z"},
      {"trimmed tiny", At(kLeapDay, 1), Precision::kTrimmed, 0, "2024-02-29T12:34:56.000000001Z"},
      {"trimmed whole drops the point", At(kLeapDay), Precision::kTrimmed, 0, "2024-02-29T12:34:56Z"},
      {"east offset", At(kLeapDay), Precision::kSeconds, 8 * 60, "2024-02-29T20:34:56+08:00"},
      {"west half-hour offset", At(kLeapDay), Precision::kSeconds, -(5 * 60 + 30),
       "2024-02-29T07:04:56-05:30"},
      {"offset crosses into new year", At(1'704'052'800), Precision::kSeconds, 5 * 60 + 45,
       "2024-01-01T01:45:00+05:45"},
      {"offset back onto leap day", At(1'709'251'200 + 2 * 3600), Precision::kSeconds, -3 * 60,
       "2024-02-29T23:00:00-03:00"},
      {"leap century", At(951'782'400), Precision::kSeconds, 0, "2000-02-29T00:00:00Z"},
      {"before the epoch", At(0, -500'000'000), Precision::kTrimmed, 0, "1969-12-31T23:59:59.5Z"},
      {"before the epoch, millis", At(-1, 1), Precision::kMillis, 0, "1969-12-31T23:59:59.000Z"},
      {"earliest", TimePoint::min(), Precision::kNanos, 0, "1677-09-21T00:12:43.145224192Z"},
      {"latest", TimePoint::max(), Precision::kTrimmed, 0, "2262-04-11T23:47:16.854775807Z"},
      {"latest shifted east", TimePoint::max(), Precision::kSeconds, 23 * 60 + 59,
       "2262-04-12T23:46:16+23:59"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatRFC3339(c.time, c.precision, minutes(c.offset_minutes)), c.want);
  }
  EXPECT_THROW(FormatRFC3339(At(0), Precision::kSeconds, minutes(24 * 60)), Panic);
}

TEST(ParseRFC3339, AcceptsAndKeepsTheOffset) {
  const struct {
    const char* text;
    TimePoint time;
    int offset_minutes;
  } cases[] = {
      {"2024-02-29T12:34:56Z", At(kLeapDay), 0},
      {"2024-02-29T20:34:56+08:00", At(kLeapDay), 480},
      {"2024-02-29T07:04:56-05:30", At(kLeapDay), -330},
      {"2024-02-29T12:34:56.5Z", At(kLeapDay, 500'000'000), 0},
      {"2024-02-29T12:34:56.123456789123Z", At(kLeapDay, 123'456'789), 0},
      {"2024-02-29T12:34:56.000Z", At(kLeapDay), 0},
      {"2024-01-01T01:45:00+05:45", At(1'704'052'800), 345},
      {"2000-02-29T00:00:00Z", At(951'782'400), 0},
      {"1970-01-01T00:00:00+00:00", At(0), 0},
      {"1969-12-31T23:59:59.999999999Z", At(0, -1), 0},
      {"1970-01-01T05:29:59.9+05:30", At(-1, 900'000'000), 330},
      {"2262-04-11T23:47:16.854775807Z", TimePoint::max(), 0},
      {"1677-09-21T00:12:43.145224192Z", TimePoint::min(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<ParsedTime> parsed = ParseRFC3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
    EXPECT_EQ(parsed->time.time_since_epoch().count(), c.time.time_since_epoch().count());
    EXPECT_EQ(parsed->offset, minutes(c.offset_minutes));
  }
  // What a writer of the trimmed form produces reads back to the same text.
  for (const char* text : {"2024-02-29T20:34:56.12+08:00", "1999-12-31T23:59:59Z", "2024-01-01T01:45:00.000000001-05:45"}) {
    SCOPED_TRACE(text);
    const ParsedTime parsed = ParseRFC3339(text).value();
    EXPECT_EQ(FormatRFC3339(parsed.time, Precision::kTrimmed, parsed.offset), text);
  }
}

TEST(ParseRFC3339, Refusals) {
  constexpr const char* kShape = "not in the form YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)";
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {"2023-02-29T00:00:00Z", "day out of range"},
      {"1900-02-29T00:00:00Z", "day out of range"},
      {"2100-02-29T00:00:00Z", "day out of range"},
      {"2024-04-31T00:00:00Z", "day out of range"},
      {"2024-01-00T00:00:00Z", "day out of range"},
      {"2024-13-01T00:00:00Z", "month out of range"},
      {"2024-00-10T00:00:00Z", "month out of range"},
      {"2024-01-01T24:00:00Z", "hour out of range"},
      {"2024-01-01T00:60:00Z", "minute out of range"},
      {"2024-12-31T23:59:60Z", "second out of range"},
      {"2024-01-01T00:00:00+24:00", "time zone offset out of range"},
      {"2024-01-01T00:00:00+05:60", "time zone offset out of range"},
      {"2024-01-01T00:00:00", kShape},
      {"2024-01-01 00:00:00Z", kShape},
      {"2024-01-01t00:00:00z", kShape},
      {"24-01-01T00:00:00Z", kShape},
      {"2024-1-01T00:00:00Z", kShape},
      {"2024-01-01T00:00:00.Z", kShape},
      {"2024-01-01T00:00:00+0800", kShape},
      {"2024-01-01T00:00:00+08", kShape},
      {"", kShape},
      {"2024-01-01T00:00:00Z ", "extra text \" \""},
      {"2024-01-01T00:00:00Zjunk", "extra text \"junk\""},
      {"2262-04-11T23:47:16.854775808Z", "time out of range (1677-09-21 to 2262-04-11)"},
      {"0001-01-01T00:00:00Z", "time out of range (1677-09-21 to 2262-04-11)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<ParsedTime> parsed = ParseRFC3339(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().Text(), "parsing time \"" + c.text + "\": " + c.reason);
  }
  EXPECT_EQ(ParseRFC3339("\"\x01\xff").error().Text(), "parsing time \"\\\"\\x01\\xff\": " + std::string(kShape));
}

TEST(LocalOffset, FollowsTheZoneRules) {
  const char* saved = std::getenv("TZ");
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  const struct {
    const char* tz;
    TimePoint time;
    int want_minutes;
  } cases[] = {
      // POSIX rule strings need no zone database; their sign is reversed.
      {"UTC0", At(kLeapDay), 0},
      {"IST-5:30", TimePoint::min(), 330},
      {"IST-5:30", TimePoint::max(), 330},
      {"IST-5:30", At(kLeapDay), 330},
      {"EST5EDT,M3.2.0,M11.1.0", At(1'705'320'000), -300},  // 2024-01-15T12:00Z
      {"EST5EDT,M3.2.0,M11.1.0", At(1'721'044'800), -240},  // 2024-07-15T12:00Z
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(LocalOffset(c.time), minutes(c.want_minutes));
  }
  setenv("TZ", "IST-5:30", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339(At(kLeapDay), Precision::kSeconds, LocalOffset(At(kLeapDay))),
            "2024-02-29T18:04:56+05:30");
  if (old) {
    setenv("TZ", old->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kHour = 60 * kMinute;

TEST(FormatDuration, ShortestForm) {
  const struct {
    std::int64_t nanos;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {100, "100ns"},
      {999, "999ns"},
      {1'000, "1\u00b5s"},
      {1'500, "1.5\u00b5s"},
      {999'999, "999.999\u00b5s"},
      {1'000'000, "1ms"},
      {1'500'000, "1.5ms"},
      {250'000'000, "250ms"},
      {999'999'999, "999.999999ms"},
      {kSecond, "1s"},
      {1'500'000'000, "1.5s"},
      {kMinute, "1m0s"},
      {90 * kSecond, "1m30s"},
      {kHour, "1h0m0s"},
      {2 * kHour + 45 * kMinute + 500'000'000, "2h45m0.5s"},
      {kHour + kMinute + kSecond + 1, "1h1m1.000000001s"},
      {100 * kHour, "100h0m0s"},
      {-90 * kSecond, "-1m30s"},
      {-1, "-1ns"},
      {-1'500, "-1.5\u00b5s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(nanoseconds(c.nanos)), c.want);
  }
}

TEST(ParseDuration, Accepts) {
  const struct {
    const char* text;
    std::int64_t nanos;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"1m30s", 90 * kSecond},
      {"1.5s", 1'500'000'000},
      {"250ms", 250'000'000},
      {"2h45m0.5s", 2 * kHour + 45 * kMinute + 500'000'000},
      {"-1m30s", -90 * kSecond},
      {"+5s", 5 * kSecond},
      {"1\u00b5s", 1'000},
      {"1\u03bcs", 1'000},
      {"1us", 1'000},
      {"100ns", 100},
      {".5s", 500'000'000},
      {"1.s", kSecond},
      {"1h1h", 2 * kHour},
      {"1.5h", 90 * kMinute},
      {"0.000000001h", 3'600},
      {"0.000000000001h", 3},  // 3.6 ns, truncated.
      {"1.0000000001s", kSecond},
      {"0.1234567899s", 123'456'789},
      {"1.000000000000000000000000000001s", kSecond},
      {"0.3333333333333333333333333333333h", 20 * kMinute - 1},  // Exact: 1199.99999999... s.
      {"2562047h47m16.854775807s", std::numeric_limits<std::int64_t>::max()},
      {"-2562047h47m16.854775808s", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775807ns", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<nanoseconds> parsed = ParseDuration(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
    EXPECT_EQ(parsed->count(), c.nanos);
  }
}

TEST(ParseDuration, Refusals) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {"1s-1s", R"(time: unknown unit "s-" in duration "1s-1s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1.5.5s", R"(time: missing unit in duration "1.5.5s")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
      {"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"99999999999999999999999h", R"(time: invalid duration "99999999999999999999999h")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<nanoseconds> parsed = ParseDuration(c.text);
    ASSERT_FALSE(parsed.has_value()) << parsed->count();
    EXPECT_EQ(parsed.error().Text(), c.want);
  }
}

TEST(Duration, FormatThenParseIsIdentity) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    // Spread over every magnitude, not just the huge values uniform bits give.
    const int shift = 1 + static_cast<int>(rng() % 63);
    const auto nanos = static_cast<std::int64_t>(rng() >> shift);
    for (const std::int64_t value : {nanos, -nanos}) {
      const std::string text = FormatDuration(nanoseconds(value));
      Result<nanoseconds> parsed = ParseDuration(text);
      ASSERT_TRUE(parsed.has_value()) << text;
      ASSERT_EQ(parsed->count(), value) << text;
    }
  }
}

}  // namespace
}  // namespace zolt::timetext
