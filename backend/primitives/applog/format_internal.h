#pragma once
// Text forms shared by this module's files; not for use by other modules.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zolt::applog::internal {

// The time stamp of lines, from the test clock when one is set.
std::chrono::system_clock::time_point Now();

// YYYY/MM/DD HH:MM:SS in local time, no fractions.
void AppendStamp(std::string& out, std::chrono::system_clock::time_point t);

// True when a value must be quoted: it holds a blank, tab, double quote, line
// feed or carriage return.
bool NeedsQuoting(std::string_view text);

// `text` between double quotes, escaped so that it reads back unchanged.
void AppendQuoted(std::string& out, std::string_view text);

// 1h2m3.5s, 1.5s, 250ms, 1.5µs, 0s.
void AppendDuration(std::string& out, std::chrono::nanoseconds d);

// The shortest text that reads back to the same double: 0.1, 100000, 1e+06,
// 1e-05, +Inf, NaN.
void AppendFloat(std::string& out, double x);

// Local RFC 3339 with milliseconds: 2024-03-05T07:08:09.500+01:00 (Z at UTC).
void AppendTime(std::string& out, std::chrono::system_clock::time_point t);

// The process-wide threshold severity, set from LevelFromEnv() at first use.
int Threshold();

}  // namespace zolt::applog::internal
