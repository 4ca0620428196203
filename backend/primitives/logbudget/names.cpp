#include <fmt/format.h>

#include "backend/primitives/logbudget/internal.h"
#include "backend/primitives/sys/file.h"

namespace zolt::logbudget::internal {

const Error ErrNoFreeBackupName = errors::New("every backup name of that second is taken");

namespace {

// Ordinals after the plain name; with them a base has 1000 backup names per
// second of modification time.
constexpr int kMaxOrdinal = 999;

std::tm LocalTime(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return local;
}

}  // namespace

std::string DayText(std::chrono::system_clock::time_point t) {
  const std::tm local = LocalTime(t);
  return fmt::format("{:04}{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

Day DayOf(std::chrono::system_clock::time_point t) {
  const std::tm local = LocalTime(t);
  // mktime puts a day that is not 24 hours long (a clock change) right.
  std::tm midnight{};
  midnight.tm_year = local.tm_year;
  midnight.tm_mon = local.tm_mon;
  midnight.tm_mday = local.tm_mday;
  midnight.tm_isdst = -1;
  std::tm next = midnight;
  ++next.tm_mday;
  Day day{.text = DayText(t),
          .start = std::chrono::system_clock::from_time_t(std::mktime(&midnight)),
          .end = std::chrono::system_clock::from_time_t(std::mktime(&next))};
  // A day whose bounds cannot be worked out is worked out again next time.
  if (!(day.start <= t && t < day.end)) day.end = day.start;
  return day;
}

std::string StampText(std::chrono::system_clock::time_point t) {
  const std::tm local = LocalTime(t);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec);
}

std::chrono::system_clock::time_point ModTime(const struct timespec& mtim) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(mtim.tv_sec) + std::chrono::nanoseconds(mtim.tv_nsec)));
}

Result<void> MkdirAll(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return Ok();
  return sys::MkdirAll(dir, mode);
}

Result<std::filesystem::path> MoveToBackup(const std::filesystem::path& dir, std::string_view base,
                                           const std::filesystem::path& from,
                                           std::chrono::system_clock::time_point mod) {
  const std::string stem = fmt::format("{}-{}", base, StampText(mod));
  // The rename never replaces an entry, so it is itself the probe: a taken
  // name, whoever holds it and however full the directory, only moves on to
  // the next ordinal, and a backup another process takes at the same moment
  // is never overwritten.
  for (int ordinal = 0; ordinal <= kMaxOrdinal; ++ordinal) {
    const std::filesystem::path to =
        dir / (ordinal == 0 ? fmt::format("{}.log", stem) : fmt::format("{}-{}.log", stem, ordinal));
    auto moved = sys::RenameNoReplace(from, to);
    if (moved.has_value()) return to;
    if (!errors::Is(moved.error(), errors::ErrExist)) return Fail(moved.error());
  }
  return Fail(errors::Wrap(ErrNoFreeBackupName, stem));
}

}  // namespace zolt::logbudget::internal
