#include "backend/primitives/sysproc/procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "backend/primitives/sys/unique_fd.h"
#include "backend/primitives/sysproc/stat_line.h"

namespace zolt::sysproc {
namespace {

// Reads a small /proc file whole into `buf`; returns its size or -errno.
ssize_t ReadSmall(const char* path, char* buf, std::size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return -code;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return static_cast<ssize_t>(got);
}

ProcStat FromLine(const StatLine& line) {
  return ProcStat{.pid = line.pid,
                  .state = line.state,
                  .ppid = line.ppid,
                  .pgrp = line.pgrp,
                  .session = line.session,
                  .start_ticks = line.start_ticks};
}

bool IsPidName(const char* name) {
  if (*name == '\0') return false;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

// The numeric entries of a /proc directory.
Result<std::vector<pid_t>> NumericEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(errors::PathErrno("open", dir, errno));
  std::vector<pid_t> out;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (entry == nullptr) {
      const int code = errno;
      ::closedir(d);
      if (code != 0) return Fail(errors::PathErrno("readdirent", dir, code));
      return out;
    }
    if (IsPidName(entry->d_name)) out.push_back(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)));
  }
}

}  // namespace

std::int64_t ProcStat::Created() const { return TicksToNanos(start_ticks); }

std::int64_t TicksToNanos(std::uint64_t ticks) {
  static const long hz = ::sysconf(_SC_CLK_TCK);  // Fixed while the system runs: read once.
  return static_cast<std::int64_t>(ticks) * (1'000'000'000 / hz);
}

Result<ProcStat> ReadProcStat(pid_t pid) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  std::array<char, 2048> buf;
  ssize_t n = ReadSmall(path, buf.data(), buf.size());
  // A process reaped between the open and the read of its file reads as
  // "no such process": it is as gone as one whose file was never there.
  if (n == -ESRCH) n = -ENOENT;
  if (n < 0) return Fail(errors::PathErrno(n == -ENOENT || n == -EACCES ? "open" : "read", path, static_cast<int>(-n)));
  StatLine line;
  if (!ParseStatLine(buf.data(), static_cast<std::size_t>(n), line)) {
    return Fail(errors::Make<PathError>("read", path, Error("malformed")));
  }
  return FromLine(line);
}

Result<std::vector<ProcStat>> ListProcesses() {
  const std::vector<pid_t> pids = TRY(NumericEntries("/proc"));
  std::vector<ProcStat> out;
  out.reserve(pids.size());
  for (const pid_t pid : pids) {
    // A process that ended since the directory was read is not listed.
    if (auto stat = ReadProcStat(pid)) out.push_back(*stat);
  }
  return out;
}

Result<std::vector<pid_t>> ThreadIds(pid_t pid) {
  return NumericEntries(fmt::format("/proc/{}/task", pid));
}

std::chrono::system_clock::time_point BootTime() {
  // Fixed while the system runs: read once.
  static const std::chrono::system_clock::time_point boot = [] {
    // The "intr" line before "btime" can be long: read line by line.
    long long seconds = 0;
    if (std::FILE* f = std::fopen("/proc/stat", "re")) {
      char* line = nullptr;
      std::size_t cap = 0;
      while (::getline(&line, &cap, f) >= 0) {
        if (std::strncmp(line, "btime ", 6) == 0) {
          seconds = std::strtoll(line + 6, nullptr, 10);
          break;
        }
      }
      std::free(line);
      std::fclose(f);
    }
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
  }();
  return boot;
}

}  // namespace zolt::sysproc
