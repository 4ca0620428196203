#include "backend/modules/sessionimport/lease.h"

#include <memory>
#include <thread>

#include "backend/primitives/filelock/filelock.h"

namespace zolt::sessionimport {

std::function<Result<workspaceauthority::LeaseRelease>(const ctx::Context&)> WorkspaceRuntimeLease(
    std::filesystem::path agent_home, std::chrono::milliseconds wait) {
  return [path = agent_home / kWorkspaceRuntimeLockFile,
          wait](const ctx::Context& context) -> Result<workspaceauthority::LeaseRelease> {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto lock = filelock::TryAcquireShared(context, path);
      if (lock) {
        auto held = std::make_shared<filelock::Lock>(std::move(*lock));
        return workspaceauthority::LeaseRelease([held] { return held->Close(); });
      }
      if (!errors::Is(lock.error(), filelock::ErrHeld) || std::chrono::steady_clock::now() >= until) {
        return Fail(lock.error());
      }
      if (context.WaitFor(std::chrono::milliseconds(10))) return Fail(context.Err().value_or(lock.error()));
    }
  };
}

}  // namespace zolt::sessionimport
