#include "backend/primitives/sysproc/registry.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "backend/contract/errors/panic.h"
#include "backend/primitives/safego/safego.h"
#include "backend/primitives/sysproc/keeper_protocol.h"
#include "backend/primitives/sysproc/procfs.h"

namespace zolt::sysproc {

std::string ExitStatus::Text() const {
  if (code) return fmt::format("exit status {}", *code);
  if (signal) {
    std::string name = ::strsignal(*signal);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return "unknown exit";
}

ExitStatus ExitStatus::FromWaitStatus(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

Result<void> ExitSlot::Arm() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Fail(errors::Wrap(errors::Errno(errno), "eventfd"));
  event_ = sys::UniqueFd(fd);
  return Ok();
}

void ExitSlot::Set(const ExitStatus& status) {
  {
    std::lock_guard lock(mu_);
    if (status_) return;
    status_ = status;
  }
  if (event_.valid()) {
    const std::uint64_t one = 1;
    while (::write(event_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  cv_.notify_all();
}

std::optional<ExitStatus> ExitSlot::Get() const {
  std::lock_guard lock(mu_);
  return status_;
}

std::optional<ExitStatus> ExitSlot::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return status_.has_value(); });
  return status_;
}

namespace {

constexpr int kSweepPeriodMs = 10'000;
// How long after a reap the orphan sweep runs. A sweep reads every process's
// stat; run after each reap it would sit between one exit and the next
// report on this task, so the reaps of a burst share one later sweep.
constexpr auto kSweepAfterReap = std::chrono::milliseconds(100);

// One registration: a plain child, or a keeper with its report pipe and root.
// Its fields other than the identity ones are used by the reaper task alone.
struct Watch {
  PidFd child;
  std::shared_ptr<ExitSlot> child_exit;
  // Keeper only.
  sys::UniqueFd report;
  std::string pending;  // The start of a report record read so far.
  PidFd root;
  std::shared_ptr<ExitSlot> root_exit;
  std::shared_ptr<KeeperEvents> events;
};

struct Entry {
  std::shared_ptr<Watch> watch;
  bool is_report = false;
};

struct Registry {
  std::mutex mu;
  sys::UniqueFd epoll;
  std::map<std::uint64_t, Entry> entries;  // Guarded by mu; keyed by the epoll data.
  std::uint64_t next_id = 1;               // Guarded by mu.
  std::set<pid_t> claimed;                 // Guarded by mu: registered, end not yet known.
  std::set<pid_t> groups;                  // Guarded by mu: process groups this module made.
};

void Loop(Registry& registry);

Error CallError(const char* call, int code) { return errors::Wrap(errors::Errno(code), call); }

// The registry, its reaper started. One per process: the kernel reports the
// end of every child to the process, whoever started it. Never destroyed: the
// reaper runs until the process exits. A failed start is tried again by the
// next caller.
Result<Registry*> Reg() {
  static Registry* const registry = new Registry;
  static std::mutex start_mu;
  std::lock_guard lock(start_mu);
  if (!registry->epoll.valid()) {
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return Fail(CallError("epoll_create1", errno));
    registry->epoll = sys::UniqueFd(fd);
    // Orphans below our children come back to us rather than to init. A
    // refusal only loses that; trees do not depend on it.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    safego::Go("sysproc-reaper", [] { Loop(*registry); });
  }
  return registry;
}

// Adds `fd` to the epoll set under a new id. Caller holds mu.
Result<void> AddLocked(Registry& registry, int fd, Entry entry) {
  const std::uint64_t id = registry.next_id++;
  epoll_event event{.events = EPOLLIN, .data = {.u64 = id}};
  if (::epoll_ctl(registry.epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0) return Fail(CallError("epoll_ctl", errno));
  registry.entries.emplace(id, std::move(entry));
  return Ok();
}

void RemoveLocked(Registry& registry, std::uint64_t id, int fd) {
  ::epoll_ctl(registry.epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
  registry.entries.erase(id);
}

template <typename Fn>
void Notify(KeeperEvents& events, Fn change) {
  {
    std::lock_guard lock(events.mu);
    change();
  }
  events.cv.notify_all();
}

void Unclaim(Registry& registry, pid_t pid) {
  std::lock_guard lock(registry.mu);
  registry.claimed.erase(pid);
}

void HandleRecord(Registry& registry, Watch& watch, const KeeperReport& report) {
  switch (report.kind) {
    case kKeeperExec:
      Notify(*watch.events, [&] { watch.events->exec_errno = report.value; });
      break;
    case kKeeperExited:
      watch.root_exit->Set(ExitStatus::FromWaitStatus(report.value));
      Notify(*watch.events, [&] { watch.events->root_exited = true; });
      Unclaim(registry, watch.root.pid());
      break;
    default:
      break;
  }
}

// Reads what the keeper reported so far; true at end of file.
bool DrainReport(Registry& registry, Watch& watch) {
  if (!watch.report.valid()) return true;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(watch.report.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return false;
    if (n <= 0) return true;
    watch.pending.append(buf, static_cast<std::size_t>(n));
    while (watch.pending.size() >= sizeof(KeeperReport)) {
      KeeperReport report;
      std::memcpy(&report, watch.pending.data(), sizeof report);
      watch.pending.erase(0, sizeof report);
      HandleRecord(registry, watch, report);
    }
  }
}

// Ends a keeper's report pipe; after the keeper itself was reaped, a root
// whose end it never reported has become our child and is waited for here.
void CloseReport(Registry& registry, const std::shared_ptr<Watch>& watch, bool keeper_reaped) {
  std::lock_guard lock(registry.mu);
  for (auto it = registry.entries.begin(); it != registry.entries.end(); ++it) {
    if (it->second.watch == watch && it->second.is_report) {
      ::epoll_ctl(registry.epoll.get(), EPOLL_CTL_DEL, watch->report.get(), nullptr);
      registry.entries.erase(it);
      break;
    }
  }
  (void)watch->report.Close();
  if (!keeper_reaped || watch->root_exit->Get() || !watch->root.valid()) return;
  auto adopted = std::make_shared<Watch>();
  adopted->child = std::move(watch->root);
  adopted->child_exit = watch->root_exit;
  const int fd = adopted->child.fd();
  if (!AddLocked(registry, fd, Entry{.watch = adopted})) {
    // Out of resources: nobody could wait for it; say so rather than hang.
    adopted->child_exit->Set(ExitStatus{});
  }
}

// A child's pidfd became readable. True when it was reaped.
bool ReapChild(Registry& registry, std::uint64_t id, const std::shared_ptr<Watch>& watch) {
  siginfo_t info{};
  const int rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(watch->child.fd()), &info,
                          WEXITED | WNOHANG);
  if (rc == 0 && info.si_pid == 0) return false;
  ExitStatus status;
  if (rc == 0 && info.si_code == CLD_EXITED) status.code = info.si_status;
  if (rc == 0 && (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)) status.signal = info.si_status;
  watch->child_exit->Set(status);
  {
    std::lock_guard lock(registry.mu);
    registry.claimed.erase(watch->child.pid());
    RemoveLocked(registry, id, watch->child.fd());
  }
  if (watch->events) {
    // A keeper: take in its last reports before deciding about its root.
    DrainReport(registry, *watch);
    Notify(*watch->events, [&] { watch->events->keeper_gone = true; });
    CloseReport(registry, watch, /*keeper_reaped=*/true);
  }
  return true;
}

void SweepOrphans(Registry& registry) {
  auto all = ListProcesses();
  if (!all) return;
  const pid_t self = ::getpid();
  std::vector<pid_t> orphans;
  {
    std::lock_guard lock(registry.mu);
    std::set<pid_t> live_groups;
    for (const ProcStat& stat : *all) {
      live_groups.insert(stat.pgrp);
      if (stat.ppid == self && stat.Exited() && !registry.claimed.contains(stat.pid) &&
          registry.groups.contains(stat.pgrp)) {
        orphans.push_back(stat.pid);
      }
    }
    std::erase_if(registry.groups, [&](pid_t group) {
      return !live_groups.contains(group) && !registry.claimed.contains(group);
    });
  }
  for (const pid_t pid : orphans) {
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
  }
}

void Loop(Registry& registry) {
  std::optional<std::chrono::steady_clock::time_point> sweep_due;
  for (;;) {
    int timeout = kSweepPeriodMs;
    if (sweep_due) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*sweep_due - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    epoll_event events[16];
    const int n = ::epoll_wait(registry.epoll.get(), events, 16, timeout);
    if (n < 0) {
      ZOLT_CHECK(errno == EINTR);
      continue;
    }
    bool reaped = false;
    for (int i = 0; i < n; ++i) {
      Entry entry;
      {
        std::lock_guard lock(registry.mu);
        const auto it = registry.entries.find(events[i].data.u64);
        if (it == registry.entries.end()) continue;
        entry = it->second;
      }
      if (!entry.is_report) {
        reaped |= ReapChild(registry, events[i].data.u64, entry.watch);
      } else if (DrainReport(registry, *entry.watch)) {
        Notify(*entry.watch->events, [&] { entry.watch->events->keeper_gone = true; });
        CloseReport(registry, entry.watch, /*keeper_reaped=*/false);
      }
    }
    if (reaped && !sweep_due) sweep_due = std::chrono::steady_clock::now() + kSweepAfterReap;
    if (n == 0 || (sweep_due && std::chrono::steady_clock::now() >= *sweep_due)) {
      SweepOrphans(registry);
      sweep_due.reset();
    }
  }
}

}  // namespace

Result<void> RegisterChild(PidFd child, std::shared_ptr<ExitSlot> slot, bool leads_group) {
  Registry& registry = *TRY(Reg());
  auto watch = std::make_shared<Watch>();
  const pid_t pid = child.pid();
  const int fd = child.fd();
  watch->child = std::move(child);
  watch->child_exit = std::move(slot);
  std::lock_guard lock(registry.mu);
  TRY(AddLocked(registry, fd, Entry{.watch = std::move(watch)}));
  registry.claimed.insert(pid);
  if (leads_group) registry.groups.insert(pid);
  return Ok();
}

void SweepOrphansForTest() {
  if (auto registry = Reg()) SweepOrphans(**registry);
}

Result<void> RegisterKeeper(PidFd keeper, sys::UniqueFd report, PidFd root, std::shared_ptr<ExitSlot> root_exit,
                            std::shared_ptr<KeeperEvents> events) {
  Registry& registry = *TRY(Reg());
  ::fcntl(report.get(), F_SETFL, ::fcntl(report.get(), F_GETFL) | O_NONBLOCK);
  auto watch = std::make_shared<Watch>();
  const pid_t keeper_pid = keeper.pid();
  const pid_t root_pid = root.pid();
  watch->child = std::move(keeper);
  watch->child_exit = std::make_shared<ExitSlot>();
  watch->report = std::move(report);
  watch->root = std::move(root);
  watch->root_exit = std::move(root_exit);
  watch->events = std::move(events);
  std::lock_guard lock(registry.mu);
  TRY(AddLocked(registry, watch->child.fd(), Entry{.watch = watch}));
  if (auto added = AddLocked(registry, watch->report.get(), Entry{.watch = watch, .is_report = true}); !added) {
    // Take the first registration back: the caller ends the keeper itself.
    for (auto it = registry.entries.begin(); it != registry.entries.end(); ++it) {
      if (it->second.watch == watch) {
        RemoveLocked(registry, it->first, watch->child.fd());
        break;
      }
    }
    return Fail(added.error());
  }
  registry.claimed.insert(keeper_pid);
  registry.claimed.insert(root_pid);
  registry.groups.insert(root_pid);
  return Ok();
}

}  // namespace zolt::sysproc
