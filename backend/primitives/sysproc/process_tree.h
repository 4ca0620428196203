#pragma once
// Process trees: a child that dies as a whole, with everything it starts.
//
// The root is started below a keeper of its own (zolt-tree-keeper), the
// tree's child subreaper: every process the root starts stays below the
// keeper, including one that calls setsid() or whose parent exits. The root
// leads a process group of its own. The root of a background tree is held
// before its first instruction until the tree resumes it, so its demotion
// applies from the start; any other root runs once started. When
// the tree is released, or the program dies (even by SIGKILL), the keeper
// kills everything still below it. Kill is verified: every member (the
// verified descendants of the keeper, and the root's group, each held by a
// pidfd and recognised by pid and start time) is stopped, killed, and waited
// for up to 2 seconds.
//
// Calling order:
//   Cmd cmd = CommandContext(ctx, program, args);            // streams, env, dir
//   auto tree = TRY(NewProcessTree(&cmd, tier));
//   cmd.cancel = tree->KillFunc();                             // usually
//   if (auto s = cmd.Start(); !s) { tree->Release(); return s; }
//   if (auto a = tree->Attach(); !a) { (void)tree->Kill(); (void)cmd.Wait(); tree->Release(); return a; }
//   ... cmd.Wait(); tree->Release();                            // on every way out
//
// The keeper learns of the program's death from its control channel, which
// is close-on-exec: a child this program forks without exec'ing holds the
// channel open, and so keeps its trees alive, for as long as it runs.
//
// Thread-safety: any operation from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "backend/contract/errors/result.h"
#include "backend/primitives/sysproc/command.h"
#include "backend/primitives/sysproc/energy.h"
#include "backend/primitives/sysproc/pidfd.h"

namespace zolt::sysproc {

// "process tree root already exited and was reaped, so its descendants cannot
// be verified: os: process already finished"; matches errors::ErrProcessDone.
extern const Error ErrTreeRootReaped;

class ProcessTree {
 public:
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;
  // Releases the tree when neither Kill nor Release did.
  ~ProcessTree();

  // Registers the tier and resumes the root; call right after the command
  // started. "os: process already finished" without a started command or once
  // the tree was killed or released; an error when the command was started
  // outside this tree.
  Result<void> Attach();
  // Lets a held root run its first instruction (once; later calls do
  // nothing). Blocks until the root has exec'd. Error: "fork/exec <path>:
  // <errno>".
  Result<void> Resume();
  // Kills the whole tree once and waits, up to 2 s, until every member has
  // exited; every later call returns the first call's result. Errors, joined,
  // each with its cause: "close the job to new processes: ...", "list the
  // job's processes: ...", "open job process <pid>: ...", "check job process
  // <pid>: ...", "list processes to find pid <pid>'s descendants: ...", those
  // of walk.h, among them "pid(s) [<pids>] still running at the kill deadline:
  // i/o timeout" (matching errors::ErrIOTimeout); or ErrTreeRootReaped when
  // the root was already waited for and the tree released.
  Result<void> Kill();
  // Forgets the energy registration and lets go of the tree: the keeper kills
  // whatever still runs in it, without waiting. Waits for a running Kill.
  void Release();

  // Kill and Release bound to this tree (they keep it alive), for the cancel
  // hook and clean-ups.
  std::function<Result<void>()> KillFunc();
  std::function<void()> ReleaseFunc();

  const EnergyTier& tier() const { return tier_; }

 private:
  friend Result<std::shared_ptr<ProcessTree>> NewProcessTree(Cmd* command, EnergyTier tier);
  struct PrivateTag {};

 public:
  ProcessTree(PrivateTag, std::shared_ptr<Cmd::Process> cmd, EnergyTier tier, std::shared_ptr<TreeJob> job);

 private:
  Result<void> KillTree();
  pid_t RootPid() const;

  std::weak_ptr<ProcessTree> self_;
  const std::shared_ptr<Cmd::Process> cmd_;  // Null when made without a command.
  const EnergyTier tier_;

  std::mutex kill_mu_;                 // Held for the whole of Kill and Release.
  bool killed_ = false;                // Guarded by kill_mu_.
  std::optional<Error> kill_err_;      // Guarded by kill_mu_.

  std::mutex mu_;                      // Taken through bindingsafe::Hold only.
  std::shared_ptr<TreeJob> job_;       // Guarded by mu_; null once killed or released.
  bool attached_ = false;              // Guarded by mu_.
  bool resumed_ = false;               // Guarded by mu_.
};

// A tree for `command` (null: a tree without a command), to be started inside
// it. Call before the command is started. Never fails here; the error return
// keeps callers ready for systems where making the tree can fail.
Result<std::shared_ptr<ProcessTree>> NewProcessTree(Cmd* command, EnergyTier tier);

// Test seams. The kill's wait (2 s; zero restores it); the termination of one
// member (SIGKILL through its pidfd; empty restores it); the keeper program
// (empty restores the lookup).
void SetKillWaitForTest(std::chrono::nanoseconds wait);
void SetTerminatorForTest(std::function<Result<void>(std::uint32_t pid, const PidFd& handle)> terminator);
void SetKeeperPathForTest(std::string path);

}  // namespace zolt::sysproc
