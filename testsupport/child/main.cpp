// zolt_test_child: a small program for process tests, its behaviour chosen by
// argv. Output lines are flushed at once so a test can read them while the
// program still runs. Waits that a test ends with a signal are bounded
// (kLongWait), so a failed test does not leave processes behind for long.
//
//   sleep <ms>                     sleep, then exit 0
//   exit <code>                    exit with <code>
//   print <text>                   write <text> and a newline to stdout
//   stderr <text>                  write <text> and a newline to stderr
//   env                            write each environment entry on its own line
//   cwd                            write the working directory
//   stdin-echo                     copy stdin to stdout until end of file
//   spawn-children <n> [--setsid-one]
//                                  start <n> children that wait, write their pids
//                                  one a line, then wait; with --setsid-one the
//                                  first child calls setsid() before its pid
//                                  is written
//   fork-on-term                   write "ready", then on every SIGTERM start a
//                                  child that waits and write its pid; SIGTERM
//                                  never ends this process
//   crash-segv                     die by SIGSEGV
//   announce-and-block             write "ready", then wait
//
// Usage errors exit 2.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr auto kLongWait = std::chrono::minutes(10);

int Usage(const char* why) {
  std::fprintf(stderr, "zolt_test_child: %s\n", why);
  return 2;
}

bool ParseInt(std::string_view text, long& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

void Line(std::FILE* out, std::string_view text) {
  std::fprintf(out, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(out);
}

// Waits until a signal ends the process, or kLongWait.
[[noreturn]] void WaitLong() {
  std::this_thread::sleep_for(kLongWait);
  std::_Exit(0);
}

// Starts a child that only waits; returns its pid once the child has set
// itself up (so a test reading the pid finds it in its own session), or -1.
pid_t StartWaiter(bool new_session) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (new_session) ::setsid();
    ::close(ready[1]);
    WaitLong();
  }
  ::close(ready[1]);
  char byte;
  while (pid > 0 && ::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  return pid;
}

int SpawnChildren(const std::vector<std::string_view>& args) {
  long n = 0;
  if (args.empty() || !ParseInt(args[0], n) || n < 0) return Usage("spawn-children <n>");
  const bool setsid_one = args.size() > 1 && args[1] == "--setsid-one";
  for (long i = 0; i < n; ++i) {
    const pid_t pid = StartWaiter(setsid_one && i == 0);
    if (pid < 0) {
      std::perror("zolt_test_child: fork");
      return 1;
    }
    Line(stdout, std::to_string(pid));
  }
  WaitLong();
}

int ForkOnTerm() {
  // SIGTERM is taken synchronously, so the fork happens outside a handler.
  sigset_t term;
  ::sigemptyset(&term);
  ::sigaddset(&term, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &term, nullptr);
  Line(stdout, "ready");
  const timespec wait{.tv_sec = std::chrono::seconds(kLongWait).count(), .tv_nsec = 0};
  for (;;) {
    const int sig = ::sigtimedwait(&term, nullptr, &wait);
    if (sig < 0 && errno == EINTR) continue;
    if (sig < 0) return 0;
    const pid_t pid = StartWaiter(false);
    if (pid < 0) {
      std::perror("zolt_test_child: fork");
      return 1;
    }
    Line(stdout, std::to_string(pid));
  }
}

int StdinEcho() {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("zolt_test_child: read");
      return 1;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(STDOUT_FILENO, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        std::perror("zolt_test_child: write");
        return 1;
      }
      done += w;
    }
  }
}

int CrashSegv() {
  // Default action even if the environment installed a handler, so the process
  // really dies by the signal.
  ::signal(SIGSEGV, SIG_DFL);
  ::raise(SIGSEGV);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("no mode given");
  const std::string_view mode = argv[1];
  const std::vector<std::string_view> args(argv + 2, argv + argc);
  long number = 0;
  if (mode == "sleep") {
    if (args.size() != 1 || !ParseInt(args[0], number) || number < 0) return Usage("sleep <ms>");
    std::this_thread::sleep_for(std::chrono::milliseconds(number));
    return 0;
  }
  if (mode == "exit") {
    if (args.size() != 1 || !ParseInt(args[0], number)) return Usage("exit <code>");
    return static_cast<int>(number);
  }
  if (mode == "print" || mode == "stderr") {
    if (args.size() != 1) return Usage("print|stderr <text>");
    Line(mode == "print" ? stdout : stderr, args[0]);
    return 0;
  }
  if (mode == "env") {
    for (char** entry = environ; *entry != nullptr; ++entry) Line(stdout, *entry);
    return 0;
  }
  if (mode == "cwd") {
    std::string dir(4096, '\0');
    if (::getcwd(dir.data(), dir.size()) == nullptr) {
      std::perror("zolt_test_child: getcwd");
      return 1;
    }
    Line(stdout, dir.c_str());
    return 0;
  }
  if (mode == "stdin-echo") return StdinEcho();
  if (mode == "spawn-children") return SpawnChildren(args);
  if (mode == "fork-on-term") return ForkOnTerm();
  if (mode == "crash-segv") return CrashSegv();
  if (mode == "announce-and-block") {
    Line(stdout, "ready");
    WaitLong();
  }
  return Usage("unknown mode");
}
