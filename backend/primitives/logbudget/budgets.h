#pragma once
// The size and age limits of the log directory, read from the environment on
// every call. A value counts only when its trimmed text is a positive decimal
// integer; an empty value silently gives the default, anything else is
// reported as the plain line
//   applog: invalid <VARIABLE>="<value>"; using default <default>
// and gives the default. Any thread. The report goes to the plain logger, so
// never call these while holding a lock that a log write may need.

#include <chrono>
#include <cstdint>

namespace zolt::logbudget {

inline constexpr std::int64_t kDefaultMaxFileBytes = 10 * 1024 * 1024;
inline constexpr std::int64_t kDefaultMaxDirBytes = 100 * 1024 * 1024;
inline constexpr std::int64_t kDefaultMaxAgeDays = 7;
inline constexpr std::int64_t kMaxAgeDaysCap = 36500;

// ZOLT_LOG_MAX_FILE_BYTES: the size limit of an active log file.
std::int64_t MaxFileBytesFromEnv();
// ZOLT_LOG_DIR_BUDGET_BYTES: the byte budget of the whole log directory.
std::int64_t MaxDirBytesFromEnv();
// ZOLT_LOG_MAX_AGE_DAYS, capped at 36500 days, as a duration of whole days.
std::chrono::hours MaxBackupAgeFromEnv();

}  // namespace zolt::logbudget
