#pragma once
// Shared by this module's files and its tests; not for other modules.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/primitives/logbudget/sweep.h"

namespace zolt::logbudget::internal {

// Local calendar texts: YYYYMMDD and YYYYMMDD-HHMMSS.
std::string DayText(std::chrono::system_clock::time_point t);
std::string StampText(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point ModTime(const struct timespec& mtim);

// Creates `dir` and its missing parents with `mode`; an existing directory is
// fine.
Result<void> MkdirAll(const std::filesystem::path& dir, mode_t mode);

// The name a backup of `base` modified at `mod` takes among `names` (the
// directory's entries): the plain stem when free, else the next ordinal.
// nullopt when `names` holds more than 1000 names, when the ordinals are used
// up, or when a name beside the stem carries an ordinal that is not 1 to 999
// without leading zeros.
std::optional<std::string> NextBackupName(const std::vector<std::string>& names, std::string_view base,
                                          std::chrono::system_clock::time_point mod);

// A free backup path in `dir` for `base` modified at `mod`, looked up through
// a confined handle on `dir`; nullopt when none is free or the directory
// cannot be read.
std::optional<std::filesystem::path> FreeBackupPath(const std::filesystem::path& dir, std::string_view base,
                                                    std::chrono::system_clock::time_point mod);

// The sweep with the removal given, for tests of failing removals.
using Remover = std::function<Result<void>(const std::filesystem::path& path)>;
void SweepDirWithRemover(const std::filesystem::path& dir, const SweepConfig& config, const Remover& remove);

}  // namespace zolt::logbudget::internal
