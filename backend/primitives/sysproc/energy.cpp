#include "backend/primitives/sysproc/energy.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "backend/primitives/applog/logger.h"
#include "backend/primitives/safego/safego.h"
#include "backend/primitives/sysproc/energy_internal.h"
#include "backend/primitives/sysproc/pidfd.h"
#include "backend/primitives/sysproc/procfs.h"
#include "backend/primitives/sysproc/walk.h"

namespace zolt::sysproc {

const Error ErrPidReused = errors::New("sysproc: the process has exited and its PID now names another one");
const Error ErrEnergyUnsupported = errors::New("sysproc: energy tiers unsupported on this platform");

namespace internal {
namespace {

constexpr std::array<const char*, 4> kKnownLabels = {"wextorn", "weixin-bridge", "whatsapp-bridge", "gateway"};
constexpr int kIdleNice = 19;
constexpr int kNormalNice = 0;
// ioprio(2): the idle class, and 0 for "as the CPU priority says".
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioIdle = 3 << 13;
constexpr int kIoprioDefault = 0;
constexpr int kMaxSweepFailures = 3;

using std::chrono::nanoseconds;

// The stop operation of one descendant sweep: tells its task to end and waits
// until it has. Shared by the energy state and the task.
class Sweep {
 public:
  void Stop() {
    std::unique_lock lock(mu_);
    stop_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return done_; });
  }
  // Waits up to `delay`; false once the sweep was stopped.
  bool Pause(nanoseconds delay) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, delay, [&] { return stop_; });
  }
  void Finish() {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // Guarded by mu_.
  bool done_ = false;  // Guarded by mu_.
};

struct EnergyState {
  std::shared_mutex mu;
  std::string profile = "auto";                         // Guarded by mu.
  bool locked = false;                                   // Guarded by mu.
  std::map<std::string, EnergyRosterEntry> roster;       // Guarded by mu.
  std::map<std::string, std::shared_ptr<Sweep>> stops;   // Guarded by mu.
  std::atomic<std::int64_t> first_ns{0};                 // 0: the default.
  std::atomic<std::int64_t> every_ns{0};
};

// The profile and the roster are the process's: every tree it starts shares
// them. Never destroyed: sweep tasks may still read it while the process exits.
EnergyState& State() {
  static EnergyState* const state = new EnergyState;
  return *state;
}

nanoseconds FirstDelay() {
  const std::int64_t ns = State().first_ns.load();
  return ns > 0 ? nanoseconds(ns) : std::chrono::milliseconds(400);
}
nanoseconds Period() {
  const std::int64_t ns = State().every_ns.load();
  return ns > 0 ? nanoseconds(ns) : std::chrono::seconds(30);
}

std::shared_ptr<Sweep> TakeStop(EnergyState& state, const std::string& label) {
  auto it = state.stops.find(label);
  if (it == state.stops.end()) return nullptr;
  std::shared_ptr<Sweep> stop = std::move(it->second);
  state.stops.erase(it);
  return stop;
}

// Holds the target open and, when its start time is known, checks that the
// pid still names it. The pidfd keeps the check meaningful for as long as
// the changes take: the pid cannot be reused before the process is reaped,
// and a reaped process shows in the last check below.
Result<PidFd> OpenForEnergy(EnergyTarget target) {
  PidFd handle = TRY(PidFd::Open(target.pid));
  if (target.created != 0) {
    const ProcessIdentity identity = TRY(QueryProcessIdentity(handle));
    if (identity.created != target.created) return Fail(ErrPidReused);
  }
  return handle;
}

// Applies `fn` to every thread of the process (nice and scheduling policy are
// per thread here). Threads that ended meanwhile are passed over.
template <typename Fn>
Result<void> ForEachThread(int pid, Fn fn) {
  const std::vector<pid_t> tids = TRY(ThreadIds(pid));
  for (const pid_t tid : tids) {
    const int code = fn(tid);
    if (code != 0 && code != ESRCH) return Fail(errors::Errno(code));
  }
  return Ok();
}

Result<void> SetNice(int pid, int nice) {
  auto done = ForEachThread(pid, [nice](pid_t tid) {
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0 ? 0 : errno;
  });
  if (!done) return Fail(errors::Wrap(done.error(), "setpriority"));
  return Ok();
}

// The CPU and I/O scheduling classes: idle when `on`, the defaults otherwise.
Result<void> SetPowerThrottling(int pid, bool on) {
  auto sched = ForEachThread(pid, [on](pid_t tid) {
    const sched_param param{.sched_priority = 0};
    return ::sched_setscheduler(tid, on ? SCHED_IDLE : SCHED_OTHER, &param) == 0 ? 0 : errno;
  });
  if (!sched) return Fail(errors::Wrap(sched.error(), "sched_setscheduler"));
  auto io = ForEachThread(pid, [on](pid_t tid) {
    return ::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, on ? kIoprioIdle : kIoprioDefault) == 0 ? 0 : errno;
  });
  if (!io) return Fail(errors::Wrap(io.error(), "ioprio_set"));
  return Ok();
}

// A pass's check that the root is still the demoted root of its label.
bool EnergyRootDemoted(const std::string& label, int pid) {
  EnergyState& state = State();
  std::shared_lock lock(state.mu);
  const auto it = state.roster.find(label);
  return it != state.roster.end() && it->second.running && it->second.pid == pid && it->second.applied_background;
}

std::shared_ptr<Sweep> StartEnergyDescendantSweep(const std::string& label, int pid, std::int64_t created) {
  auto sweep = std::make_shared<Sweep>();
  safego::Go("sysproc-energy-sweep", [sweep, label, pid, created] {
    std::map<int, int> marks;
    for (nanoseconds delay = FirstDelay(); sweep->Pause(delay); delay = Period()) {
      SweepEnergyDescendants(label, pid, created, marks);
    }
    sweep->Finish();
  });
  return sweep;
}

}  // namespace

Result<void> ApplyBackground(EnergyTarget target) {
  PidFd held = TRY(OpenForEnergy(target));
  TRY(SetNice(target.pid, kIdleNice));
  auto throttled = SetPowerThrottling(target.pid, true);
  if (throttled) return Ok();
  if (auto restored = SetNice(target.pid, kNormalNice); !restored) {
    return Fail(errors::Join({throttled.error(),
                              errors::Wrap(restored.error(), "priority left at idle")}));
  }
  return Fail(throttled.error());
}

Result<void> ReleaseBackground(EnergyTarget target) {
  PidFd held = TRY(OpenForEnergy(target));
  TRY(SetNice(target.pid, kNormalNice));
  return SetPowerThrottling(target.pid, false);
}

std::vector<EnergyTarget> EnergyDescendants(int pid, std::int64_t created) {
  if (pid <= 0) return {};
  auto root = PidFd::Open(pid);
  if (!root) return {};
  if (created != 0) {
    auto identity = QueryProcessIdentity(*root);
    if (!identity || identity->created != created) return {};
  }
  auto snapshot = ToolhelpProcessSnapshot();
  if (!snapshot) return {};
  auto descendants = VerifiedDescendants(static_cast<std::uint32_t>(pid), *root, *snapshot);
  if (!descendants) return {};
  std::vector<EnergyTarget> out;
  for (const PinnedProcess& pinned : *descendants) {
    out.push_back({.pid = static_cast<int>(pinned.pid), .created = pinned.created});
  }
  ClosePinned(*descendants);
  return out;
}

void SweepEnergyDescendants(const std::string& label, int pid, std::int64_t created, std::map<int, int>& marks) {
  if (!EnergyRootDemoted(label, pid)) {
    marks.clear();
    return;
  }
  for (const EnergyTarget& target : EnergyDescendants(pid, created)) {
    if (target.pid <= 0 || target.pid == pid) continue;
    int& mark = marks[target.pid];
    if (mark == -1 || mark >= kMaxSweepFailures) continue;
    if (!EnergyRootDemoted(label, pid)) return;
    mark = ApplyBackground(target) ? -1 : mark + 1;
  }
}

void ApplyEnergyTier(bool background, const std::string& label, int pid, std::int64_t created) {
  if (label.empty() || pid <= 0) return;
  EnergyState& state = State();
  std::shared_ptr<Sweep> old_stop;
  {
    std::unique_lock lock(state.mu);
    old_stop = TakeStop(state, label);
    EnergyRosterEntry& entry = state.roster[label];
    entry = EnergyRosterEntry{.label = label,
                              .running = true,
                              .pid = pid,
                              .wanted_background = background,
                              .profile_at_spawn = state.profile,
                              .root_created = created};
    if (background && state.profile != "off") {
      if (auto applied = ApplyBackground({.pid = pid, .created = created}); !applied) {
        entry.apply_err = applied.error();
      } else {
        entry.applied_background = true;
        state.stops[label] = StartEnergyDescendantSweep(label, pid, created);
      }
    }
  }
  if (old_stop) old_stop->Stop();
}

void ForgetEnergyTier(const EnergyTier& tier, int pid) {
  if (tier.label.empty()) return;
  EnergyState& state = State();
  std::shared_ptr<Sweep> stop;
  {
    std::unique_lock lock(state.mu);
    const auto it = state.roster.find(tier.label);
    if (it != state.roster.end() && (pid <= 0 || pid == it->second.pid)) {
      state.roster.erase(it);
      stop = TakeStop(state, tier.label);
    }
  }
  if (stop) stop->Stop();
}

void ResetEnergyForTest() {
  EnergyState& state = State();
  std::vector<std::shared_ptr<Sweep>> stops;
  {
    std::unique_lock lock(state.mu);
    for (auto& [label, stop] : state.stops) stops.push_back(std::move(stop));
    state.stops.clear();
    state.roster.clear();
    state.profile = "auto";
    state.locked = false;
  }
  for (const auto& stop : stops) stop->Stop();
}

void SetEnergySweepIntervalsForTest(nanoseconds first, nanoseconds every) {
  State().first_ns.store(first.count());
  State().every_ns.store(every.count());
}

}  // namespace internal

void SetEnergyProfile(std::string_view profile, bool locked) {
  auto& state = internal::State();
  std::unique_lock lock(state.mu);
  state.profile = profile == "off" ? "off" : "auto";
  state.locked = locked;
}

EnergyProfile CurrentEnergyProfile() {
  auto& state = internal::State();
  std::shared_lock lock(state.mu);
  return {.profile = state.profile, .locked = state.locked};
}

std::vector<EnergyRosterEntry> EnergyRoster() {
  auto& state = internal::State();
  std::shared_lock lock(state.mu);
  std::vector<EnergyRosterEntry> out;
  for (const char* label : internal::kKnownLabels) {
    const auto it = state.roster.find(label);
    out.push_back(it != state.roster.end() ? it->second : EnergyRosterEntry{.label = label});
  }
  return out;
}

std::vector<std::string> ReleaseEnergyBackground() {
  auto& state = internal::State();
  std::vector<std::string> failed;
  std::vector<std::shared_ptr<internal::Sweep>> stops;
  {
    std::unique_lock lock(state.mu);
    for (const char* label : internal::kKnownLabels) {
      const auto it = state.roster.find(label);
      if (it == state.roster.end()) continue;
      EnergyRosterEntry& entry = it->second;
      if (!entry.running || !entry.applied_background || entry.pid <= 0) continue;
      for (const internal::EnergyTarget& target : internal::EnergyDescendants(entry.pid, entry.root_created)) {
        if (target.pid > 0 && target.pid != entry.pid) (void)internal::ReleaseBackground(target);
      }
      auto restored = internal::ReleaseBackground({.pid = entry.pid, .created = entry.root_created});
      if (restored) {
        entry.applied_background = false;
        entry.apply_err.reset();
        if (auto stop = internal::TakeStop(state, label)) stops.push_back(std::move(stop));
      } else if (errors::Is(restored.error(), ErrPidReused)) {
        applog::Logger().Info(
            "sysproc: energy profile off: skipped a demoted root whose PID now names another process",
            {{"label", label}, {"pid", entry.pid}});
      } else {
        entry.apply_err = restored.error();
        failed.emplace_back(label);
      }
    }
  }
  for (const auto& stop : stops) stop->Stop();
  return failed;
}

}  // namespace zolt::sysproc
