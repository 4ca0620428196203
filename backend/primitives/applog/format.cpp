#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "backend/contract/clock/clock.h"
#include "backend/primitives/applog/format_internal.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/quote/quote.h"
#include "backend/primitives/timetext/timetext.h"

namespace zolt::applog {
namespace {

std::atomic<const clock::Clock*> test_clock{nullptr};

std::tm LocalTime(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return local;
}

}  // namespace

void SetClockForTest(const clock::Clock* clock) { test_clock.store(clock); }

namespace internal {

std::chrono::system_clock::time_point Now() {
  if (const clock::Clock* clock = test_clock.load()) return clock->Now();
  return std::chrono::system_clock::now();
}

void AppendStamp(std::string& out, std::chrono::system_clock::time_point t) {
  // Lines come many to a second: each thread works the local time's text out
  // once a second, not once a line.
  struct Stamp {
    std::time_t second = -1;
    std::string text;
  };
  thread_local Stamp cached;
  const std::time_t second = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  if (second != cached.second) {
    const std::tm local = LocalTime(t);
    cached.text.clear();
    fmt::format_to(std::back_inserter(cached.text), "{:04}/{:02}/{:02} {:02}:{:02}:{:02}", local.tm_year + 1900,
                   local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    cached.second = second;
  }
  out += cached.text;
}

bool NeedsQuoting(std::string_view text) {
  // One pass over the value; every line runs this for each of its values.
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '"' || c == '\n' || c == '\r'; });
}

void AppendQuoted(std::string& out, std::string_view text) { out += quote::Quote(text); }

void AppendDuration(std::string& out, std::chrono::nanoseconds d) { out += timetext::FormatDuration(d); }

void AppendFloat(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (std::signbit(x)) out += '-';
  // The shortest digits that read back the same, and their decimal exponent.
  char buf[40];
  const auto result = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string digits(1, sci[0]);
  if (e > 1) digits.append(sci.substr(2, e - 2));
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  if (x == 0) {
    digits.clear();
    exp = -1;
  }
  const int nd = static_cast<int>(digits.size());
  const int dp = exp + 1;  // Digits before the decimal point.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    const int magnitude = exp < 0 ? -exp : exp;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return;
  }
  if (dp > 0) {
    for (int i = 0; i < dp; ++i) out += i < nd ? digits[static_cast<std::size_t>(i)] : '0';
  } else {
    out += '0';
  }
  const int prec = nd - dp > 0 ? nd - dp : 0;
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      const int j = dp + i - 1;
      out += (j >= 0 && j < nd) ? digits[static_cast<std::size_t>(j)] : '0';
    }
  }
}

void AppendTime(std::string& out, std::chrono::system_clock::time_point t) {
  const auto time = std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
  out += timetext::FormatRFC3339(time, timetext::Precision::kMillis, timetext::LocalOffset(time));
}

}  // namespace internal
}  // namespace zolt::applog
