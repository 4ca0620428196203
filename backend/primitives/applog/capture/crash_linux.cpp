#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <string>

#include "backend/contract/errors/panic.h"
#include "backend/primitives/applog/capture/capture.h"
#include "backend/primitives/logbudget/capped.h"

namespace zolt::applog {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 64;

// The registered crash output; -1 until CaptureCrashOutput. Read in signal
// handlers, so a plain atomic descriptor.
std::atomic<int> crash_fd{-1};
// Set by the first report, so a fault during a report, a second faulting
// thread or the abort that ends a terminate report adds no second one.
std::atomic<bool> reported{false};

// Fixed-size text built without allocation: usable in a signal handler.
class Report {
 public:
  Report& Text(const char* text) {
    while (*text != '\0' && length_ < sizeof buffer_) buffer_[length_++] = *text++;
    return *this;
  }
  Report& Decimal(long long value) {
    char digits[24];
    int n = 0;
    unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value) : value;
    do {
      digits[n++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) Text("-");
    while (n > 0 && length_ < sizeof buffer_) buffer_[length_++] = digits[--n];
    return *this;
  }
  Report& Hex(unsigned long long value) {
    Text("0x");
    char digits[16];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value & 0xf];
      value >>= 4;
    } while (value != 0);
    while (n > 0 && length_ < sizeof buffer_) buffer_[length_++] = digits[--n];
    return *this;
  }
  const char* data() const { return buffer_; }
  std::size_t size() const { return length_; }

 private:
  char buffer_[512];
  std::size_t length_ = 0;
};

void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Writes `text` and the current stack to the crash output and standard
// error. Async-signal-safe once backtrace() has been warmed up.
void WriteReport(const char* text, std::size_t size) {
  void* frames[kMaxFrames];
  const int depth = ::backtrace(frames, kMaxFrames);
  static constexpr char kStack[] = "stack:\n";
  for (const int fd : {crash_fd.load(), STDERR_FILENO}) {
    if (fd < 0) continue;
    WriteAll(fd, text, size);
    WriteAll(fd, kStack, sizeof kStack - 1);
    ::backtrace_symbols_fd(frames, depth, fd);
    WriteAll(fd, "\n", 1);
  }
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

void OnFatalSignal(int sig, siginfo_t* info, void* /*context*/) {
  const int saved_errno = errno;
  if (!reported.exchange(true)) {
    Report report;
    report.Text("fatal error: unexpected signal ").Text(SignalName(sig)).Text(" (signal ").Decimal(sig);
    report.Text(", code ").Decimal(info != nullptr ? info->si_code : 0).Text(")");
    if (sig != SIGABRT && info != nullptr) {
      report.Text(" at address ").Hex(reinterpret_cast<unsigned long long>(info->si_addr));
    }
    report.Text("\npid ").Decimal(::getpid()).Text(", thread ").Decimal(::gettid()).Text("\n");
    WriteReport(report.data(), report.size());
  }
  // SA_RESETHAND restored the default action on entry; the re-raised signal
  // is delivered once the handler returns, so the process dies by it as it
  // would have without the capture.
  ::raise(sig);
  errno = saved_errno;
}

[[noreturn]] void OnTerminate() {
  if (!reported.exchange(true)) {
    // Not in a signal handler: ordinary code may run here.
    std::string text = "fatal error: terminate called";
    if (const std::exception_ptr current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const Panic& panic) {
        text += " after a panic: " + std::string(panic.what()) + "\npanic stack:\n" + panic.stack();
      } catch (const std::exception& e) {
        text += " after throwing: " + std::string(e.what());
      } catch (...) {
        text += " after throwing an exception that is not a std::exception";
      }
    }
    text += "\npid " + std::to_string(::getpid()) + ", thread " + std::to_string(::gettid()) + "\n";
    WriteReport(text.data(), text.size());
  }
  std::abort();
}

// An alternate stack for the calling thread, so a stack overflow can still be
// reported. Kept for the life of the process.
void InstallAltStack() {
  stack_t current{};
  const std::size_t want = std::max<std::size_t>(64 * 1024, static_cast<std::size_t>(::sysconf(_SC_SIGSTKSZ)));
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 && current.ss_size >= want) {
    return;  // One of sufficient size is already there.
  }
  void* memory = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  const stack_t stack{.ss_sp = memory, .ss_flags = 0, .ss_size = want};
  if (::sigaltstack(&stack, nullptr) != 0) ::munmap(memory, want);
}

}  // namespace

void CaptureCrashOutput(const std::filesystem::path& log_dir) {
  auto file = logbudget::OpenAppend(log_dir / "desktop-crash.log", 0700, 0600);
  if (!file.has_value()) return;
  const int own = ::fcntl(file->fd(), F_DUPFD_CLOEXEC, 3);
  (void)file->Close();
  if (own < 0) return;
  if (const int previous = crash_fd.exchange(own); previous >= 0) ::close(previous);

  // backtrace() loads its unwinder on first use, which is not safe inside a
  // signal handler: load it now.
  void* warm[1];
  (void)::backtrace(warm, 1);

  InstallAltStack();
  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  ::sigemptyset(&action.sa_mask);
  for (const int sig : kFatalSignals) ::sigaction(sig, &action, nullptr);
  std::set_terminate(OnTerminate);
}

}  // namespace zolt::applog
