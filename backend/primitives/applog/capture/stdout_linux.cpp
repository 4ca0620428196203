#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "backend/primitives/applog/capture/capture.h"
#include "backend/primitives/applog/format_internal.h"
#include "backend/primitives/logbudget/capped.h"

namespace zolt::applog {
namespace {

constexpr std::int64_t kStdoutCap = 2 * 1024 * 1024;

// Whether fd 1 names the null device.
bool IsNullDevice(const struct ::stat& info) {
  struct ::stat null {};
  if (::stat("/dev/null", &null) != 0 || !S_ISCHR(null.st_mode)) return false;
  return info.st_rdev == null.st_rdev;
}

// Standard output goes nowhere: it is closed, or it is the null device. A
// terminal, file, pipe or socket is someone's.
bool StdoutDiscarded() {
  struct ::stat info {};
  if (::fstat(STDOUT_FILENO, &info) != 0) return true;
  if (!S_ISCHR(info.st_mode)) return false;
  return IsNullDevice(info);
}

void RedirectStdout(const std::filesystem::path& log_dir) {
  auto file = logbudget::OpenAppendWithMax(log_dir / "desktop-stdout.log", 0700, 0600, kStdoutCap);
  if (!file.has_value()) return;
  std::string header;
  internal::AppendStamp(header, internal::Now());
  header += fmt::format(" --- pid {}: stdout of this launch ---\n", ::getpid());
  if (!file->Write(header).has_value()) return;

  std::fflush(stdout);
  std::cout.flush();
  // Elsewhere the standard handle stays and only the program's stream moves;
  // here the stream is descriptor 1 itself, so the file takes its place. The
  // previous output stays open for the life of the process.
  static const int previous [[maybe_unused]] = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (file->fd() == STDOUT_FILENO) {
    // Descriptor 1 was closed, so the open already took its place.
    (void)::fcntl(STDOUT_FILENO, F_SETFD, 0);
    (void)file->Release().Release();
    return;
  }
  if (::dup2(file->fd(), STDOUT_FILENO) < 0) return;
  (void)file->Close();
}

}  // namespace

void CaptureStdout(const std::filesystem::path& log_dir) {
  if (StdoutDiscarded()) RedirectStdout(log_dir);
}

}  // namespace zolt::applog
