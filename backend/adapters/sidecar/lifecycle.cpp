// Start, Stop, Restart and Close: generations, and no second engine while the
// previous one may still be alive.

#include <csignal>

#include <fmt/format.h>

#include "backend/adapters/sidecar/endpoint_url.h"
#include "backend/adapters/sidecar/engine_child.h"
#include "backend/adapters/sidecar/logger.h"
#include "backend/adapters/sidecar/pidfile.h"
#include "backend/adapters/sidecar/reap.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/adapters/sidecar/slot.h"
#include "backend/adapters/sidecar/teardown_proof.h"
#include "backend/contract/errors/panic.h"
#include "backend/primitives/safego/safego.h"
#include "backend/primitives/sys/path.h"
#include "backend/primitives/sysproc/process_tree.h"

namespace zolt::sidecar {
namespace {

using Steady = std::chrono::steady_clock;

constexpr std::string_view kStopUnprovenReason =
    "gateway teardown did not prove the previous process tree and supervisor fully exited";
constexpr std::string_view kStopFailedReason =
    "gateway stop failed internally before proving the previous process tree exited";
constexpr std::string_view kRestartDetail = "restart requested (kill current daemon, respawn fresh)";

std::int64_t MillisSince(Steady::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
}

Error BlockedError(const Error& fixed, const std::string& reason) {
  if (reason.empty()) return fixed;
  return errors::WrapText(fmt::format("{}: {}", fixed.Text(), reason), fixed);
}

struct Teardown {
  bool verified = false;
  std::optional<Error> kill_err{};
  std::int64_t kill_ms = 0;
  std::int64_t reap_ms = 0;
};

// Ends the old engine: the child this supervisor started (asked to stop, then
// its tree and itself killed), or else an engine of ours that only the
// pidfile records. Verified means the old process is proven gone.
Teardown TearDown(Record& r, const std::shared_ptr<const SupervisedChild>& child,
                  const std::shared_ptr<sysproc::ProcessTree>& tree, Steady::time_point start) {
  Teardown out;
  if (child && child->process.valid()) {
    RequestGracefulStop(*child, r.tunables.gateway_graceful_stop_timeout);
    if (tree) {
      if (auto killed = tree->Kill(); !killed) out.kill_err = killed.error();
    } else if (auto killed = child->process.Signal(SIGKILL); !killed && !sysproc::IsNoSuchProcess(killed.error())) {
      out.kill_err = killed.error();
    }
    out.kill_ms = MillisSince(start);
    out.verified = KillHeldAndWait(child->process, r.tunables.kill_wait);
    out.reap_ms = MillisSince(start);
    return out;
  }
  if (r.ops.reap_owned_daemon) r.ops.reap_owned_daemon(r.agent_home, -1);
  out.verified = ProvablyAbsent(PidfilePath(r.agent_home));
  out.reap_ms = MillisSince(start);
  return out;
}

}  // namespace

Error Record::GatewayTeardownBlockedLocked() {
  Error err = BlockedError(ErrTeardownBlocked, gateway_teardown_reason);
  SetStatusLocked(StatusGaveUp{.code = std::string(kFailureTeardownBlocked), .detail = err.Text(), .reason = err.Text()});
  cond.notify_all();
  return err;
}

Error Record::AppleCalendarRestartRecoveryBlockedLocked() {
  Error err = BlockedError(ErrAppleCalendarRecoveryBlocked, apple_calendar_restart_recovery_reason);
  SetStatusLocked(
      StatusGaveUp{.code = std::string(kFailureAppleCalendarRecovery), .detail = err.Text(), .reason = err.Text()});
  cond.notify_all();
  return err;
}

bool Record::WaitForSuperviseExit(const std::optional<ctx::Cancelable>& done) const {
  if (!done) return true;
  return done->context.WaitFor(tunables.supervise_exit_wait);
}

void Record::ClearActiveIfCurrentGen(std::uint64_t gen) {
  const std::lock_guard lock(mu);
  if (gen == supervisor_gen) {
    supervisor_active = false;
    cond.notify_all();
  }
}

bool Record::ShouldStop() const {
  const std::lock_guard lock(mu);
  return stop_requested;
}

bool Record::SupersededOrStoppedLocked(std::uint64_t gen) const { return stop_requested || gen != supervisor_gen; }

bool Record::SupersededOrStopped(std::uint64_t gen) const {
  const std::lock_guard lock(mu);
  return SupersededOrStoppedLocked(gen);
}

Result<void> Record::Start() {
  std::unique_lock lock(mu);
  cond.wait(lock, [&] { return !stop_in_progress || closed; });
  if (closed) return Fail(ErrSupervisorClosed);
  const std::uint64_t epoch = stop_epoch;
  if (supervisor_active) return Ok();
  if (apple_calendar_restart_recovery_pending) return Fail(AppleCalendarRestartRecoveryBlockedLocked());
  if (gateway_teardown_pending) return Fail(GatewayTeardownBlockedLocked());
  lock.unlock();

  // Held until Start returns, so Start's launch never interleaves with a
  // restart's.
  const std::lock_guard launch(apple_calendar_config_migration_mu);
  lock.lock();
  if (supervisor_active) return Ok();
  if (apple_calendar_restart_recovery_pending) return Fail(AppleCalendarRestartRecoveryBlockedLocked());
  if (gateway_teardown_pending) return Fail(GatewayTeardownBlockedLocked());
  if (stop_epoch != epoch || stop_in_progress) return Ok();
  lock.unlock();

  Result<std::string> located = executable.Locate();
  lock.lock();
  if (!located) {
    if (stop_epoch == epoch && !stop_in_progress) {
      SetStatusLocked(StatusBinaryMissing{});
      cond.notify_all();
    }
    return Fail(located.error());
  }
  if (closed) return Fail(ErrSupervisorClosed);
  if (supervisor_active || stop_epoch != epoch || stop_in_progress) return Ok();
  executable.Use(*located);
  supervisor_active = true;
  stop_requested = false;
  LaunchSuperviseLocked(++supervisor_gen);
  return Ok();
}

void Record::LaunchSuperviseLocked(std::uint64_t gen) {
  if (gen != supervisor_gen || stop_requested) return;
  ctx::Cancelable done = ctx::WithCancel(ctx::Context::Background());
  supervise_done = done;
  safego::Go("sidecar-supervise", [self = shared_from_this(), gen, done] {
    try {
      self->SuperviseLoop(gen);
    } catch (...) {
      const CaughtPanic panic = CatchCurrent();
      Log().Error("supervise loop panicked; degrading to gave-up instead of crashing the app",
                  {{"panic", panic.value}});
      safego::ReportPanic(panic.value, panic.stack);
      const std::lock_guard lock(self->mu);
      if (gen == self->supervisor_gen && !self->stop_requested) {
        const std::string reason = "internal supervisor error: " + panic.value.Text();
        self->SetStatusLocked(
            StatusGaveUp{.code = std::string(kFailureInternalPanic), .detail = reason, .reason = reason});
        self->supervisor_active = false;
        self->cond.notify_all();
      }
    }
    done.cancel();
  });
}

void Record::Stop() {
  Log().Info("stopping supervised daemon");
  const Steady::time_point start = Steady::now();
  std::unique_lock lock(mu);
  cond.wait(lock, [&] { return !stop_in_progress; });
  const std::int64_t lock_ms = MillisSince(start);
  stop_in_progress = true;
  const std::uint64_t gen = supervisor_gen;

  // Whatever ends Stop early leaves the teardown pending and lets waiting
  // Start, Restart and Stop calls go on.
  auto finish_abnormally = [&] {
    if (lock.owns_lock()) lock.unlock();
    lock.lock();
    if (gen == supervisor_gen) {
      gateway_teardown_pending = true;
      gateway_teardown_reason = std::string(kStopFailedReason);
      SetStatusLocked(StatusGaveUp{.code = std::string(kFailureTeardownBlocked),
                                   .detail = gateway_teardown_reason,
                                   .reason = gateway_teardown_reason});
    }
    stop_in_progress = false;
    cond.notify_all();
  };

  try {
    RecordEventLocked(kEventStop, "shutdown requested");
    stop_requested = true;
    ++stop_epoch;
    RevokeNativeLaunchLocked();

    const std::shared_ptr<const SupervisedChild> old_child = child;
    const bool recovery_pending = apple_calendar_restart_recovery_pending;
    const std::shared_ptr<sysproc::ProcessTree> old_tree = child_tree;
    std::optional<SupervisorPidfile> old_record = child_pidfile;
    const bool was_active = supervisor_active;
    const std::optional<ctx::Cancelable> done = supervise_done;
    if (!old_child && !old_record) {
      if (auto read = ReadSupervisorPidfile(agent_home)) old_record = *read;
    }
    child.reset();
    child_tree.reset();
    child_pidfile.reset();
    child_governed.reset();
    child_node_runtime.reset();
    SetChildKernelFeaturesLocked(std::nullopt);
    if (recovery_pending) supervisor_active = false;
    SetStatusLocked(StatusIdle{});
    cond.notify_all();
    lock.unlock();

    Teardown teardown;
    if (!(old_child && old_child->process.valid()) && recovery_pending) {
      teardown.verified = true;
    } else {
      teardown = TearDown(*this, old_child, old_tree, start);
    }
    const bool supervise_exited = (!recovery_pending && was_active) ? WaitForSuperviseExit(done) : true;
    Log().Info("stopped supervised daemon",
               {{"lock_ms", lock_ms},
                {"kill_ms", teardown.kill_ms},
                {"kill_err", teardown.kill_err ? teardown.kill_err->Text() : std::string()},
                {"reap_ms", teardown.reap_ms},
                {"total_ms", MillisSince(start)},
                {"verified", teardown.verified},
                {"supervise_exited", supervise_exited}});

    if (recovery_pending) {
      Log().Warn("apple-calendar: preserving gateway ownership record while strict restart recovery is pending");
    } else if (old_record && teardown.verified && supervise_exited) {
      if (auto removed =
              RemoveSupervisorPidfileExact(agent_home, "after Stop verified the old gateway exit", *old_record);
          !removed) {
        Log().Debug("Stop preserved a replacement or unreadable gateway ownership record", {{"err", removed.error()}});
      }
    }

    const bool unproven = !(teardown.verified && supervise_exited);
    lock.lock();
    if (gen == supervisor_gen) {
      supervisor_active = false;
      if (unproven) {
        gateway_teardown_pending = true;
        gateway_teardown_reason = std::string(kStopUnprovenReason);
        SetStatusLocked(StatusGaveUp{.code = std::string(kFailureTeardownBlocked),
                                     .detail = gateway_teardown_reason,
                                     .reason = gateway_teardown_reason});
      } else if (!apple_calendar_restart_recovery_pending) {
        gateway_teardown_pending = false;
        gateway_teardown_reason.clear();
      }
    }
    stop_in_progress = false;
    cond.notify_all();
  } catch (...) {
    finish_abnormally();
    throw;
  }
}

Result<void> Record::Restart(const std::function<bool()>& predicate, bool* restarted) {
  std::unique_lock lock(mu);
  cond.wait(lock, [&] { return !stop_in_progress || closed; });
  if (closed) return Fail(ErrSupervisorClosed);
  const std::uint64_t epoch = stop_epoch;
  lock.unlock();

  {
    const std::lock_guard launch(apple_calendar_config_migration_mu);
    lock.lock();
    const bool stale = stop_epoch != epoch || stop_in_progress;
    lock.unlock();
    if (stale) return Ok();
  }
  Log().Info(kRestartDetail);

  lock.lock();
  if (closed) return Fail(ErrSupervisorClosed);
  if (stop_epoch != epoch || stop_in_progress) return Ok();
  if (predicate && !predicate()) return Ok();
  if (restarted != nullptr) *restarted = true;
  RecordEventLocked(kEventRestart, kRestartDetail);
  attempts = 0;
  ready_kill_run_len = 0;
  SetStatusLocked(StatusIdle{});
  const std::shared_ptr<const SupervisedChild> old_child = child;
  const std::shared_ptr<sysproc::ProcessTree> old_tree = child_tree;
  const std::optional<SupervisorPidfile> old_record = child_pidfile;
  const std::string old_binary = executable.Path();
  // Without an endpoint there is no port to prove free; one that does not
  // parse cannot be proven free.
  int old_port = 0;
  bool old_port_known = true;
  if (!endpoint_url.empty()) {
    if (auto where = ParseGatewayEndpoint(endpoint_url)) {
      old_port = where->port;
    } else {
      old_port_known = false;
      Log().Warn("restart cannot check the old gateway port", {{"endpoint", endpoint_url}, {"err", where.error()}});
    }
  }
  child.reset();
  child_tree.reset();
  child_pidfile.reset();
  child_governed.reset();
  child_node_runtime.reset();
  SetChildKernelFeaturesLocked(std::nullopt);
  executable.ForgetVersion();
  const std::uint64_t gen = ++supervisor_gen;
  RevokeNativeLaunchLocked();
  supervisor_active = true;
  stop_requested = false;
  const std::optional<ctx::Cancelable> old_done = supervise_done;
  const std::string old_dir = old_binary.empty() ? std::string() : sys::DirName(old_binary);
  cond.notify_all();
  lock.unlock();

  const Teardown teardown = TearDown(*this, old_child, old_tree, Steady::now());
  const bool supervise_exited = WaitForSuperviseExit(old_done);
  bool proven = false;
  if (!supervise_exited || !teardown.verified) {
    proven = old_port_known && PreviousGatewayProvablyGone(agent_home, old_child ? old_child->pid() : 0, old_record,
                                                           old_port, tunables.port_proof_budget);
    if (proven) {
      Log().Warn("restart teardown unverified but previous gateway is provably gone; respawning",
                 {{"superviseExited", supervise_exited}, {"normalTeardownVerified", teardown.verified}});
    }
  }
  if (!((supervise_exited && teardown.verified) || proven)) {
    Log().Error("restart teardown could not be verified", {{"err", ErrRestartRefused}});
    lock.lock();
    if (gen == supervisor_gen) {
      supervisor_active = false;
      gateway_teardown_pending = true;
      gateway_teardown_reason = ErrRestartRefused.Text();
      if (stop_epoch == epoch) {
        SetStatusLocked(StatusGaveUp{.code = std::string(kFailureTeardownBlocked),
                                     .detail = gateway_teardown_reason,
                                     .reason = gateway_teardown_reason});
      }
    }
    cond.notify_all();
    return Fail(ErrRestartRefused);
  }
  lock.lock();
  if (gen == supervisor_gen) {
    gateway_teardown_pending = false;
    gateway_teardown_reason.clear();
  }
  lock.unlock();

  // Only the engine slot (the managed copy lives inside it) is ours to sweep:
  // an engine taken from an override path or PATH shares its directory with
  // programs of others.
  if (!old_dir.empty() && ops.evict_orphans &&
      RunsFromSidecarSlot(old_binary, SidecarSlotPlace(agent_home).root.string())) {
    ops.evict_orphans(old_dir);
  }

  // Held until Restart returns, so this launch never interleaves with Start's.
  const std::lock_guard launch(apple_calendar_config_migration_mu);
  lock.lock();
  if (gen != supervisor_gen) return Ok();
  if (stop_requested) {
    supervisor_active = false;
    cond.notify_all();
    return Ok();
  }
  lock.unlock();

  Result<std::string> located = executable.Locate();
  lock.lock();
  if (!located) {
    if (gen == supervisor_gen) {
      supervisor_active = false;
      cond.notify_all();
    }
    return Fail(located.error());
  }
  if (gen != supervisor_gen) return Ok();
  if (stop_requested) {
    apple_calendar_restart_recovery_pending = false;
    apple_calendar_restart_recovery_reason.clear();
    supervisor_active = false;
    cond.notify_all();
    return Ok();
  }
  executable.Use(*located);
  ResetGatewayRedirectLocked();
  gateway_teardown_pending = false;
  gateway_teardown_reason.clear();
  apple_calendar_restart_recovery_pending = false;
  apple_calendar_restart_recovery_reason.clear();
  LaunchSuperviseLocked(gen);
  cond.notify_all();
  lock.unlock();
  notices.NotifyRestarted();
  return Ok();
}

void Record::Close() {
  executable.Close();
  CancelAuxiliaryLifetime();
  {
    const std::lock_guard lock(mu);
    closed = true;
    cond.notify_all();
  }
  Stop();
  FinishComputerUseOnClose();
  std::unique_lock lock(mu);
  cond.wait_for(lock, tunables.supervise_exit_wait, [&] { return native_observers == 0; });
}

}  // namespace zolt::sidecar
