#pragma once
// The one formatter and parser for the text forms of time: RFC 3339 date-times
// ("2024-02-29T23:59:59.5+08:00") and durations ("1m30s", "250ms").
//
// Thread-safety: all functions may be called from any thread.

#include <chrono>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"

namespace zolt::timetext {

// Nanoseconds since the Unix epoch, as system_clock gives them: the range is
// about 1677-09-21 to 2262-04-11.
using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

enum class Precision {
  kSeconds,  // 2006-01-02T15:04:05Z: the fraction is truncated away.
  kMillis,   // 2006-01-02T15:04:05.000Z: always three digits, truncated.
  kNanos,    // 2006-01-02T15:04:05.000000000Z: always nine digits.
  kTrimmed,  // Up to nine digits, trailing zeros dropped, and the point with
             // them when none remain: 15:04:05.5Z, 15:04:05Z.
};

// `time` as RFC 3339 in the zone `offset` east of UTC: the wall-clock time of
// that zone and "Z" when the offset is zero, else "+hh:mm" or "-hh:mm". The
// offset must lie strictly within ±24 hours (a bug otherwise: panics).
std::string FormatRFC3339(TimePoint time, Precision precision = Precision::kTrimmed,
                          std::chrono::minutes offset = {});

// The machine's local zone offset at `time` (whole minutes, toward UTC), for
// FormatRFC3339 when a text should show local time.
std::chrono::minutes LocalOffset(TimePoint time);

struct ParsedTime {
  TimePoint time;              // The instant.
  std::chrono::minutes offset;  // The zone it was written in; 0 for "Z".
};

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)". The date must
// exist (February 29 only in leap years), hours 00-23, minutes and seconds
// 00-59 (no leap second), offset hours 00-23. "T" and "Z" are upper case. A
// fraction has at least one digit; digits past the ninth are dropped. Errors
// read `parsing time "<text>": <reason>`; an instant outside TimePoint's range
// is refused too.
[[nodiscard]] Result<ParsedTime> ParseRFC3339(std::string_view text);

// The shortest duration text: "0s"; below one second a single unit with a
// trimmed fraction ("100ns", "1.5µs" with the micro sign U+00B5, "250ms");
// from one second on hours, minutes and seconds with a trimmed fraction, the
// larger units only when non-zero ("1.5s", "1m30s", "2h0m0s", "2h45m0.5s");
// a "-" before a negative duration.
std::string FormatDuration(std::chrono::nanoseconds duration);

// Parses an optionally signed sequence of decimal numbers, each with an
// optional fraction and a unit: "ns", "us", "µs" (U+00B5 or U+03BC), "ms", "s",
// "m", "h" ("1h15m", "-1.5s", "+.5ms", "1m30s"). A lone "0" (signed or not) is
// zero; any other number needs a unit. Fractions are exact down to the
// nanosecond (truncated below it). Errors, for empty text, garbage, a missing
// or unknown unit and overflow of about ±292 years, read
// `time: invalid duration "<text>"`, `time: missing unit in duration "<text>"`
// or `time: unknown unit "<unit>" in duration "<text>"`.
[[nodiscard]] Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace zolt::timetext
