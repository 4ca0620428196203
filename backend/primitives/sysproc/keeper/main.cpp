// zolt-tree-keeper: keeps one process tree of the program and ends it when
// the program lets go of it, also when the program dies by SIGKILL.
//
// It is the tree's child subreaper, so every process the root starts stays
// below it, even one that calls setsid() or whose parent exits. When the
// control pipe from the program reaches end of file (the tree was released,
// or the program is gone) or a SIGTERM arrives, it kills every process below
// it, reaps them, and exits once none is left. The protocol is described in
// keeper_protocol.h.
//
// Kept small and single-threaded: it is started once per tree, so its start
// is part of the cost of every process tree.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "backend/primitives/sysproc/keeper_protocol.h"
#include "backend/primitives/sysproc/stat_line.h"

namespace {

using zolt::sysproc::KeeperReport;
using zolt::sysproc::kKeeperControlFd;
using zolt::sysproc::kKeeperReportFd;
using zolt::sysproc::StatLine;

// How long a teardown round waits for children to end before it looks again.
constexpr int kTeardownPollMs = 20;

void Report(std::int32_t kind, pid_t pid, int value) {
  const KeeperReport report{.kind = kind, .pid = pid, .value = value};
  // A program that died no longer reads; SIGPIPE is ignored, the write fails.
  while (::write(kKeeperReportFd, &report, sizeof report) < 0 && errno == EINTR) {
  }
}

bool ReadStat(pid_t pid, StatLine& out) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[2048];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  return n > 0 && zolt::sysproc::ParseStatLine(buf, static_cast<std::size_t>(n), out);
}

// Every process below this one, found by following parent pids through /proc.
std::vector<StatLine> Descendants() {
  std::vector<StatLine> all;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      StatLine line;
      if (ReadStat(static_cast<pid_t>(pid), line)) all.push_back(line);
    }
    ::closedir(proc);
  }
  std::vector<StatLine> below;
  std::vector<int> frontier{static_cast<int>(::getpid())};
  std::vector<bool> taken(all.size(), false);
  while (!frontier.empty()) {
    std::vector<int> next;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (taken[i]) continue;
      for (const int parent : frontier) {
        if (all[i].ppid == parent) {
          taken[i] = true;
          below.push_back(all[i]);
          next.push_back(all[i].pid);
          break;
        }
      }
    }
    frontier.swap(next);
  }
  return below;
}

// SIGKILL through a pidfd, after checking that the pid still names the process
// that was listed (same start time), so a reused pid is never signalled.
void KillListed(const StatLine& listed) {
  const long fd = ::syscall(SYS_pidfd_open, listed.pid, 0);
  if (fd < 0) return;
  StatLine now;
  if (ReadStat(listed.pid, now) && now.start_ticks == listed.start_ticks) {
    ::syscall(SYS_pidfd_send_signal, static_cast<int>(fd), SIGKILL, nullptr, 0);
  }
  ::close(static_cast<int>(fd));
}

struct Keeper {
  pid_t root = 0;
  int signals = -1;     // signalfd for SIGCHLD and SIGTERM.
  bool root_reaped = false;
  // False until the program has read the root's identity: until then the
  // root is not reaped, so that its pid names it.
  bool root_reapable = true;

  // Reaps every child that has ended; the root's end is reported.
  void Reap() {
    signalfd_siginfo info;
    while (::read(signals, &info, sizeof info) > 0) {
    }
    int status = 0;
    while (!root_reapable) {
      siginfo_t ended{};
      if (::waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid == 0) return;
      if (ended.si_pid == root) return;
      ::waitpid(ended.si_pid, &status, WNOHANG);
    }
    for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;) {
      if (pid == root && !root_reaped) {
        root_reaped = true;
        Report(zolt::sysproc::kKeeperExited, root, status);
      }
    }
  }

  // Kills everything below, until nothing is left; then the keeper exits.
  [[noreturn]] void Teardown() {
    root_reapable = true;
    for (;;) {
      Reap();
      // Without a child there is no descendant either: every process below
      // the keeper has a chain of parents that starts at one of its children.
      if (::waitid(P_ALL, 0, nullptr, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD) std::_Exit(0);
      const std::vector<StatLine> below = Descendants();
      if (below.empty()) std::_Exit(0);
      for (const StatLine& process : below) {
        if (process.state != 'Z' && process.state != 'X') KillListed(process);
      }
      pollfd wait{.fd = signals, .events = POLLIN, .revents = 0};
      ::poll(&wait, 1, kTeardownPollMs);
    }
  }

  [[noreturn]] void Run() {
    for (;;) {
      pollfd fds[2] = {{.fd = kKeeperControlFd, .events = POLLIN, .revents = 0},
                       {.fd = signals, .events = POLLIN, .revents = 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        Teardown();
      }
      if (fds[0].revents != 0) {
        char byte = 0;
        const ssize_t n = ::read(kKeeperControlFd, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) Teardown();
        if (n == 1 && byte == zolt::sysproc::kKeeperResume && !root_reapable) {
          root_reapable = true;
          Reap();
        }
      }
      if (fds[1].revents != 0) {
        signalfd_siginfo info;
        bool term = false;
        while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          if (info.ssi_signo == SIGTERM) term = true;
        }
        Reap();
        if (term) Teardown();
      }
    }
  }
};

// Makes the root (this process, just started) the leader of a new session
// with its standard input as the controlling terminal; 0 or the errno of the
// call that failed.
int LeadSession() {
  if (::setsid() < 0) return errno;
  if (::ioctl(STDIN_FILENO, TIOCSCTTY, 0) != 0) return errno;
  return 0;
}

// What the root's start needs, and what it left behind. The root starts in a
// child that shares the keeper's memory while the keeper waits for its exec or
// its end (as vfork does): no copy of the keeper's pages, and its results are
// plain fields here.
struct RootStart {
  const char* program = nullptr;
  char** argv = nullptr;
  bool session = false;
  bool hold = false;
  int setup_errno = 0;   // Set when the session could not be set up.
  int exec_errno = 0;    // Set when the exec failed.
  bool let_go = false;   // Set when the program let go of a held root.
};

// The root's side: its group or session, a clean signal state, then (when
// held) the report of its pid and the wait for the program's resume, read on
// the control channel itself while the keeper waits, then the exec.
int StartRoot(void* arg) {
  RootStart& start = *static_cast<RootStart*>(arg);
  if (start.session) {
    // setsid also makes the root lead a process group of its own.
    if (const int code = LeadSession(); code != 0) {
      start.setup_errno = code;
      _exit(127);
    }
  } else {
    ::setpgid(0, 0);
  }
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (start.hold) {
    // The group or session is in place before the program learns the pid.
    Report(zolt::sysproc::kKeeperStarted, ::getpid(), 0);
    char byte = 0;
    ssize_t n;
    while ((n = ::read(kKeeperControlFd, &byte, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1 || byte != zolt::sysproc::kKeeperResume) {
      start.let_go = true;
      _exit(127);
    }
  }
  ::execv(start.program, start.argv);
  start.exec_errno = errno;
  _exit(127);
}

// The root's stack while it shares the keeper's memory, until its exec.
alignas(16) char root_stack[64 * 1024];

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  bool session = false;
  bool run = false;
  for (; first < argc; ++first) {
    if (std::strcmp(argv[first], zolt::sysproc::kKeeperSessionOption) == 0) {
      session = true;
    } else if (std::strcmp(argv[first], zolt::sysproc::kKeeperRunOption) == 0) {
      run = true;
    } else {
      break;
    }
  }
  if (argc < first + 3 || std::strcmp(argv[first], "--") != 0) {
    std::fprintf(stderr, "usage: zolt-tree-keeper [%s] [%s] -- <program> <argv0> [args...]\n",
                 zolt::sysproc::kKeeperSessionOption, zolt::sysproc::kKeeperRunOption);
    return 2;
  }
  const char* program = argv[first + 1];
  char** root_argv = argv + first + 2;

  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::fcntl(kKeeperControlFd, F_SETFD, FD_CLOEXEC);
  ::fcntl(kKeeperReportFd, F_SETFD, FD_CLOEXEC);
  ::syscall(SYS_close_range, kKeeperReportFd + 1, ~0U, 0);
  ::signal(SIGPIPE, SIG_IGN);

  sigset_t handled;
  ::sigemptyset(&handled);
  ::sigaddset(&handled, SIGCHLD);
  ::sigaddset(&handled, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &handled, nullptr);

  Keeper keeper;
  keeper.signals = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
  if (keeper.signals < 0) {
    Report(zolt::sysproc::kKeeperStartFailed, 0, errno);
    return 1;
  }

  RootStart start{.program = program, .argv = root_argv, .session = session, .hold = !run};
  const pid_t root = ::clone(StartRoot, root_stack + sizeof root_stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  if (root < 0) {
    Report(zolt::sysproc::kKeeperStartFailed, 0, errno);
    return 1;
  }
  if (start.setup_errno != 0) {
    while (::waitpid(root, nullptr, 0) < 0 && errno == EINTR) {
    }
    Report(zolt::sysproc::kKeeperStartFailed, 0, start.setup_errno);
    return 1;
  }
  keeper.root = root;

  // The standard streams are the root's: holding them here would keep the
  // program's pipes from reaching end of file after the root closes them.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2 && null >= 0; ++fd) ::dup2(null, fd);
  if (null > 2) ::close(null);

  if (run) {
    // The root is not reaped before the program acknowledges this report, so
    // its pid cannot name another process by the time the program looks at it.
    keeper.root_reapable = false;
    Report(zolt::sysproc::kKeeperRunning, root, start.exec_errno);
  } else if (!start.let_go) {
    Report(zolt::sysproc::kKeeperExec, root, start.exec_errno);
  }
  keeper.Run();
}
