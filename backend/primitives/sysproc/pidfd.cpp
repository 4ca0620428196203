#include "backend/primitives/sysproc/pidfd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zolt::sysproc {
namespace {

Error CallError(const char* call, int code) { return errors::Wrap(errors::Errno(code), call); }

}  // namespace

Result<PidFd> PidFd::Open(pid_t pid) {
  // Through syscall(2): glibc 2.36 declares pidfd_open without C linkage.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return Fail(CallError("pidfd_open", errno));
  // pidfds are close-on-exec from the kernel already.
  return PidFd(pid, sys::UniqueFd(static_cast<int>(fd)));
}

PidFd PidFd::Adopt(pid_t pid, sys::UniqueFd fd) { return PidFd(pid, std::move(fd)); }

Result<void> PidFd::Signal(int sig) const {
  if (::syscall(SYS_pidfd_send_signal, fd_.get(), sig, nullptr, 0) != 0) {
    return Fail(CallError("pidfd_send_signal", errno));
  }
  return Ok();
}

bool PidFd::Exited() const {
  pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
  int n;
  while ((n = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return n > 0;
}

Result<bool> PidFd::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
    pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
    const int n = ::poll(&p, 1, timeout);
    if (n > 0) return true;
    if (n == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      continue;
    }
    if (errno != EINTR) return Fail(CallError("poll", errno));
  }
}

Result<PidFd> PidFd::Dup() const {
  const int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail(CallError("fcntl", errno));
  return PidFd(pid_, sys::UniqueFd(fd));
}

bool IsNoSuchProcess(const Error& err) {
  return errors::HasErrno(err, {ESRCH});
}

}  // namespace zolt::sysproc
