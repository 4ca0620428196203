#pragma once
// Shared by this module's files and its tests; not for other modules.

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"
#include "backend/primitives/logbudget/sweep.h"

namespace zolt::logbudget::internal {

// Local calendar texts: YYYYMMDD and YYYYMMDD-HHMMSS.
std::string DayText(std::chrono::system_clock::time_point t);

// The local day that holds a point in time: its DayText and the span
// [start, end) it covers, so that a writer works the text out once a day.
struct Day {
  std::string text;
  std::chrono::system_clock::time_point start{};
  std::chrono::system_clock::time_point end{};
  bool Holds(std::chrono::system_clock::time_point t) const { return !text.empty() && start <= t && t < end; }
};
Day DayOf(std::chrono::system_clock::time_point t);
std::string StampText(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point ModTime(const struct timespec& mtim);

// Creates `dir` and its missing parents with `mode`; an existing directory is
// fine.
Result<void> MkdirAll(const std::filesystem::path& dir, mode_t mode);

// MoveToBackup found all 1000 names of the second taken.
extern const Error ErrNoFreeBackupName;

// Renames `from` to the first free backup name of `base` in `dir` for a file
// modified at `mod`: <base>-YYYYMMDD-HHMMSS.log, else the same with -1 to -999.
// Never replaces an entry and never lists the directory. Returns the backup's
// path. Errors: ErrNoFreeBackupName (wrapped with the stem), the rename's
// LinkError "rename".
Result<std::filesystem::path> MoveToBackup(const std::filesystem::path& dir, std::string_view base,
                                           const std::filesystem::path& from,
                                           std::chrono::system_clock::time_point mod);

// The sweep with the removal given, for tests of failing removals.
using Remover = std::function<Result<void>(const std::filesystem::path& path)>;
void SweepDirWithRemover(const std::filesystem::path& dir, const SweepConfig& config, const Remover& remove);

}  // namespace zolt::logbudget::internal
