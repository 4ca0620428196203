#include "backend/adapters/cliinstall/ledger/task_lock.h"

#include <chrono>
#include <mutex>
#include <set>

#include "backend/adapters/cliinstall/installresult/coded_error.h"
#include "backend/primitives/bindingsafe/held.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/sys/path.h"

namespace zolt::cliinstall::ledger {
namespace {

using installresult::kCodeConcurrentTask;
using installresult::kCodePreflightPermission;
using installresult::NewCodedError;

constexpr std::chrono::milliseconds kClaimWait{100};

// The lock paths that running tasks of this process have claimed; per process,
// as the file lock does not keep two tasks of one process apart. Held only to
// test, add or remove a path, never across the file-lock wait.
struct ClaimedTaskLocks {
  std::mutex mu;
  std::set<std::filesystem::path> paths;  // Guarded by mu.
};

ClaimedTaskLocks& Claimed() {
  static ClaimedTaskLocks* claimed = new ClaimedTaskLocks();
  return *claimed;
}

void Unclaim(const std::filesystem::path& path) {
  ClaimedTaskLocks& claimed = Claimed();
  auto held = bindingsafe::Hold(claimed.mu);
  claimed.paths.erase(path);
}

}  // namespace

TaskLock::TaskLock(TaskLock&& other) noexcept
    : path_(std::move(other.path_)), held_(std::move(other.held_)), claimed_(other.claimed_) {
  other.claimed_ = false;
}

TaskLock& TaskLock::operator=(TaskLock&& other) noexcept {
  if (this != &other) {
    Release();
    path_ = std::move(other.path_);
    held_ = std::move(other.held_);
    claimed_ = other.claimed_;
    other.claimed_ = false;
  }
  return *this;
}

TaskLock::~TaskLock() { Release(); }

void TaskLock::Release() {
  if (!claimed_) return;
  claimed_ = false;
  Unclaim(path_);
  // The lock ends with its descriptor; a close error leaves nothing held.
  (void)held_.Close();
}

Result<TaskLock> ClaimTask(const std::filesystem::path& work_dir) {
  Result<std::string> abs = sys::AbsPath((work_dir / kTaskLockFileName).string());
  if (!abs) {
    return Fail(
        NewCodedError(kCodePreflightPermission, "", errors::Wrap(abs.error(), "resolve lockfile path")));
  }
  const std::filesystem::path path = *abs;
  {
    ClaimedTaskLocks& claimed = Claimed();
    auto held = bindingsafe::Hold(claimed.mu);
    if (!claimed.paths.insert(path).second) {
      return Fail(
          NewCodedError(kCodeConcurrentTask, "", Error("task already claimed in-process: " + path.string())));
    }
  }

  auto fail = [&](const Error& err) -> Result<TaskLock> {
    Unclaim(path);
    if (errors::Is(err, filelock::ErrHeld)) {
      return Fail(
          NewCodedError(kCodeConcurrentTask, "",
                        errors::WrapText("task lockfile is held by a live owner: " + path.string(), err)));
    }
    return Fail(NewCodedError(kCodePreflightPermission, "", errors::Wrap(err, "acquire lockfile")));
  };

  Result<filelock::Contender> contender = filelock::OpenContender(path);
  if (!contender) return fail(contender.error());
  ctx::Cancelable wait = ctx::WithTimeout(ctx::Context::Background(), kClaimWait);
  Result<filelock::Lock> lock = contender->Wait(wait.context);
  wait.cancel();
  // The wait's last poll may have come just before the holder let go: one more
  // try, so a lock freed at the deadline is still had.
  if (!lock && errors::Is(lock.error(), ctx::ErrDeadlineExceeded)) {
    lock = contender->Try();
  }
  if (!lock) {
    (void)contender->Close();
    return fail(lock.error());
  }
  return TaskLock(path, std::move(*lock));
}

}  // namespace zolt::cliinstall::ledger
