#include "backend/primitives/timetext/timetext.h"

#include <time.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "backend/contract/errors/panic.h"

namespace zolt::timetext {

namespace {

using std::chrono::days;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
constexpr unsigned __int128 kTwoTo63 = static_cast<unsigned __int128>(1) << 63;

// `text` in double quotes for an error message: `"` and `\` get a backslash,
// control and non-ASCII bytes become \xNN, so any input prints on one line.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\x{:02x}", c);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

// Whole seconds (rounded down) and the nanoseconds past them. Plain integers:
// chrono's floor converts back to nanoseconds and overflows at the ends of the
// range.
std::pair<std::int64_t, std::uint64_t> Split(TimePoint time) {
  constexpr auto kPerSecond = static_cast<std::int64_t>(kNanosPerSecond);
  const std::int64_t count = time.time_since_epoch().count();
  std::int64_t whole = count / kPerSecond;
  std::int64_t remainder = count % kPerSecond;
  if (remainder < 0) {
    remainder += kPerSecond;
    --whole;
  }
  return {whole, static_cast<std::uint64_t>(remainder)};
}

// `value` as `digits` decimal digits with trailing zeros dropped, after a
// point; empty when nothing remains.
std::string TrimmedFraction(std::uint64_t value, int digits) {
  std::string text = fmt::format("{:0{}d}", value, digits);
  while (!text.empty() && text.back() == '0') text.pop_back();
  return text.empty() ? text : "." + text;
}

// `value` in units of 10^-digits of the unit, with a trimmed fraction.
std::string Decimal(std::uint64_t value, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  return fmt::format("{}{}", value / scale, TrimmedFraction(value % scale, digits));
}

}  // namespace

std::string FormatRFC3339(TimePoint time, Precision precision, minutes offset) {
  ZOLT_CHECK(offset > -std::chrono::hours(24) && offset < std::chrono::hours(24));
  const auto [whole, fraction] = Split(time);
  const std::chrono::sys_seconds local{seconds(whole) + offset};
  const auto day = std::chrono::floor<days>(local);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss clock(local - day);

  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  switch (precision) {
    case Precision::kSeconds: break;
    case Precision::kMillis: out += fmt::format(".{:03d}", fraction / 1'000'000); break;
    case Precision::kNanos: out += fmt::format(".{:09d}", fraction); break;
    case Precision::kTrimmed: out += TrimmedFraction(fraction, 9); break;
  }
  if (offset == minutes(0)) {
    out.push_back('Z');
  } else {
    const auto magnitude = std::chrono::abs(offset).count();
    out += fmt::format("{}{:02d}:{:02d}", offset < minutes(0) ? '-' : '+', magnitude / 60, magnitude % 60);
  }
  return out;
}

minutes LocalOffset(TimePoint time) {
  const time_t seconds_since_epoch = Split(time).first;
  struct tm local {};
  // Cannot fail: every TimePoint's year fits the int of struct tm.
  ZOLT_CHECK(localtime_r(&seconds_since_epoch, &local) != nullptr);
  return std::chrono::duration_cast<minutes>(seconds(local.tm_gmtoff));
}

Result<ParsedTime> ParseRFC3339(std::string_view text) {
  const auto fail = [&](std::string_view reason) {
    return Fail(fmt::format("parsing time {}: {}", Quote(text), reason));
  };
  constexpr std::string_view kShape = "not in the form YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)";
  std::size_t pos = 0;
  // Exactly `count` digits at pos.
  const auto number = [&](int count) -> std::optional<int> {
    int value = 0;
    for (int i = 0; i < count; ++i, ++pos) {
      if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') return std::nullopt;
      value = value * 10 + (text[pos] - '0');
    }
    return value;
  };
  const auto literal = [&](char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
  };

  const auto year = number(4);
  if (!year || !literal('-')) return fail(kShape);
  const auto month = number(2);
  if (!month || !literal('-')) return fail(kShape);
  const auto day = number(2);
  if (!day || !literal('T')) return fail(kShape);
  const auto hour = number(2);
  if (!hour || !literal(':')) return fail(kShape);
  const auto minute = number(2);
  if (!minute || !literal(':')) return fail(kShape);
  const auto second = number(2);
  if (!second) return fail(kShape);

  std::int64_t fraction = 0;  // Nanoseconds.
  if (literal('.')) {
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 9) fraction = fraction * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return fail(kShape);
    for (; digits < 9; ++digits) fraction *= 10;
  }

  minutes offset{0};
  if (!literal('Z')) {
    int sign = 1;
    if (literal('-')) {
      sign = -1;
    } else if (!literal('+')) {
      return fail(kShape);
    }
    const auto offset_hours = number(2);
    if (!offset_hours || !literal(':')) return fail(kShape);
    const auto offset_minutes = number(2);
    if (!offset_minutes) return fail(kShape);
    if (*offset_hours > 23 || *offset_minutes > 59) return fail("time zone offset out of range");
    offset = minutes(sign * (*offset_hours * 60 + *offset_minutes));
  }
  if (pos != text.size()) return fail(fmt::format("extra text {}", Quote(text.substr(pos))));

  if (*month < 1 || *month > 12) return fail("month out of range");
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return fail("day out of range");
  if (*hour > 23) return fail("hour out of range");
  if (*minute > 59) return fail("minute out of range");
  if (*second > 59) return fail("second out of range");

  const std::int64_t total_seconds = std::chrono::sys_seconds(std::chrono::sys_days(date)).time_since_epoch().count() +
                                     *hour * 3600 + *minute * 60 + *second -
                                     std::chrono::duration_cast<seconds>(offset).count();
  const __int128 total = static_cast<__int128>(total_seconds) * kNanosPerSecond + fraction;
  if (total < std::numeric_limits<std::int64_t>::min() || total > std::numeric_limits<std::int64_t>::max()) {
    return fail("time out of range (1677-09-21 to 2262-04-11)");
  }
  return ParsedTime{.time = TimePoint(nanoseconds(static_cast<std::int64_t>(total))), .offset = offset};
}

std::string FormatDuration(nanoseconds duration) {
  const std::int64_t count = duration.count();
  const bool negative = count < 0;
  // Unsigned so that the most negative duration has a magnitude too.
  const std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  std::string out;
  if (u == 0) {
    return "0s";
  } else if (u < 1'000) {
    out = fmt::format("{}ns", u);
  } else if (u < 1'000'000) {
    out = Decimal(u, 3) + "\u00b5s";
  } else if (u < kNanosPerSecond) {
    out = Decimal(u, 6) + "ms";
  } else {
    const std::uint64_t total_seconds = u / kNanosPerSecond;
    out = fmt::format("{}{}s", total_seconds % 60, TrimmedFraction(u % kNanosPerSecond, 9));
    if (const std::uint64_t total_minutes = total_seconds / 60; total_minutes > 0) {
      out = fmt::format("{}m{}", total_minutes % 60, out);
      if (const std::uint64_t hours = total_minutes / 60; hours > 0) out = fmt::format("{}h{}", hours, out);
    }
  }
  return negative ? "-" + out : out;
}

Result<nanoseconds> ParseDuration(std::string_view text) {
  const auto invalid = [&] { return Fail(fmt::format("time: invalid duration {}", Quote(text))); };
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (rest == "0") return nanoseconds(0);
  if (rest.empty()) return invalid();

  // Work in unsigned 128 bits: the magnitude may reach 2^63 (the most negative
  // duration), and each product below fits before it is range-checked.
  unsigned __int128 total = 0;
  while (!rest.empty()) {
    if (rest[0] != '.' && !is_digit(rest[0])) return invalid();
    std::size_t i = 0;
    unsigned __int128 whole = 0;
    for (; i < rest.size() && is_digit(rest[i]); ++i) {
      whole = whole * 10 + static_cast<unsigned>(rest[i] - '0');
      if (whole > kTwoTo63) return invalid();
    }
    const bool has_whole = i > 0;
    // Fraction digits as fraction / scale. 25 digits keep the product with the
    // largest unit (3.6e12 ns) inside 128 bits; later digits are below 1e-12 ns.
    unsigned __int128 fraction = 0;
    unsigned __int128 scale = 1;
    bool has_fraction = false;
    if (i < rest.size() && rest[i] == '.') {
      int kept = 0;
      for (++i; i < rest.size() && is_digit(rest[i]); ++i, has_fraction = true) {
        if (kept++ < 25) {
          fraction = fraction * 10 + static_cast<unsigned>(rest[i] - '0');
          scale *= 10;
        }
      }
    }
    if (!has_whole && !has_fraction) return invalid();

    const std::size_t unit_start = i;
    while (i < rest.size() && rest[i] != '.' && !is_digit(rest[i])) ++i;
    if (i == unit_start) return Fail(fmt::format("time: missing unit in duration {}", Quote(text)));
    const std::string_view unit = rest.substr(unit_start, i - unit_start);
    std::uint64_t unit_nanos = 0;
    if (unit == "ns") {
      unit_nanos = 1;
    } else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") {
      unit_nanos = 1'000;
    } else if (unit == "ms") {
      unit_nanos = 1'000'000;
    } else if (unit == "s") {
      unit_nanos = kNanosPerSecond;
    } else if (unit == "m") {
      unit_nanos = 60 * kNanosPerSecond;
    } else if (unit == "h") {
      unit_nanos = 3600 * kNanosPerSecond;
    } else {
      return Fail(fmt::format("time: unknown unit {} in duration {}", Quote(unit), Quote(text)));
    }
    const unsigned __int128 part = whole * unit_nanos + fraction * unit_nanos / scale;
    total += part;
    if (part > kTwoTo63 || total > kTwoTo63) return invalid();
    rest.remove_prefix(i);
  }
  if (negative) return nanoseconds(static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(total)));
  if (total == kTwoTo63) return invalid();
  return nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace zolt::timetext
