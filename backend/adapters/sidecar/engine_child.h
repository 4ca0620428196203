#pragma once
// The engine child of one generation and the two ways of ending it. Internal
// to the supervisor's module. Any thread; the stops block up to their wait.

#include <chrono>

#include "backend/primitives/sysproc/pidfd.h"

namespace zolt::sidecar {

// Held by a pidfd so that a signal can never reach a later process that was
// given the same pid.
struct SupervisedChild {
  sysproc::PidFd process;
  int pid() const { return static_cast<int>(process.pid()); }
};

// Asks the engine to exit (SIGTERM) and waits up to `timeout`; true when it did.
bool RequestGracefulStop(const SupervisedChild& child, std::chrono::nanoseconds timeout);
// Kills the held process (SIGKILL) and waits up to `wait`; true when it is
// gone (also when the handle holds no process).
bool KillHeldAndWait(const sysproc::PidFd& process, std::chrono::nanoseconds wait);

}  // namespace zolt::sidecar
