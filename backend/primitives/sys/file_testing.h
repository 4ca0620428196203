#pragma once
// Helpers for tests of file modes. Test code only.

#include <sys/stat.h>

#include <filesystem>
#include <optional>

namespace zolt::sys {

// The permission bits (with setuid, setgid and sticky) of the entry itself,
// not following a link; nullopt when it cannot be read.
inline std::optional<mode_t> ModeOf(const std::filesystem::path& path) {
  struct ::stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_mode & 07777;
}

// Sets the process's umask for one scope.
class ScopedUmaskForTest {
 public:
  explicit ScopedUmaskForTest(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmaskForTest() { ::umask(saved_); }
  ScopedUmaskForTest(const ScopedUmaskForTest&) = delete;
  ScopedUmaskForTest& operator=(const ScopedUmaskForTest&) = delete;

 private:
  mode_t saved_;
};

}  // namespace zolt::sys
