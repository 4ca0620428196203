#include "backend/adapters/sidecar/engine_child.h"

#include <csignal>

namespace zolt::sidecar {

bool RequestGracefulStop(const SupervisedChild& child, std::chrono::nanoseconds timeout) {
  if (!child.process.valid()) return true;
  if (auto sent = child.process.Signal(SIGTERM); !sent) return sysproc::IsNoSuchProcess(sent.error());
  auto exited = child.process.WaitUntil(std::chrono::steady_clock::now() + timeout);
  return exited && *exited;
}

bool KillHeldAndWait(const sysproc::PidFd& process, std::chrono::nanoseconds wait) {
  if (!process.valid()) return true;
  (void)process.Signal(SIGKILL);  // A process already gone is what we want.
  auto exited = process.WaitUntil(std::chrono::steady_clock::now() + wait);
  return exited && *exited;
}

}  // namespace zolt::sidecar
