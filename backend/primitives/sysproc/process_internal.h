#pragma once
// The state a command shares with its process trees, its cancel hook and the
// reaper. Not for other modules.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "backend/primitives/sys/unique_fd.h"
#include "backend/primitives/sysproc/command.h"
#include "backend/primitives/sysproc/pidfd.h"
#include "backend/primitives/sysproc/registry.h"

namespace zolt::sysproc {

// A tree's "job": its keeper and the control pipe to it. Made by
// NewProcessTree; its keeper is started by the command's Start. Shared by the
// tree, the command's process and any Attach in progress, so the descriptor
// an Attach uses cannot be closed and reused under it: closing is a state
// change under mu, not the end of the object.
struct TreeJob {
  std::mutex mu;
  bool closed = false;       // Guarded by mu: killed or released.
  bool started = false;      // Guarded by mu: the keeper and root exist.
  sys::UniqueFd control;     // Guarded by mu: write end of the control pipe.
  PidFd keeper;              // Guarded by mu; set at start.
  pid_t root_pid = 0;        // Guarded by mu; set at start.
  std::int64_t root_created = 0;  // Guarded by mu; set at start.
  // Set when the tree is made, before its start: the root waits for Resume
  // before its exec only when something must happen first (a background
  // tier's demotion); otherwise it runs at once.
  bool hold_before_exec = true;
  std::shared_ptr<KeeperEvents> events = std::make_shared<KeeperEvents>();

  // Closes the control pipe: the keeper kills whatever is still in the tree.
  void Close() {
    std::lock_guard lock(mu);
    closed = true;
    (void)control.Close();
  }
};

struct Cmd::Process {
  mutable std::mutex mu;
  pid_t pid = 0;            // Guarded by mu; set once started.
  PidFd handle;             // Guarded by mu; closed once waited for.
  bool released = false;    // Guarded by mu.
  std::shared_ptr<ExitSlot> exit = std::make_shared<ExitSlot>();
  std::shared_ptr<TreeJob> tree;  // Set by NewProcessTree, before start.
  std::string path;               // What was started, for messages.
  std::atomic<bool> cancel_ran{false};
};

// Where the keeper program is: the test override, beside this program's
// executable, or where the build put it. Empty when none exists.
std::string KeeperPath();

}  // namespace zolt::sysproc
