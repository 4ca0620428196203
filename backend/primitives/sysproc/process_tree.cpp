#include "backend/primitives/sysproc/process_tree.h"

#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "backend/primitives/bindingsafe/held.h"
#include "backend/primitives/sysproc/energy_internal.h"
#include "backend/primitives/sysproc/keeper_protocol.h"
#include "backend/primitives/sysproc/process_internal.h"
#include "backend/primitives/sysproc/procfs.h"
#include "backend/primitives/sysproc/walk.h"

namespace zolt::sysproc {

namespace {

// Built from the other sentinel only when used: globals of other files may
// not be set up yet while this one is.
struct TreeRootReapedNode final : ErrorNode {
  std::string Text() const override {
    return "process tree root already exited and was reaped, so its descendants cannot be verified: " +
           errors::ErrProcessDone.Text();
  }
  bool Matches(const Error& target) const override { return target.SameAs(errors::ErrProcessDone); }
};

using Clock = std::chrono::steady_clock;
using Terminator = std::function<Result<void>(std::uint32_t, const PidFd&)>;

constexpr std::chrono::seconds kKillWait{2};

std::atomic<std::int64_t> kill_wait_ns{0};

struct TerminatorSlot {
  std::mutex mu;
  Terminator terminator;  // Guarded by mu; empty: TerminatePinned.
};
// Process-wide like the trees it ends: a test replaces how any tree is ended.
TerminatorSlot& Terminators() {
  static TerminatorSlot* const slot = new TerminatorSlot;
  return *slot;
}

Result<void> Terminate(std::uint32_t pid, const PidFd& handle) {
  Terminator over;
  {
    TerminatorSlot& slot = Terminators();
    std::lock_guard lock(slot.mu);
    over = slot.terminator;
  }
  return over ? over(pid, handle) : TerminatePinned(pid, handle);
}

std::chrono::nanoseconds KillWait() {
  const std::int64_t ns = kill_wait_ns.load();
  return ns > 0 ? std::chrono::nanoseconds(ns) : std::chrono::nanoseconds(kKillWait);
}

// What the kill of an attached tree needs of its job, copied out of it.
struct JobView {
  PidFd keeper;
  pid_t root_pid = 0;
  std::int64_t root_created = 0;
};

// A member of the root's process group that is not (or no longer) below the
// keeper: held when its group and start time still make it one.
std::optional<PinnedProcess> PinGroupMember(std::uint32_t pid, const JobView& job, std::vector<Error>& errs) {
  auto handle = PidFd::Open(static_cast<pid_t>(pid));
  if (!handle) {
    if (!IsNoSuchProcess(handle.error())) {
      errs.push_back(errors::Wrap(handle.error(), fmt::format("open job process {}", pid)));
    }
    return std::nullopt;
  }
  auto stat = ReadProcStat(static_cast<pid_t>(pid));
  if (!stat) {
    if (!errors::Is(stat.error(), errors::ErrNotExist)) {
      errs.push_back(errors::Wrap(stat.error(), fmt::format("check job process {}", pid)));
    }
    return std::nullopt;
  }
  // Read after the pidfd was opened: while the held process is unreaped,
  // the pid in /proc is its own.
  if (stat->pgrp != job.root_pid || stat->Created() < job.root_created || !handle->Signal(0)) return std::nullopt;
  return PinnedProcess{.pid = pid, .handle = std::move(*handle), .created = stat->Created()};
}

// The tree's current members: every verified process below the keeper (the
// root, its descendants, and orphans the keeper adopted), and the members of
// the root's process group.
std::vector<PinnedProcess> JobMembers(const JobView& job, std::vector<Error>& errs) {
  auto snapshot = ToolhelpProcessSnapshot();
  if (!snapshot) {
    errs.push_back(errors::Wrap(snapshot.error(), "list the job's processes"));
    return {};
  }
  std::vector<PinnedProcess> members;
  auto below = VerifiedDescendants(static_cast<std::uint32_t>(job.keeper.pid()), job.keeper, *snapshot);
  if (below) {
    members = std::move(*below);
  } else if (auto root = PidFd::Open(job.root_pid)) {
    // The keeper is gone; its processes were handed up to this program. Walk
    // from the root while it still is the root.
    auto identity = QueryProcessIdentity(*root);
    if (identity && identity->created == job.root_created) {
      auto from_root = VerifiedDescendants(static_cast<std::uint32_t>(job.root_pid), *root, *snapshot);
      members.push_back({.pid = static_cast<std::uint32_t>(job.root_pid), .handle = std::move(*root),
                         .created = job.root_created});
      if (from_root) {
        for (PinnedProcess& pinned : *from_root) members.push_back(std::move(pinned));
      }
    }
  }
  std::set<std::uint32_t> listed;
  for (const PinnedProcess& member : members) listed.insert(member.pid);
  for (const ProcessEntry& entry : *snapshot) {
    if (entry.group != static_cast<std::uint32_t>(job.root_pid) || listed.contains(entry.pid)) continue;
    if (auto pinned = PinGroupMember(entry.pid, job, errs)) members.push_back(std::move(*pinned));
  }
  return members;
}

// Terminates each of `fresh` and moves it to `pinned`.
void TerminateInto(std::vector<PinnedProcess>& fresh, std::vector<PinnedProcess>& pinned, std::vector<Error>& errs) {
  for (PinnedProcess& member : fresh) {
    if (auto killed = Terminate(member.pid, member.handle); !killed) errs.push_back(killed.error());
    pinned.push_back(std::move(member));
  }
}

// Waits for every pinned process until the deadline, lets go of them, and
// gives the kill's result.
Result<void> WaitAndJoin(std::vector<PinnedProcess>& pinned, Clock::time_point deadline, std::vector<Error>& errs) {
  if (auto waited = WaitExited(pinned, deadline); !waited) errs.push_back(waited.error());
  ClosePinned(pinned);
  if (errs.empty()) return Ok();
  return Fail(errors::Join(std::move(errs)));
}

// Stops the tree from growing, kills every member, picks up what was started
// or handed up meanwhile, and waits for all of them until the deadline.
Result<void> KillJob(const JobView& job, Clock::time_point deadline) {
  std::vector<Error> errs;
  std::vector<PinnedProcess> pinned;
  std::map<std::uint32_t, std::int64_t> seen;
  auto fresh_members = [&] {
    std::vector<PinnedProcess> fresh;
    for (PinnedProcess& member : JobMembers(job, errs)) {
      const auto it = seen.find(member.pid);
      if (it != seen.end() && it->second == member.created) continue;
      seen[member.pid] = member.created;
      fresh.push_back(std::move(member));
    }
    return fresh;
  };
  // A stopped process starts nothing, so a few rounds of stopping what is
  // found end with a tree that no longer changes.
  for (;;) {
    std::vector<PinnedProcess> fresh = fresh_members();
    if (fresh.empty()) break;
    for (PinnedProcess& member : fresh) {
      if (auto stopped = member.handle.Signal(SIGSTOP); !stopped && !IsNoSuchProcess(stopped.error())) {
        errs.push_back(errors::Wrap(stopped.error(), "close the job to new processes"));
      }
      pinned.push_back(std::move(member));
    }
    if (Clock::now() >= deadline) break;
  }
  for (const PinnedProcess& member : pinned) {
    if (auto killed = Terminate(member.pid, member.handle); !killed) errs.push_back(killed.error());
  }
  // A process caught in the middle of a fork, or one whose parent died and
  // was handed up to the keeper, shows only now.
  while (Clock::now() < deadline) {
    std::vector<PinnedProcess> fresh = fresh_members();
    if (fresh.empty()) break;
    TerminateInto(fresh, pinned, errs);
  }
  return WaitAndJoin(pinned, deadline, errs);
}

// The kill of a root that never entered its tree: the root, held, then its
// verified descendants, walked while the root still holds them.
Result<void> KillUnattachedTree(const Cmd::Process& process, pid_t pid, Clock::time_point deadline) {
  auto handle = OsProcessHandle(process);
  if (!handle) {
    if (errors::Is(handle.error(), errors::ErrProcessDone)) return Fail(ErrTreeRootReaped);
    Result<void> killed = Fail(errors::ErrProcessDone);
    {
      std::lock_guard lock(process.mu);
      if (process.handle.valid()) killed = process.handle.Signal(SIGKILL);
    }
    return Fail(killed ? handle.error() : errors::Join({handle.error(), killed.error()}));
  }
  std::vector<Error> errs;
  std::vector<PinnedProcess> targets;
  targets.push_back({.pid = static_cast<std::uint32_t>(pid), .handle = std::move(*handle), .created = 0});
  // Stopped, the root neither exits nor starts more while its children are
  // verified (a dead root's children would be handed up and lost to the walk).
  (void)targets.front().handle.Signal(SIGSTOP);
  auto snapshot = ToolhelpProcessSnapshot();
  std::vector<PinnedProcess> below;
  if (!snapshot) {
    errs.push_back(errors::Wrap(snapshot.error(), fmt::format("list processes to find pid {}'s descendants", pid)));
  } else if (auto walked = VerifiedDescendants(static_cast<std::uint32_t>(pid), targets.front().handle, *snapshot)) {
    below = std::move(*walked);
  } else if (!targets.front().handle.Exited()) {
    // A root that ended was reaped by its keeper, which took over its
    // children: there is nothing left below it to walk.
    errs.push_back(walked.error());
  }
  if (auto killed = Terminate(targets.front().pid, targets.front().handle); !killed) errs.push_back(killed.error());
  TerminateInto(below, targets, errs);
  return WaitAndJoin(targets, deadline, errs);
}

}  // namespace

const Error ErrTreeRootReaped = errors::Make<TreeRootReapedNode>();

ProcessTree::ProcessTree(PrivateTag, std::shared_ptr<Cmd::Process> cmd, EnergyTier tier, std::shared_ptr<TreeJob> job)
    : cmd_(std::move(cmd)), tier_(std::move(tier)), job_(std::move(job)) {}

ProcessTree::~ProcessTree() {
  bool open;
  {
    auto held = bindingsafe::Hold(mu_);
    open = job_ != nullptr;
  }
  if (open) Release();
}

Result<std::shared_ptr<ProcessTree>> NewProcessTree(Cmd* command, EnergyTier tier) {
  auto job = std::make_shared<TreeJob>();
  job->hold_before_exec = tier.background;
  std::shared_ptr<Cmd::Process> process;
  if (command != nullptr) {
    command->creation_flags |= kCreateSuspended;
    process = command->process();
    std::lock_guard lock(process->mu);
    process->tree = job;
  }
  auto tree = std::make_shared<ProcessTree>(ProcessTree::PrivateTag{}, std::move(process), std::move(tier), job);
  tree->self_ = tree;
  return tree;
}

pid_t ProcessTree::RootPid() const {
  if (!cmd_) return 0;
  std::lock_guard lock(cmd_->mu);
  return cmd_->pid;
}

Result<void> ProcessTree::Attach() {
  const pid_t pid = RootPid();
  if (pid <= 0) return Fail(errors::ErrProcessDone);
  // Fails once the command was waited for: a reaped root cannot be attached.
  TRY(OsProcessHandle(*cmd_));
  std::shared_ptr<TreeJob> job;
  {
    auto held = bindingsafe::Hold(mu_);
    job = job_;
  }
  if (!job) return Fail(errors::ErrProcessDone);
  std::int64_t created;
  {
    std::lock_guard lock(job->mu);
    if (!job->started || job->root_pid != pid) {
      return Fail(fmt::format("assign pid {} to its process tree: it was started outside the tree", pid));
    }
    // Read when the root was started, while it was held before exec.
    created = job->root_created;
  }
  {
    auto held = bindingsafe::Hold(mu_);
    if (job_ == job) attached_ = true;
  }
  // Registered while the root is still held before exec: a background tree
  // runs its first instruction at background priority already.
  internal::ApplyEnergyTier(tier_.background, tier_.label, pid, created);
  if (auto resumed = Resume(); !resumed) {
    internal::ForgetEnergyTier(tier_, pid);
    return resumed;
  }
  return Ok();
}

Result<void> ProcessTree::Resume() {
  const pid_t pid = RootPid();
  if (pid <= 0) return Fail(errors::ErrProcessDone);
  std::shared_ptr<TreeJob> job;
  {
    auto held = bindingsafe::Hold(mu_);
    if (resumed_) return Ok();
    resumed_ = true;
    job = job_;
  }
  auto undo = [&](Error err) {
    auto held = bindingsafe::Hold(mu_);
    resumed_ = false;
    return Fail(std::move(err));
  };
  if (!job) return undo(errors::ErrProcessDone);
  {
    std::lock_guard lock(job->mu);
    if (job->closed || !job->control.valid()) return undo(errors::ErrProcessDone);
    // A root that was not held reported its exec with its start already.
    if (job->hold_before_exec) {
      const char resume = kKeeperResume;
      ssize_t sent;
      while ((sent = ::send(job->control.get(), &resume, 1, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
      }
      if (sent != 1) return undo(errors::Wrap(errors::Errno(errno), "send"));
    }
  }
  KeeperEvents& events = *job->events;
  std::unique_lock lock(events.mu);
  events.cv.wait(lock, [&] { return events.exec_errno || events.root_exited || events.keeper_gone; });
  if (!events.exec_errno) {
    lock.unlock();
    return undo(errors::ErrProcessDone);
  }
  if (*events.exec_errno != 0) {
    const int code = *events.exec_errno;
    lock.unlock();
    std::string path;
    {
      std::lock_guard process_lock(cmd_->mu);
      path = cmd_->path;
    }
    return undo(errors::PathErrno("fork/exec", path, code));
  }
  return Ok();
}

Result<void> ProcessTree::Kill() {
  std::lock_guard lock(kill_mu_);
  if (!killed_) {
    if (auto result = KillTree(); !result) kill_err_ = result.error();
    killed_ = true;
  }
  if (kill_err_) return Fail(*kill_err_);
  return Ok();
}

Result<void> ProcessTree::KillTree() {
  const pid_t pid = RootPid();
  std::shared_ptr<TreeJob> job;
  bool attached;
  {
    auto held = bindingsafe::Hold(mu_);
    job = std::move(job_);
    attached = attached_;
    attached_ = false;
    resumed_ = true;
  }
  const Clock::time_point deadline = Clock::now() + KillWait();
  if (job && attached) {
    JobView view;
    bool started;
    {
      std::lock_guard lock(job->mu);
      started = job->started;
      if (started) {
        auto keeper = job->keeper.Dup();
        if (keeper) view.keeper = std::move(*keeper);
        view.root_pid = job->root_pid;
        view.root_created = job->root_created;
      }
    }
    Result<void> result = started ? KillJob(view, deadline) : Ok();
    job->Close();
    if (result) internal::ForgetEnergyTier(tier_, pid);
    return result;
  }
  if (cmd_ && pid > 0) {
    Result<void> result = KillUnattachedTree(*cmd_, pid, deadline);
    // Closed after the walk: the keeper would otherwise race it to the root.
    // Whatever the walk could not verify still ends through the keeper.
    if (job) job->Close();
    if (result || errors::Is(result.error(), ErrTreeRootReaped)) internal::ForgetEnergyTier(tier_, pid);
    return result;
  }
  if (job) job->Close();
  internal::ForgetEnergyTier(tier_, pid);
  return Fail(errors::ErrProcessDone);
}

void ProcessTree::Release() {
  std::lock_guard lock(kill_mu_);
  internal::ForgetEnergyTier(tier_, RootPid());
  std::shared_ptr<TreeJob> job;
  {
    auto held = bindingsafe::Hold(mu_);
    job = std::move(job_);
    attached_ = false;
    resumed_ = true;
  }
  if (job) job->Close();
}

std::function<Result<void>()> ProcessTree::KillFunc() {
  return [tree = self_.lock()]() -> Result<void> {
    if (!tree) return Fail(errors::ErrProcessDone);
    return tree->Kill();
  };
}

std::function<void()> ProcessTree::ReleaseFunc() {
  return [tree = self_.lock()] {
    if (tree) tree->Release();
  };
}

void SetKillWaitForTest(std::chrono::nanoseconds wait) { kill_wait_ns.store(wait.count()); }

void SetTerminatorForTest(Terminator terminator) {
  TerminatorSlot& slot = Terminators();
  std::lock_guard lock(slot.mu);
  slot.terminator = std::move(terminator);
}

}  // namespace zolt::sysproc
