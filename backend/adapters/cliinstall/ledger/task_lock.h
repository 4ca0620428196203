#pragma once
// The task lock "<work dir>/task.lock": one install task at a time per work
// directory. Inside the process a claim set refuses a second task at once;
// across processes the file lock does, after a wait of about 100 ms.

#include <filesystem>
#include <string>

#include "backend/contract/errors/result.h"
#include "backend/primitives/filelock/filelock.h"

namespace zolt::cliinstall::ledger {

inline constexpr std::string_view kTaskLockFileName = "task.lock";

// A claimed task lock. Move-only; the destructor releases it. The lock file
// stays on disk. Thread-safety: one owner.
class TaskLock {
 public:
  TaskLock(TaskLock&& other) noexcept;
  TaskLock& operator=(TaskLock&& other) noexcept;
  ~TaskLock();

  const std::filesystem::path& path() const { return path_; }

  // Drops the in-process claim, then the file lock. Later calls do nothing.
  void Release();

 private:
  friend Result<TaskLock> ClaimTask(const std::filesystem::path& work_dir);
  TaskLock(std::filesystem::path path, filelock::Lock held)
      : path_(std::move(path)), held_(std::move(held)), claimed_(true) {}

  std::filesystem::path path_;
  filelock::Lock held_;
  bool claimed_ = false;
};

// Claims the task lock of `work_dir` (which must exist). Errors, each a
// CodedError with an empty stage:
//  - CONCURRENT_TASK "task already claimed in-process: <path>": another task of
//    this process holds the claim (refused at once);
//  - CONCURRENT_TASK "task lockfile is held by a live owner: <path>": another
//    process held the lock for the whole wait (about 100 ms);
//  - PREFLIGHT_PERMISSION "resolve lockfile path: <cause>" or "acquire
//    lockfile: <cause>".
// After a failure the claim is dropped again. Blocks up to about 100 ms.
Result<TaskLock> ClaimTask(const std::filesystem::path& work_dir);

}  // namespace zolt::cliinstall::ledger
