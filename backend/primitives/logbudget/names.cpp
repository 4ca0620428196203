#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "backend/primitives/logbudget/internal.h"
#include "backend/primitives/sys/file.h"
#include "backend/primitives/sys/root.h"

namespace zolt::logbudget::internal {
namespace {

// More names than this beside a log make the writer give up on a backup name
// rather than read a directory without end.
constexpr std::size_t kMaxListedNames = 1000;
constexpr int kMaxOrdinal = 999;

std::tm LocalTime(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return local;
}

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Up to kMaxListedNames + 1 entry names of the directory behind `root`.
Result<std::vector<std::string>> ListSome(const sys::Root& root) {
  const int fd = ::openat(root.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(errors::PathErrno("open", root.name(), errno));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int saved = errno;
    ::close(fd);
    return Fail(errors::PathErrno("readdirent", root.name(), saved));
  }
  std::vector<std::string> names;
  std::optional<Error> failed;
  while (names.size() <= kMaxListedNames) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) failed = errors::PathErrno("readdirent", root.name(), errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  if (failed) return Fail(*failed);
  return names;
}

}  // namespace

std::string DayText(std::chrono::system_clock::time_point t) {
  const std::tm local = LocalTime(t);
  return fmt::format("{:04}{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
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

std::optional<std::string> NextBackupName(const std::vector<std::string>& names, std::string_view base,
                                          std::chrono::system_clock::time_point mod) {
  if (names.size() > kMaxListedNames) return std::nullopt;
  const std::string stem = fmt::format("{}-{}", base, StampText(mod));
  const std::string plain = stem + ".log";
  const std::string ordinal_prefix = stem + "-";
  int highest = -1;
  for (const std::string& name : names) {
    if (name == plain) {
      highest = std::max(highest, 0);
      continue;
    }
    if (!name.starts_with(ordinal_prefix) || !name.ends_with(".log")) continue;
    if (name.size() < ordinal_prefix.size() + 4) continue;
    const std::string_view middle =
        std::string_view(name).substr(ordinal_prefix.size(), name.size() - ordinal_prefix.size() - 4);
    if (!AllDigits(middle)) continue;
    // A malformed ordinal beside the stem means someone else numbers these
    // names: rather than guess, give no name at all.
    if (middle.size() > 3 || middle.front() == '0') return std::nullopt;
    const int ordinal = std::stoi(std::string(middle));
    highest = std::max(highest, ordinal);
  }
  if (highest >= kMaxOrdinal) return std::nullopt;
  if (highest < 0) return plain;
  return fmt::format("{}-{}.log", stem, highest + 1);
}

std::optional<std::filesystem::path> FreeBackupPath(const std::filesystem::path& dir, std::string_view base,
                                                    std::chrono::system_clock::time_point mod) {
  auto root = sys::Root::Open(dir);
  if (!root.has_value()) return std::nullopt;
  auto names = ListSome(*root);
  if (!names.has_value()) return std::nullopt;
  const std::optional<std::string> name = NextBackupName(*names, base, mod);
  if (!name) return std::nullopt;
  auto taken = root->Lstat(*name);
  if (taken.has_value() || !errors::Is(taken.error(), errors::ErrNotExist)) return std::nullopt;
  return dir / *name;
}

}  // namespace zolt::logbudget::internal
