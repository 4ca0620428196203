// The supervise task of one generation: spawn, respawn at once after a clean
// exit, back off after a failure, turn the hub heartbeat off once when every
// attempt of a long round died in the readiness wait, and give up with a
// diagnosis when retrying cannot help or a round failed long enough.

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backend/adapters/sidecar/contract.h"
#include "backend/adapters/sidecar/digest.h"
#include "backend/adapters/sidecar/endpoint_file.h"
#include "backend/adapters/sidecar/endpoint_url.h"
#include "backend/adapters/sidecar/listener.h"
#include "backend/adapters/sidecar/logger.h"
#include "backend/adapters/sidecar/reap.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/adapters/sidecar/spawn_errors.h"
#include "backend/contract/clock/clock.h"
#include "backend/primitives/timetext/timetext.h"

namespace zolt::sidecar {
namespace {

using Steady = std::chrono::steady_clock;

constexpr std::string_view kSelfHealReasonPrefix =
    "已暂停 Tollan 网络心跳后重启后台服务（多次健康检查失败，疑似心跳拖慢启动）。主流程恢复可用，Tollan "
    "网络功能暂时降级，可在重启应用后自动重试。\n--- 原始原因 ---\n";
constexpr std::uint32_t kDllNotFound = 0xC0000135;
constexpr std::string_view kPortAllocFailedReason = "无法分配后台服务端口（系统未返回任何空闲 loopback 端口）。";

// The engine ended because the system loader could not find a library.
bool IsKernelRuntimeMissing(const Error& err, std::string_view log_since_spawn) {
  return ExitCodeOf(err) == engine::kMissingLibraryExitStatus &&
         log_since_spawn.find(engine::kMissingLibraryText) != std::string_view::npos;
}

std::string ComposeKernelRuntimeMissingReason(const std::vector<std::string>& missing) {
  const std::string what =
      missing.empty() ? std::string("找不到所需 DLL") : fmt::format("找不到 {}", fmt::join(missing, "、"));
  return fmt::format(
      "Zolt 的后台程序缺少 Windows 运行组件（内核退出码 0x{:08X}，{}），系统没有让它启动。请更新到最新版 "
      "Zolt；已是最新版时，安装微软官方「Visual C++ 可再发行组件（x64）」后重新启动 Zolt。",
      kDllNotFound, what);
}

}  // namespace

bool Record::LockedWhileCurrent(std::uint64_t gen, bool require_active, const std::function<void()>& fn) {
  const std::lock_guard lock(mu);
  if (retired || stop_requested || gen != supervisor_gen || (require_active && !supervisor_active)) return false;
  fn();
  return true;
}

void Record::RelocateBinaryAfterPreExec(std::uint64_t gen) {
  auto located = executable.Locate();
  if (!located) {
    Log().Warn("re-locate after failed spawn", {{"err", located.error()}});
    return;
  }
  const std::lock_guard lock(mu);
  if (gen != supervisor_gen || stop_requested) return;
  if (*located != executable.Path()) {
    RecordEventLocked("binary_relocate",
                      fmt::format("spawn path unusable; re-located sidecar binary to {}", *located));
    Log().Info("re-located sidecar binary after a pre-exec spawn failure", {{"binary", *located}});
    executable.Use(*located);
  }
}

RoundStart Record::AdoptOrHold(std::uint64_t gen, const std::string& target, int port, const std::string& binary,
                               const SupervisorPidfile& approved, const ListenerClassification& build) {
  const RestSurface surface = ProbeRESTSurfaceWithin(target, tunables.probe_budget);
  if (SupersededOrStopped(gen)) return RoundStart::kEnd;
  // The engine must still be the one the record names after the probe.
  auto digest = BinaryDigestFromDisk(binary);
  if (!digest) return RoundStart::kNextRound;
  const auto again = ApprovedAdoptionRecord(agent_home, port, *digest);
  if (!again || !(*again == approved)) return RoundStart::kNextRound;

  switch (surface) {
    case RestSurface::kBootShell: {
      bool holding = false;
      if (!LockedWhileCurrent(gen, false, [&] {
            WallTime since = clock::System().Now();
            if (const auto* shell = std::get_if<StatusBootShell>(&status); shell != nullptr && shell->since != WallTime{}) {
              since = shell->since;
              holding = true;
            }
            SetStatusLocked(StatusBootShell{.pid = static_cast<int>(again->child_pid), .since = since});
            if (endpoint_url != target) {
              endpoint_url = target;
              NotifyEndpointGenerationLocked();
            }
            attempts = 0;
            cond.notify_all();
          })) {
        return RoundStart::kEnd;
      }
      if (!holding) {
        Log().Info("adopted daemon is alive but REST API has not taken over; holding boot shell", {{"probeURL", target}});
      }
      return RoundStart::kNextRound;
    }
    case RestSurface::kServing: {
      bool newly = false;
      std::uint64_t epoch = 0;
      if (!LockedWhileCurrent(gen, false, [&] {
            newly = MarkAdoptedLocked(target);
            epoch = boot_epoch;
          })) {
        return RoundStart::kEnd;
      }
      if (newly) {
        std::string kernel_build = build.git_sha.empty() ? std::string("unknown") : build.git_sha;
        if (build.git_dirty && !build.git_sha.empty() && build.git_sha != "local-dev") kernel_build += "-dirty";
        Log().Info("adopting existing daemon", {{"probeURL", target}, {"boot_epoch", epoch}, {"kernel_build", kernel_build}});
        swarm_consent->DaemonAdopted(gen);
        im_gate->DaemonAdopted(gen);
      }
      return RoundStart::kNextRound;
    }
    case RestSurface::kUnreachable:
      break;
  }
  return RoundStart::kNextRound;
}

std::optional<RoundStart> Record::RedirectToFreePort(std::uint64_t gen, const std::string& target,
                                                     std::string_view event_format, std::string_view log_message) {
  const std::optional<int> port = PickUnusedLoopbackPort();
  if (!port) return std::nullopt;
  if (!LockedWhileCurrent(gen, false, [&] {
        RedirectGatewayToPortLocked(*port);
        RecordEventLocked("port_redirect", fmt::format(fmt::runtime(event_format), target, *port));
        cond.notify_all();
      })) {
    return RoundStart::kEnd;
  }
  Log().Info(log_message, {{"probeURL", target}, {"port", *port}});
  return RoundStart::kSpawn;
}

RoundStart Record::PrepareSpawnTarget(std::uint64_t gen) {
  std::string target = CurrentProbeEndpointURL();
  // Only an engine this app launched can move the probe through its own
  // endpoint file.
  const std::string discovered = DiscoveredOwnEndpoint(agent_home);
  if (!discovered.empty() && !DiscoveredEndpointMatchesProbe(discovered, target)) {
    Log().Debug("probing discovered endpoint", {{"endpoint", discovered}, {"from", std::string(engine::kEndpointFile)}});
    target = discovered;
  }
  const auto where = ParseGatewayEndpoint(target);
  if (!where) {
    // The endpoint file's is checked when read, so this is our own endpoint:
    // the spawn fails on it too and reports it like any failed start.
    Log().Warn("unusable gateway endpoint", {{"probeURL", target}, {"err", where.error()}});
    return RoundStart::kSpawn;
  }
  const int port = where->port;
  ListenerClassification build = ClassifyListenerBuild(target, tunables.probe_budget);
  if (build.verdict == ListenerVerdict::kStranger && !discovered.empty() &&
      DiscoveredEndpointMatchesProbe(discovered, target)) {
    Log().Debug("treating discovered endpoint as own daemon despite missing legacy health signature",
                {{"probeURL", target}});
    build.verdict = ListenerVerdict::kOurs;
  }
  if (SupersededOrStopped(gen)) return RoundStart::kEnd;
  Log().Debug("classify", {{"probeURL", target}, {"verdict", ListenerVerdictName(build.verdict)}});

  bool reaped = false;
  bool stranger = build.verdict == ListenerVerdict::kStranger;
  if (build.verdict == ListenerVerdict::kOurs) {
    std::string binary;
    {
      const std::lock_guard lock(mu);
      binary = executable.Path();
    }
    const auto digest = BinaryDigestFromDisk(binary);
    // A governed engine is always a fresh spawn with a launch of its own.
    if (digest && !NativeGovernanceEnabled()) {
      if (const auto approved = ApprovedAdoptionRecord(agent_home, port, *digest)) {
        return AdoptOrHold(gen, target, port, binary, *approved, build);
      }
    }
    const std::string blocked = fmt::format(
        "owned gateway on {} has legacy or unverifiable process identity; fully quit the old gateway before retrying",
        target);
    ReapOutcome outcome = ReapOutcome::kNothingReaped;
    if (!LockedWhileCurrent(gen, false, [&] {
          if (ops.reap_owned_daemon) outcome = ops.reap_owned_daemon(agent_home, port);
          if (outcome == ReapOutcome::kReaped) {
            RecordEventLocked("reclaim", fmt::format("killed our own stale daemon on {}; respawning fresh", target));
          } else if (outcome == ReapOutcome::kBlocked) {
            gateway_teardown_pending = true;
            gateway_teardown_reason = blocked;
            SetStatusLocked(
                StatusGaveUp{.code = std::string(kFailureReclaimBlocked), .detail = blocked, .reason = blocked});
            supervisor_active = false;
            RecordEventLocked("reclaim_blocked", blocked);
            cond.notify_all();
          }
        })) {
      return RoundStart::kEnd;
    }
    switch (outcome) {
      case ReapOutcome::kBlocked:
        Log().Error("refusing to launch beside an owned gateway whose teardown identity is unverifiable",
                    {{"probeURL", target}});
        return RoundStart::kEnd;
      case ReapOutcome::kReaped:
        Log().Info(
            "reclaimed our own stale daemon (force-quit orphan or upgraded sidecar); respawning fresh on the default "
            "port",
            {{"probeURL", target}});
        reaped = true;
        break;
      case ReapOutcome::kNothingReaped:
        if (!digest) {
          Log().Info("refusing to adopt: cannot digest sidecar binary",
                     {{"probeURL", target}, {"binary", binary}, {"err", digest.error()}});
        } else {
          Log().Info(
              "refusing to adopt: no matching pidfile/binary digest (likely Cursor IDE, stale daemon, or upgraded "
              "sidecar)",
              {{"probeURL", target}});
        }
        stranger = true;
        break;
    }
  }

  // The engine another desktop process launched on this agent home a moment
  // ago may hold the port before it answers, or answer too slowly to prove
  // itself while it starts; moving away would start a second engine beside it.
  const auto another_desktops_engine = [&] {
    const auto record = ReadSupervisorPidfile(agent_home);
    if (!record || !RecordsAnotherDesktopsLiveEngine(*record, port)) return false;
    Log().Info("default port held by the engine another desktop process launched; waiting for it to answer",
               {{"probeURL", target}});
    return true;
  };
  if (build.verdict == ListenerVerdict::kStranger && another_desktops_engine()) return RoundStart::kNextRound;
  if (stranger) {
    if (auto redirected = RedirectToFreePort(gen, target, "stranger on {}; redirected to free port {}",
                                             "redirecting to free port (stranger)")) {
      return *redirected;
    }
    const std::string reason(kPortAllocFailedReason);
    if (LockedWhileCurrent(gen, false, [&] {
          SetStatusLocked(StatusGaveUp{.code = std::string(kFailurePortAllocFailed), .reason = reason});
          supervisor_active = false;
          cond.notify_all();
        })) {
      Log().Error("giving up", {{"reason", reason}});
    }
    return RoundStart::kEnd;
  }

  if (!reaped && port >= 1 && !LoopbackPortBindable(port)) {
    if (another_desktops_engine()) return RoundStart::kNextRound;
    if (auto redirected =
            RedirectToFreePort(gen, target, "default port {} occupied but not answering; redirected to free port {}",
                               "default port occupied (classify saw empty); redirecting to free port")) {
      return *redirected;
    }
    Log().Warn("default port occupied and no free loopback port available; spawning anyway (will backoff)",
               {{"probeURL", target}});
  }
  if (!LockedWhileCurrent(gen, false, [&] {
        if (endpoint_url != target) {
          endpoint_url = target;
          NotifyEndpointGenerationLocked();
        }
        cond.notify_all();
      })) {
    return RoundStart::kEnd;
  }
  Log().Info("spawning on default port (free)", {{"probeURL", target}});
  return RoundStart::kSpawn;
}

void Record::SuperviseLoop(std::uint64_t gen) {
  if (ops.supervise_loop_for_test) {
    ops.supervise_loop_for_test(*this, gen);
    ClearActiveIfCurrentGen(gen);
    return;
  }
  while (true) {
    {
      const std::lock_guard lock(mu);
      if (retired || SupersededOrStoppedLocked(gen)) break;
    }
    switch (PrepareSpawnTarget(gen)) {
      case RoundStart::kEnd:
        ClearActiveIfCurrentGen(gen);
        return;
      case RoundStart::kNextRound:
        // The pause is not cut short by a stop; the next round's check ends the loop.
        std::this_thread::sleep_for(tunables.adopt_poll_interval);
        continue;
      case RoundStart::kSpawn:
        break;
    }

    const std::optional<Error> err = SpawnAndWait(gen);
    if (SupersededOrStopped(gen)) break;
    if (err && errors::Is(*err, ErrPidfileHeldByAnotherDesktop)) {
      // Not a failure of ours: the other desktop's engine takes the port, and
      // a later round adopts it once it serves.
      std::this_thread::sleep_for(tunables.adopt_poll_interval);
      continue;
    }
    if (!err) {
      if (!LockedWhileCurrent(gen, true, [&] { RecordEventLocked("exit", "daemon exited cleanly; respawning"); })) break;
      Log().Info("daemon exited cleanly; respawning");
      continue;
    }

    // --- The failure path ---
    std::int64_t offset = 0;
    bool ever_ready = false;
    std::string binary;
    {
      const std::lock_guard lock(mu);
      offset = last_spawn_log_offset;
      ever_ready = last_ready_at.has_value();
      binary = executable.Path();
    }
    const std::string slice = log.ReadSince(offset);

    if (auto refusal = DataNewerThanKernelFailure(err, slice, ever_ready)) {
      const std::string tail = log.Tail(20);
      const bool ran = LockedWhileCurrent(gen, true, [&] {
        SetStatusLocked(StatusGaveUp{.code = std::string(kFailureDataNewerThanKernel),
                                     .detail = *refusal,
                                     .log_tail = tail,
                                     .reason = ComposeDataNewerThanKernelReason(*refusal, err)});
        supervisor_active = false;
        cond.notify_all();
      });
      if (ran) {
        Log().Error("kernel refused data written by a newer kernel; not retrying (data_newer_than_kernel)",
                    {{"err", *err}, {"refusal", *refusal}});
      }
      break;
    }

    if (!ever_ready && IsKernelRuntimeMissing(*err, slice)) {
      const std::string tail = log.Tail(20);
      std::vector<std::string> missing;
      if (const auto deps = executable.LastDependencyReport()) missing = deps->missing;
      std::string detail = err->Text();
      if (!missing.empty()) detail += fmt::format("; missing: {}", fmt::join(missing, ", "));
      const bool ran = LockedWhileCurrent(gen, true, [&] {
        SetStatusLocked(StatusGaveUp{.code = std::string(kFailureKernelRuntimeMissing),
                                     .detail = detail,
                                     .log_tail = tail,
                                     .reason = ComposeKernelRuntimeMissingReason(missing)});
        supervisor_active = false;
        cond.notify_all();
      });
      if (ran) {
        Log().Error("kernel ended by the Windows loader for a missing DLL; not retrying (kernel_runtime_missing)",
                    {{"err", *err}});
      }
      break;
    }

    const bool pre_exec = errors::As<SpawnPreExecError>(*err) != nullptr;
    if (pre_exec) RelocateBinaryAfterPreExec(gen);
    const std::string version = EffectiveCliVersionForSafeBoot(binary);

    bool ready_kill = false;
    std::string diagnostic_code;
    std::string diagnostic;
    std::string endpoint;
    std::string listen_note;
    std::string listen_code;
    int counted = 0;
    bool all_ready_kills = false;
    bool round_over = false;
    std::optional<SafeBootState> persist;
    if (!LockedWhileCurrent(gen, true, [&] {
          ready_kill = last_ready_kill;
          diagnostic = last_probe_diagnostic;
          diagnostic_code = last_probe_diagnostic_code;
          endpoint = endpoint_url;
          if (ready_kill) {
            if (first_listen_at && last_spawn_at) {
              listen_note = fmt::format(
                  "端口曾在 spawn 后 {} 开始监听，但 /api/health 始终无响应",
                  timetext::FormatDuration(std::chrono::round<std::chrono::milliseconds>(*first_listen_at - *last_spawn_at)));
              listen_code = "listened_but_unhealthy";
            } else {
              listen_note = "端口从未接受连接（进程未监听）";
              listen_code = "never_listened";
            }
          }
          const Steady::time_point now = Steady::now();
          if (!pre_exec && !ready_kill && !safe_boot_round && last_spawn_at &&
              now - *last_spawn_at >= tunables.healthy_run_reset) {
            attempts = 0;
            ready_kill_run_len = 0;
            round_started_at.reset();
            transient_forgiven_since.reset();
          }
          bool forgiven = false;
          if (errors::As<SpawnBinaryChangedError>(*err) == nullptr) {
            transient_forgiven_since.reset();
          } else {
            if (!transient_forgiven_since) transient_forgiven_since = now;
            forgiven = now - *transient_forgiven_since < tunables.transient_forgive_window;
          }
          if (!round_started_at) round_started_at = now;
          if (!forgiven) ++attempts;
          if (!pre_exec && !forgiven) persist = SafeBootRecordOutcomeLocked(version);
          ready_kill_run_len = ready_kill ? ready_kill_run_len + 1 : 0;
          all_ready_kills = attempts > 0 && attempts == ready_kill_run_len;
          round_over = attempts >= tunables.round_min_attempts && now - *round_started_at >= tunables.round_min_duration;
          counted = attempts;
        })) {
      break;
    }
    if (persist) PersistSafeBootState(agent_home, *persist);

    const std::string tail = log.Tail(20);
    const std::string reason =
        ready_kill ? ComposeReadinessFailureReason(endpoint, tunables.spawn_ready_timeout, diagnostic, listen_note, tail)
                   : ComposeFailureReason(err->Text(), tail);
    const BackoffCauseResult cause = BackoffCauseFor(ready_kill, listen_code, pre_exec, err);

    enum class Next { kEnd, kAtOnce, kSelfHeal, kBackoff } next = Next::kEnd;
    std::chrono::nanoseconds delay{};
    {
      const std::lock_guard lock(mu);
      if (retired || SupersededOrStoppedLocked(gen) || !supervisor_active) break;
      if (attempts != counted) {
        next = Next::kAtOnce;
      } else if (round_over && all_ready_kills && !degraded_heartbeat_off) {
        degraded_heartbeat_off = true;
        attempts = 0;
        ready_kill_run_len = 0;
        SetStatusLocked(StatusBackoff{.attempts = 0,
                                      .reason = std::string(kSelfHealReasonPrefix) + reason,
                                      .cause = cause.cause,
                                      .exit_code = cause.exit_code,
                                      .self_heal = true});
        cond.notify_all();
        next = Next::kSelfHeal;
      } else if (round_over) {
        StatusGaveUp gave_up;
        if (ready_kill) {
          gave_up = StatusGaveUp{.code = std::string(kFailureReadinessTimeout),
                                 .endpoint = endpoint_url,
                                 .timeout = timetext::FormatDuration(tunables.spawn_ready_timeout),
                                 .diagnostic = diagnostic_code,
                                 .listen_note = listen_code,
                                 .log_tail = tail,
                                 .reason = reason};
        } else {
          gave_up = StatusGaveUp{.code = ClassifySpawnFailure(*err, slice, errors::Is(*err, ErrNativeKernelNoContact)),
                                 .detail = err->Text(),
                                 .log_tail = tail,
                                 .reason = reason};
        }
        SetStatusLocked(std::move(gave_up));
        supervisor_active = false;
        Log().Error("gave up", {{"attempts", counted}, {"err", *err}});
        cond.notify_all();
        next = Next::kEnd;
      } else {
        SetStatusLocked(StatusBackoff{.attempts = attempts,
                                      .reason = reason,
                                      .cause = cause.cause,
                                      .exit_code = cause.exit_code,
                                      .self_heal = degraded_heartbeat_off});
        const int k = std::clamp(attempts - 1, 0, static_cast<int>(tunables.backoff.size()) - 1);
        delay = tunables.backoff[static_cast<std::size_t>(k)];
        Log().Warn("child exited; backing off", {{"attempt", attempts},
                                                  {"max", tunables.round_min_attempts},
                                                  {"err", *err},
                                                  {"backoff", timetext::FormatDuration(delay)}});
        cond.notify_all();
        next = Next::kBackoff;
      }
    }
    if (next == Next::kEnd) break;
    if (next == Next::kSelfHeal) {
      Log().Warn(
          "readiness give-up; self-healing with ZOLT_HUB_HEARTBEAT=false (Tollan heartbeat paused, main flow kept "
          "alive)",
          {{"readinessKills", counted}});
    }
    // A stop does not cut the pause short; the next round's check ends the loop.
    if (next == Next::kBackoff) std::this_thread::sleep_for(delay);
  }
  ClearActiveIfCurrentGen(gen);
}

}  // namespace zolt::sidecar
