#pragma once
// A process held by a pidfd: signals sent through it reach that process or
// nobody, never a later process that was given the same pid. (A pidfd does not
// keep the pid from being reused once the process is reaped; it keeps signals
// and waits from going astray.)

#include <sys/types.h>

#include <chrono>

#include "backend/contract/errors/result.h"
#include "backend/primitives/sys/unique_fd.h"

namespace zolt::sysproc {

// Move-only; the destructor closes the descriptor. Thread-safety: const
// members from any thread while no thread moves or closes it.
class PidFd {
 public:
  PidFd() = default;
  PidFd(PidFd&&) noexcept = default;
  PidFd& operator=(PidFd&&) noexcept = default;

  // pidfd_open of `pid`. Error: "pidfd_open: <errno>" (ESRCH: no such process).
  static Result<PidFd> Open(pid_t pid);
  // Takes over a pidfd of `pid` obtained elsewhere.
  static PidFd Adopt(pid_t pid, sys::UniqueFd fd);

  pid_t pid() const { return pid_; }
  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }

  // pidfd_send_signal. Error: "pidfd_send_signal: <errno>"; ESRCH once the
  // process has been reaped.
  Result<void> Signal(int sig) const;
  // Whether the process has exited (zombie or reaped); never blocks.
  bool Exited() const;
  // Waits until the process exits: true when it did, false when `deadline`
  // passed first. Error: "poll: <errno>".
  Result<bool> WaitUntil(std::chrono::steady_clock::time_point deadline) const;
  // A second descriptor of the same process. Error: "fcntl: <errno>".
  Result<PidFd> Dup() const;
  void Close() { (void)fd_.Close(); }

 private:
  PidFd(pid_t pid, sys::UniqueFd fd) : fd_(std::move(fd)), pid_(pid) {}

  sys::UniqueFd fd_;
  pid_t pid_ = 0;
};

// True when `err` is the "no such process" answer of a call on a process.
bool IsNoSuchProcess(const Error& err);

}  // namespace zolt::sysproc
