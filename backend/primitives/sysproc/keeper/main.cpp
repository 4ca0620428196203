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
// Kept small and single-threaded, and free of the C library (raw.h): it is
// started once per tree, so its start is part of the cost of every process
// tree.

#include <asm/ioctls.h>
#include <linux/errno.h>
#include <asm/poll.h>
#include <linux/fcntl.h>
#include <linux/prctl.h>
#include <linux/signalfd.h>
#include <linux/wait.h>

#include <cstddef>
#include <cstdint>

#include "backend/primitives/sysproc/keeper/raw.h"
#include "backend/primitives/sysproc/keeper_protocol.h"
#include "backend/primitives/sysproc/stat_line.h"

namespace {

using zolt::sysproc::KeeperReport;
using zolt::sysproc::kKeeperControlFd;
using zolt::sysproc::kKeeperReportFd;
using zolt::sysproc::StatLine;
using zolt::sysproc::raw::Call;

// Signal numbers and the kernel's sigaction, the same on every architecture
// the keeper builds for.
constexpr int kSigKill = 9;
constexpr int kSigPipe = 13;
constexpr int kSigTerm = 15;
constexpr int kSigChld = 17;
constexpr int kSigBlock = 0;
constexpr int kSigSetMask = 2;
constexpr long kSigIgnore = 1;
constexpr long kSigDefault = 0;
constexpr unsigned long kSigSetSize = sizeof(unsigned long);
struct KernelSigaction {
  long handler;
  unsigned long flags;
  long restorer;
  unsigned long mask;
};
unsigned long SignalBit(int signal) { return 1UL << (signal - 1); }

// How long a teardown round waits for children to end before it looks again.
constexpr long kTeardownPollNs = 20'000'000;

// The child's part of waitid's siginfo: its pid follows three ints, aligned
// as the kernel's union is.
struct ChildInfo {
  int signo;
  int error;
  int code;
  int pad;
  int pid;
  char rest[108];
};

struct Dirent64 {
  std::uint64_t ino;
  std::int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

bool Equal(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

std::size_t Length(const char* text) {
  std::size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

// Writes a decimal number at `out`; returns the end.
char* PutNumber(char* out, long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const long n = Call(__NR_write, fd, reinterpret_cast<long>(data), static_cast<long>(size));
    if (n == -EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void Report(std::int32_t kind, int pid, int value) {
  const KeeperReport report{.kind = kind, .pid = pid, .value = value};
  // A program that died no longer reads; SIGPIPE is ignored, the write fails.
  while (Call(__NR_write, kKeeperReportFd, reinterpret_cast<long>(&report), sizeof report) == -EINTR) {
  }
}

[[noreturn]] void Exit(int code) {
  for (;;) Call(__NR_exit_group, code);
}

long Close(int fd) { return Call(__NR_close, fd); }

long Open(const char* path, int flags) { return Call(__NR_openat, AT_FDCWD, reinterpret_cast<long>(path), flags); }

bool ReadStat(int pid, StatLine& out) {
  char path[48] = "/proc/";
  char* end = PutNumber(path + 6, pid);
  const char* tail = "/stat";
  while ((*end++ = *tail++) != '\0') {
  }
  const long fd = Open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[2048];
  long n;
  while ((n = Call(__NR_read, fd, reinterpret_cast<long>(buf), sizeof buf)) == -EINTR) {
  }
  Close(static_cast<int>(fd));
  return n > 0 && zolt::sysproc::ParseStatLine(buf, static_cast<std::size_t>(n), out);
}

// A list of stat lines in memory mapped for it, grown as needed.
class StatList {
 public:
  StatList() = default;
  StatList(const StatList&) = delete;
  StatList& operator=(const StatList&) = delete;
  ~StatList() {
    if (items_ != nullptr) Call(__NR_munmap, reinterpret_cast<long>(items_), Bytes(capacity_));
  }

  // False when no memory could be had for one more line.
  bool Push(const StatLine& line) {
    if (size_ == capacity_) {
      // A page at first; a system runs more processes than that fits, so
      // every teardown grows the list a few times.
      const std::size_t grown = capacity_ == 0 ? 4096 / sizeof(StatLine) : capacity_ * 2;
      const long mapped = items_ == nullptr
                              ? Call(__NR_mmap, 0, Bytes(grown), 3 /* PROT_READ|PROT_WRITE */,
                                     0x22 /* MAP_PRIVATE|MAP_ANONYMOUS */, -1, 0)
                              : Call(__NR_mremap, reinterpret_cast<long>(items_), Bytes(capacity_), Bytes(grown),
                                     1 /* MREMAP_MAYMOVE */);
      if (mapped < 0 && mapped > -4096) return false;
      items_ = reinterpret_cast<StatLine*>(mapped);
      capacity_ = grown;
    }
    items_[size_++] = line;
    return true;
  }
  std::size_t size() const { return size_; }
  StatLine& operator[](std::size_t i) { return items_[i]; }

 private:
  static long Bytes(std::size_t count) { return static_cast<long>(count * sizeof(StatLine)); }

  StatLine* items_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Every process on the system, from /proc.
void ListProcesses(StatList& all) {
  const long dir = Open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buf[8192];
  for (;;) {
    const long n = Call(__NR_getdents64, dir, reinterpret_cast<long>(buf), sizeof buf);
    if (n == -EINTR) continue;
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const Dirent64*>(buf + at);
      at += entry->reclen;
      long pid = 0;
      const char* c = entry->name;
      for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      StatLine line;
      if (pid <= 0 || *c != '\0' || !ReadStat(static_cast<int>(pid), line)) continue;
      if (!all.Push(line)) break;
    }
  }
  Close(static_cast<int>(dir));
}

// Every process below this one, found by following parent pids through /proc;
// the ones found are moved to the front of `all`, their count returned.
std::size_t Descendants(StatList& all) {
  ListProcesses(all);
  std::size_t below = 0;
  // Each round takes the children of the previous round's processes (at
  // first, of this one), swapping them into place after those.
  const int self = static_cast<int>(Call(__NR_getpid));
  std::size_t round_start = 0;
  std::size_t round_end = 0;
  bool first = true;
  while (first || round_start < round_end) {
    for (std::size_t i = below; i < all.size(); ++i) {
      bool child = false;
      if (first) {
        child = all[i].ppid == self;
      } else {
        for (std::size_t p = round_start; p < round_end && !child; ++p) child = all[i].ppid == all[p].pid;
      }
      if (!child) continue;
      const StatLine taken = all[i];
      all[i] = all[below];
      all[below++] = taken;
    }
    first = false;
    round_start = round_end;
    round_end = below;
  }
  return below;
}

// SIGKILL through a pidfd, after checking that the pid still names the process
// that was listed (same start time), so a reused pid is never signalled.
void KillListed(const StatLine& listed) {
  const long fd = Call(__NR_pidfd_open, listed.pid, 0);
  if (fd < 0) return;
  StatLine now;
  if (ReadStat(listed.pid, now) && now.start_ticks == listed.start_ticks) {
    Call(__NR_pidfd_send_signal, fd, kSigKill, 0, 0);
  }
  Close(static_cast<int>(fd));
}

struct Keeper {
  int root = 0;
  int signals = -1;     // signalfd for SIGCHLD and SIGTERM.
  bool root_reaped = false;
  // False until the program has read the root's identity: until then the
  // root is not reaped, so that its pid names it.
  bool root_reapable = true;

  void DrainSignals() const {
    signalfd_siginfo info;
    while (Call(__NR_read, signals, reinterpret_cast<long>(&info), sizeof info) > 0) {
    }
  }

  // Reaps every child that has ended; the root's end is reported.
  void Reap() {
    DrainSignals();
    int status = 0;
    while (!root_reapable) {
      ChildInfo ended{};
      if (Call(__NR_waitid, P_ALL, 0, reinterpret_cast<long>(&ended), WEXITED | WNOHANG | WNOWAIT, 0) != 0 ||
          ended.pid == 0 || ended.pid == root) {
        return;
      }
      Call(__NR_wait4, ended.pid, reinterpret_cast<long>(&status), WNOHANG, 0);
    }
    for (long pid; (pid = Call(__NR_wait4, -1, reinterpret_cast<long>(&status), WNOHANG, 0)) > 0;) {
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
      if (Call(__NR_waitid, P_ALL, 0, 0, WEXITED | WNOHANG | WNOWAIT, 0) == -ECHILD) Exit(0);
      StatList all;
      const std::size_t below = Descendants(all);
      if (below == 0) Exit(0);
      for (std::size_t i = 0; i < below; ++i) {
        if (all[i].state != 'Z' && all[i].state != 'X') KillListed(all[i]);
      }
      pollfd wait{.fd = signals, .events = POLLIN, .revents = 0};
      const long timeout[2] = {0, kTeardownPollNs};
      Call(__NR_ppoll, reinterpret_cast<long>(&wait), 1, reinterpret_cast<long>(timeout), 0, 0);
    }
  }

  [[noreturn]] void Run() {
    for (;;) {
      pollfd fds[2] = {{.fd = kKeeperControlFd, .events = POLLIN, .revents = 0},
                       {.fd = signals, .events = POLLIN, .revents = 0}};
      if (const long polled = Call(__NR_ppoll, reinterpret_cast<long>(fds), 2, 0, 0, 0); polled < 0) {
        if (polled == -EINTR) continue;
        Teardown();
      }
      if (fds[0].revents != 0) {
        char byte = 0;
        const long n = Call(__NR_read, kKeeperControlFd, reinterpret_cast<long>(&byte), 1);
        if (n == 0 || (n < 0 && n != -EINTR && n != -EAGAIN)) Teardown();
        if (n == 1 && byte == zolt::sysproc::kKeeperResume && !root_reapable) {
          root_reapable = true;
          Reap();
        }
      }
      if (fds[1].revents != 0) {
        signalfd_siginfo info;
        bool term = false;
        while (Call(__NR_read, signals, reinterpret_cast<long>(&info), sizeof info) ==
               static_cast<long>(sizeof info)) {
          if (info.ssi_signo == kSigTerm) term = true;
        }
        Reap();
        if (term) Teardown();
      }
    }
  }
};

// What the root's start needs, and what it left behind. The root starts in a
// child that shares the keeper's memory while the keeper waits for its exec or
// its end (as vfork does): no copy of the keeper's pages, and its results are
// plain fields here.
struct RootStart {
  const char* program = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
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
    // A new session with its standard input as the controlling terminal;
    // setsid also makes the root lead a process group of its own.
    long rc = Call(__NR_setsid);
    if (rc >= 0) rc = Call(__NR_ioctl, 0, TIOCSCTTY, 0);
    if (rc < 0) {
      start.setup_errno = static_cast<int>(-rc);
      return 127;
    }
  } else {
    Call(__NR_setpgid, 0, 0);
  }
  const KernelSigaction dfl{.handler = kSigDefault, .flags = 0, .restorer = 0, .mask = 0};
  Call(__NR_rt_sigaction, kSigPipe, reinterpret_cast<long>(&dfl), 0, kSigSetSize);
  const unsigned long none = 0;
  Call(__NR_rt_sigprocmask, kSigSetMask, reinterpret_cast<long>(&none), 0, kSigSetSize);
  if (start.hold) {
    // The group or session is in place before the program learns the pid.
    Report(zolt::sysproc::kKeeperStarted, static_cast<int>(Call(__NR_getpid)), 0);
    char byte = 0;
    long n;
    while ((n = Call(__NR_read, kKeeperControlFd, reinterpret_cast<long>(&byte), 1)) == -EINTR) {
    }
    if (n != 1 || byte != zolt::sysproc::kKeeperResume) {
      start.let_go = true;
      return 127;
    }
  }
  const long rc = Call(__NR_execve, reinterpret_cast<long>(start.program), reinterpret_cast<long>(start.argv),
                       reinterpret_cast<long>(start.envp));
  start.exec_errno = static_cast<int>(-rc);
  return 127;
}

// The root's stack while it shares the keeper's memory, until its exec.
alignas(16) char root_stack[16 * 1024];

[[noreturn]] void Usage() {
  const char* text = "usage: zolt-tree-keeper [--session] [--run] -- <program> <argv0> [args...]\n";
  WriteAll(2, text, Length(text));
  Exit(2);
}

}  // namespace

// Entered from the process entry point with the initial stack: argc, the
// argument pointers, a null, the environment pointers, a null.
extern "C" [[noreturn]] void KeeperMain(long* initial) {
  const int argc = static_cast<int>(initial[0]);
  char** argv = reinterpret_cast<char**>(initial + 1);
  char** envp = argv + argc + 1;
  int first = 1;
  bool session = false;
  bool run = false;
  for (; first < argc; ++first) {
    if (Equal(argv[first], zolt::sysproc::kKeeperSessionOption)) {
      session = true;
    } else if (Equal(argv[first], zolt::sysproc::kKeeperRunOption)) {
      run = true;
    } else {
      break;
    }
  }
  if (argc < first + 3 || !Equal(argv[first], "--")) Usage();

  Call(__NR_prctl, PR_SET_CHILD_SUBREAPER, 1);
  Call(__NR_fcntl, kKeeperControlFd, F_SETFD, FD_CLOEXEC);
  Call(__NR_fcntl, kKeeperReportFd, F_SETFD, FD_CLOEXEC);
  Call(__NR_close_range, kKeeperReportFd + 1, ~0U, 0);
  const KernelSigaction ignore{.handler = kSigIgnore, .flags = 0, .restorer = 0, .mask = 0};
  Call(__NR_rt_sigaction, kSigPipe, reinterpret_cast<long>(&ignore), 0, kSigSetSize);

  const unsigned long handled = SignalBit(kSigChld) | SignalBit(kSigTerm);
  Call(__NR_rt_sigprocmask, kSigBlock, reinterpret_cast<long>(&handled), 0, kSigSetSize);

  Keeper keeper;
  const long signals = Call(__NR_signalfd4, -1, reinterpret_cast<long>(&handled), kSigSetSize,
                            SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) {
    Report(zolt::sysproc::kKeeperStartFailed, 0, static_cast<int>(-signals));
    Exit(1);
  }
  keeper.signals = static_cast<int>(signals);

  RootStart start{.program = argv[first + 1], .argv = argv + first + 2, .envp = envp, .session = session,
                  .hold = !run};
  const long root = zolt::sysproc::raw::CloneVfork(StartRoot, &start, root_stack + sizeof root_stack);
  if (root < 0) {
    Report(zolt::sysproc::kKeeperStartFailed, 0, static_cast<int>(-root));
    Exit(1);
  }
  if (start.setup_errno != 0) {
    int status = 0;
    while (Call(__NR_wait4, root, reinterpret_cast<long>(&status), 0, 0) == -EINTR) {
    }
    Report(zolt::sysproc::kKeeperStartFailed, 0, start.setup_errno);
    Exit(1);
  }
  keeper.root = static_cast<int>(root);

  // The standard streams are the root's: holding them here would keep the
  // program's pipes from reaching end of file after the root closes them.
  if (const long null = Open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    for (int fd = 0; fd <= 2; ++fd) Call(__NR_dup3, null, fd, 0);
    Close(static_cast<int>(null));
  }

  if (run) {
    // The root is not reaped before the program acknowledges this report, so
    // its pid cannot name another process by the time the program looks at it.
    keeper.root_reapable = false;
    Report(zolt::sysproc::kKeeperRunning, keeper.root, start.exec_errno);
  } else if (!start.let_go) {
    Report(zolt::sysproc::kKeeperExec, keeper.root, start.exec_errno);
  }
  keeper.Run();
}
