#pragma once
// Log levels, the finer record severities they map to, and the process-wide
// threshold below which records are dropped before they are formatted.

#include <string_view>

namespace zolt::applog {

enum class Level : int {
  kDebug = 0,
  kInfo = 1,
  kWarn = 2,
  kError = 3,
};

// Severities carried by records; the gaps leave room between the levels.
inline constexpr int kSeverityDebug = -4;
inline constexpr int kSeverityInfo = 0;
inline constexpr int kSeverityWarn = 4;
inline constexpr int kSeverityError = 8;

// "debug", "info", "warn" or "error"; any other value gives "info".
std::string_view String(Level level);

// The severity of a level; any other value gives kSeverityInfo.
int ToSlogLevel(Level level);

// The tag printed for a severity: "error" from 8 up, "warn" from 4 to 7,
// "info" from 0 to 3, "debug" below 0.
std::string_view LevelTag(int severity);

struct LevelParse {
  Level level = Level::kInfo;
  bool known = false;  // The text named a level.
};

// Reads a level name, ignoring surrounding blanks and case: "debug", "info",
// "warn" or "warning", "error". Anything else gives info, not known.
LevelParse ParseLevel(std::string_view text);

// The level ZOLT_LOG_LEVEL names; unset or blank gives info. A value that
// ParseLevel refuses is reported as the plain line
//   applog: invalid ZOLT_LOG_LEVEL="<value>"; using "info"
// and gives info. Any thread.
Level LevelFromEnv();

// Sets the process-wide threshold to the level's severity. Until the first call
// (or first record) it is the severity of LevelFromEnv(). Any thread, any time.
void SetBackendThreshold(Level level);

}  // namespace zolt::applog
