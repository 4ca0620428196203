#pragma once
// Structured loggers. A line reads
//   YYYY/MM/DD HH:MM:SS [source][level] domain: message key=value ...
// with source "be" unless an attribute named "source" says otherwise, and the
// domain from an attribute named "domain" (the last one wins; neither is
// printed as key=value). Values holding a blank, tab, double quote, line feed
// or carriage return are printed quoted and escaped; the message never is.
//
//   const applog::Logger log = applog::For("updater");
//   log.Info("started", {{"port", 9700}, {"path", path.string()}});
//   // 2024/03/05 07:08:09 [be][info] updater: started port=9700 path=/opt/x

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/contract/errors/error.h"
#include "backend/primitives/applog/level.h"

namespace zolt::clock {
class Clock;
}

namespace zolt::applog {

// The value of an attribute: text, a signed or unsigned integer, a floating
// point number, a boolean, a duration, a point in time, or an error (printed
// as its text). Owns what it holds.
class Value {
 public:
  Value(std::string text) : data_(std::move(text)) {}
  Value(std::string_view text) : data_(std::string(text)) {}
  Value(const char* text) : data_(std::string(text)) {}
  Value(bool b) : data_(b) {}
  template <std::signed_integral T>
  Value(T n) : data_(static_cast<std::int64_t>(n)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T n) : data_(static_cast<std::uint64_t>(n)) {}
  template <std::floating_point T>
  Value(T x) : data_(static_cast<double>(x)) {}
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d) : data_(SaturatingNanos(d)) {}
  template <typename Duration>
  Value(std::chrono::time_point<std::chrono::system_clock, Duration> t)
      : data_(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t)) {}
  Value(const zolt::Error& err) : data_(err) {}
  // Characters would otherwise pass as numbers, pointers as booleans.
  Value(char) = delete;
  Value(wchar_t) = delete;
  Value(char8_t) = delete;
  Value(char16_t) = delete;
  Value(char32_t) = delete;
  template <typename T>
  Value(T*) = delete;

  // Appends the value's text: integers in decimal, floats in the shortest form
  // that reads back the same, durations like 1.5s or 250ms, points in time as
  // local RFC 3339 with milliseconds.
  void AppendText(std::string& out) const;
  std::string Text() const;

 private:
  template <typename Rep, typename Period>
  static std::chrono::nanoseconds SaturatingNanos(std::chrono::duration<Rep, Period> d) {
    using Nanos = std::chrono::nanoseconds;
    const std::chrono::duration<double, std::nano> approx = d;
    if (approx.count() >= static_cast<double>(Nanos::max().count())) return Nanos::max();
    if (approx.count() <= static_cast<double>(Nanos::min().count())) return Nanos::min();
    return std::chrono::duration_cast<Nanos>(d);
  }

  std::variant<std::string, std::int64_t, std::uint64_t, double, bool, std::chrono::nanoseconds,
               std::chrono::system_clock::time_point, zolt::Error>
      data_;
};

struct Attr {
  std::string key;
  Value value;
};

// A logger: the attributes it carries, shared immutably by its copies. Cheap
// to copy; any thread. Each call stamps the record with the current local time
// and writes one line to the sink, unless its severity is below the threshold,
// in which case nothing is formatted.
class Logger {
 public:
  // The root logger: no attributes.
  Logger() = default;

  void Debug(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(kSeverityDebug, message, attrs);
  }
  void Info(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(kSeverityInfo, message, attrs);
  }
  void Warn(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(kSeverityWarn, message, attrs);
  }
  void Error(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(kSeverityError, message, attrs);
  }
  // A record at any severity (see LevelTag for the tag it prints).
  void Log(int severity, std::string_view message, std::initializer_list<Attr> attrs = {}) const;

  // A logger carrying this one's attributes followed by `attrs`; this one is
  // unchanged.
  Logger With(std::initializer_list<Attr> attrs) const;

 private:
  // Shared by every copy of this logger; never changed once built. Null for
  // the root.
  std::shared_ptr<const std::vector<Attr>> attrs_;
};

// The root logger with domain=<domain>: its lines read "domain: message".
Logger For(std::string_view domain);

// The root logger with source=<name>: its lines carry the name in the first
// bracket instead of "be".
Logger Source(std::string_view name);

// Makes the time stamp of structured and plain lines come from `clock` (not
// owned) instead of the system clock; null restores the system clock.
void SetClockForTest(const clock::Clock* clock);

}  // namespace zolt::applog
