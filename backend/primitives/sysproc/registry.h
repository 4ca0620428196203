#pragma once
// The program's one child registry and reaper. Every child this module starts
// is registered here the moment it exists, and only the reaper task waits for
// it, by its pidfd (waitid P_PIDFD): nothing in the program calls waitpid(-1),
// so children that other code starts and waits for by pid (test fixtures, for
// one) are never taken from it.
//
// On first use the program also becomes a child subreaper, so processes
// orphaned below its children come back to it instead of to init. Such an
// adopted orphan is reaped by a sweep that runs after every registered child
// ends and every ten seconds: it takes a zombie child of this process only when
// no one registered it and its process group is one that this module created
// (each hidden command and each tree root leads a group of its own). A
// child that some other code started shares the program's group, or one of
// its own making, and is left to that code. An orphan that made itself a group
// or session leader is therefore not recognised and stays a zombie until the
// program exits; trees never hand orphans up here, because each tree's keeper
// is the subreaper of its own processes.
//
// Thread-safety: any thread.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "backend/contract/errors/result.h"
#include "backend/primitives/sys/unique_fd.h"
#include "backend/primitives/sysproc/pidfd.h"

namespace zolt::sysproc {

// How a child ended: exactly one of the two is set, or neither when the
// system could not say (its keeper died and took the status with it).
struct ExitStatus {
  std::optional<int> code;    // The exit code, when it exited.
  std::optional<int> signal;  // The signal that ended it.

  bool Success() const { return code && *code == 0; }
  // "exit status 3", "signal: killed", or "unknown exit".
  std::string Text() const;
  // From a wait status of waitpid(2).
  static ExitStatus FromWaitStatus(int status);
};

// The end of one child: set once by the reaper, read by whoever waits.
// Shared by the registry and the command that started the child.
class ExitSlot {
 public:
  ExitSlot() = default;
  ExitSlot(const ExitSlot&) = delete;
  ExitSlot& operator=(const ExitSlot&) = delete;

  // Gives the slot its descriptor (see fd); call once, before the slot is
  // shared. Error: "eventfd: <errno>".
  Result<void> Arm();
  // The first call wins; later calls do nothing.
  void Set(const ExitStatus& status);
  std::optional<ExitStatus> Get() const;
  // Once armed: readable (POLLIN) once the status is set; owned by the slot.
  // -1 before Arm.
  int fd() const { return event_.get(); }
  // Blocks until the status is set or `deadline` passes; nullopt on timeout.
  std::optional<ExitStatus> WaitUntil(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<ExitStatus> status_;  // Guarded by mu_.
  sys::UniqueFd event_;               // eventfd, written once when set; set by Arm only.
};

// What a tree keeper has reported. Shared by the registry and the tree.
struct KeeperEvents {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> exec_errno;  // Guarded by mu: 0 once the root exec'd.
  bool root_exited = false;       // Guarded by mu.
  bool keeper_gone = false;       // Guarded by mu: its report pipe ended.
};

// Registers `child`, a direct child of this process, whose end fills `slot`.
// With `leads_group`, the child leads a process group of its own whose
// orphans the sweep may reap. Call it before anything could wait for the
// child. Starts the reaper (and makes the program a subreaper) on first use.
// Errors: "epoll_create1: <errno>", "epoll_ctl: <errno>" (the child is then
// not registered and is the caller's to end and reap).
Result<void> RegisterChild(PidFd child, std::shared_ptr<ExitSlot> slot, bool leads_group);

// Registers a tree keeper (a direct child) and its report pipe. The root's
// end, reported by the keeper, fills `root_exit`; `root` is a second pidfd of
// the root, used when the keeper dies before the root does (the root is then
// this program's child and is waited for directly). Errors as RegisterChild.
Result<void> RegisterKeeper(PidFd keeper, sys::UniqueFd report, PidFd root, std::shared_ptr<ExitSlot> root_exit,
                            std::shared_ptr<KeeperEvents> events);

// Runs one orphan sweep on the calling thread, as the reaper does.
void SweepOrphansForTest();

}  // namespace zolt::sysproc
