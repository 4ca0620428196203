#pragma once
// Helpers for the process tests of this module: the processes below a pid as
// /proc shows them, line reads from a child's pipe, a process's controlling
// terminal, and a process started under a chosen pid (to make a pid reused on
// purpose).

#include <linux/sched.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/primitives/sysproc/procfs.h"
#include "testsupport/child_program.h"
#include "testsupport/scoped_env.h"

namespace zolt::sysproc::testing {

using ScopedEnv = testsupport::ScopedEnv;

inline std::string SelfExe() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Every process whose chain of parents reaches `ancestor` (not itself).
inline std::vector<ProcStat> Below(pid_t ancestor) {
  std::vector<ProcStat> all = ListProcesses().value();
  std::vector<ProcStat> out;
  std::set<pid_t> frontier{ancestor};
  std::set<pid_t> taken;
  while (!frontier.empty()) {
    std::set<pid_t> next;
    for (const ProcStat& stat : all) {
      if (frontier.contains(stat.ppid) && taken.insert(stat.pid).second) {
        out.push_back(stat);
        next.insert(stat.pid);
      }
    }
    frontier.swap(next);
  }
  return out;
}

// The processes of `list` that still run (zombies have ended).
inline std::vector<ProcStat> Running(const std::vector<ProcStat>& list) {
  std::vector<ProcStat> out;
  for (const ProcStat& listed : list) {
    auto now = ReadProcStat(listed.pid);
    if (now && now->start_ticks == listed.start_ticks && !now->Exited()) out.push_back(*now);
  }
  return out;
}

// A device number in the kernel's own encoding, the one a stat line uses for
// the controlling terminal.
inline long KernelDeviceNumber(dev_t device) {
  const unsigned major = ::major(device);
  const unsigned minor = ::minor(device);
  return static_cast<long>((minor & 0xff) | (major << 8) | ((minor & ~0xffU) << 12));
}

// The controlling terminal of `pid` (field 7 of its stat line, the device
// number in the kernel's encoding); -1 when it cannot be read.
inline long ControllingTerminal(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return -1;
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0, tty = -1;
  fields >> state >> ppid >> pgrp >> session >> tty;
  return fields ? tty : -1;
}

// One line from `fd` (without its newline); fails after `timeout` or at end.
inline Result<std::string> ReadLine(int fd, std::string& buffer,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (const std::size_t end = buffer.find('\n'); end != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail("no line within the timeout; read so far: " + buffer);
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return Fail("end of output; read so far: " + buffer);
    if (n > 0) buffer.append(buf, static_cast<std::size_t>(n));
  }
}

// Starts `zolt_test_child sleep 600000` as a child of this process under pid
// `want` (clone3 with set_tid, which needs CAP_SYS_ADMIN). nullopt when the
// pid is taken or the system refuses. The caller reaps it with waitpid.
inline std::optional<pid_t> SpawnWithPidForTest(pid_t want) {
  const std::string program = testsupport::ChildProgramPath().string();
  char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("sleep"),
                        const_cast<char*>("600000"), nullptr};
  pid_t tid = want;
  clone_args args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<std::uint64_t>(&tid);
  args.set_tid_size = 1;
  const long pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (pid == 0) {
    ::execv(argv[0], argv);
    _exit(127);
  }
  if (pid < 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Waits until the boot clock has passed the clock tick `ticks`, so that a
// process started afterwards has a later start time than one started in it
// (start times have the resolution of a clock tick).
inline void WaitPastTick(std::uint64_t ticks) {
  const timespec nap{.tv_sec = 0, .tv_nsec = 1'000'000};
  for (;;) {
    timespec now;
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const std::int64_t now_ns = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    if (now_ns >= TicksToNanos(ticks + 1)) return;
    ::nanosleep(&nap, nullptr);
  }
}

inline void KillAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace zolt::sysproc::testing
