// The readiness wait of a spawned child: promotion to running, the boot shell,
// an incompatible build, or the kill at the end of the readiness budget.

#include <csignal>

#include <fmt/format.h>

#include "backend/adapters/sidecar/health_probe.h"
#include "backend/adapters/sidecar/logger.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/contract/clock/clock.h"
#include "backend/primitives/safego/safego.h"
#include "backend/primitives/sysproc/process_tree.h"
#include "backend/primitives/timetext/timetext.h"

namespace zolt::sidecar {
namespace {

using Steady = std::chrono::steady_clock;

constexpr std::string_view kNoSuccessfulProbe = "无成功探测记录";
constexpr std::string_view kSafeBootRescuedDetail =
    "gateway ready in safe boot; sticky until version change or explicit full retry";

std::string Millis(std::chrono::nanoseconds d) {
  return timetext::FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

std::string BuildText(const std::string& sha, bool dirty) {
  std::string out = sha.empty() ? std::string("unknown") : sha;
  if (dirty && sha != "local-dev") out += "-dirty";
  return out;
}

}  // namespace

bool Record::IsCurrentChildLocked(const std::shared_ptr<const SupervisedChild>& cmd) const {
  return !stop_requested && child != nullptr && child == cmd;
}

void Record::ReadinessTimeoutKill(const std::shared_ptr<const SupervisedChild>& cmd, const std::string& endpoint,
                                  const ctx::Context& exited) {
  if (endpoint.empty()) {
    MarkReady(cmd, HealthProbe{});
    return;
  }
  const Steady::time_point start = Steady::now();
  const WallTime wall_start = clock::System().Now();
  const Steady::time_point deadline = start + tunables.spawn_ready_timeout;
  bool boot_shell_seen = false;
  while (Steady::now() < deadline) {
    if (exited.Done() || ShouldStop()) return;
    auto [verdict, probe] = ObserveReadiness(endpoint, tunables.probe_budget);
    switch (verdict) {
      case Readiness::kServing:
        MarkReady(cmd, probe);
        return;
      case Readiness::kBootShell:
        if (!boot_shell_seen) RecordBootShellWait(cmd, endpoint);
        boot_shell_seen = true;
        break;
      case Readiness::kIncompatible:
        MarkIncompatible(cmd, exited, endpoint);
        return;
      case Readiness::kNotReady:
        RecordProbeDiagnostic(cmd, probe);
        break;
    }
    const auto left = deadline - Steady::now();
    if (left <= Steady::duration::zero()) break;
    if (exited.WaitFor(std::min<std::chrono::nanoseconds>(tunables.spawn_ready_poll_interval, left))) return;
  }
  if (exited.Done()) return;
  auto [verdict, probe] = ObserveReadiness(endpoint, tunables.probe_budget);
  switch (verdict) {
    case Readiness::kServing:
      MarkReady(cmd, probe);
      return;
    case Readiness::kBootShell:
      MarkBootShellStalled(cmd, exited, endpoint, wall_start);
      WatchBootShellUntilServing(cmd, exited, endpoint);
      return;
    case Readiness::kIncompatible:
      MarkIncompatible(cmd, exited, endpoint);
      return;
    case Readiness::kNotReady:
      RecordProbeDiagnostic(cmd, probe);
      ReadinessKill(cmd, exited, endpoint);
      return;
  }
}

void Record::ReadinessKill(const std::shared_ptr<const SupervisedChild>& cmd, const ctx::Context& exited,
                           const std::string& endpoint) {
  std::shared_ptr<sysproc::ProcessTree> tree;
  {
    const std::lock_guard lock(mu);
    if (exited.Done() || !IsCurrentChildLocked(cmd) || !cmd->process.valid()) return;
    last_ready_kill = true;
    const std::string timeout = timetext::FormatDuration(tunables.spawn_ready_timeout);
    const std::string last = last_probe_diagnostic.empty() ? std::string(kNoSuccessfulProbe) : last_probe_diagnostic;
    RecordEventLocked("readiness_kill",
                      fmt::format("gateway never answered /api/health within {}; killing for retry (last probe: {})",
                                  timeout, last));
    Log().Warn("readiness timeout: never answered /api/health; killing for retry",
               {{"endpoint", endpoint}, {"timeout", timeout}});
    if (const std::shared_ptr<logbudget::Writer> writer = log.Writer()) {
      const std::string note =
          first_listen_at && last_spawn_at
              ? fmt::format("端口在 spawn 后 {} 开始接受连接，但 /api/health 始终未通过",
                            Millis(*first_listen_at - *last_spawn_at))
              : std::string("端口在整个就绪窗口内从未接受连接（进程未监听）");
      writer->Write(fmt::format(
          "\n--- readiness probe: gateway {} did not answer /api/health within {}; killing the unresponsive sidecar "
          "so the supervisor can retry.\n    last probe: {}\n    {} ---\n",
          endpoint, timeout, last, note));
    }
    tree = child_tree;
    if (!tree) (void)cmd->process.Signal(SIGKILL);
  }
  if (tree) (void)tree->Kill();
}

void Record::RecordProbeDiagnostic(const std::shared_ptr<const SupervisedChild>& cmd, const HealthProbe& probe) {
  const std::lock_guard lock(mu);
  if (!IsCurrentChildLocked(cmd)) return;
  last_probe_diagnostic = probe.Diagnostic();
  last_probe_diagnostic_code = probe.DiagnosticCode();
  if (probe.failure != ProbeFailure::kConnRefused && !first_listen_at) first_listen_at = Steady::now();
}

void Record::RecordBootShellWait(const std::shared_ptr<const SupervisedChild>& cmd, const std::string& endpoint) {
  const std::lock_guard lock(mu);
  if (!IsCurrentChildLocked(cmd)) return;
  if (!first_listen_at) first_listen_at = Steady::now();
  RecordEventLocked("rest_api_wait",
                    fmt::format("gateway {} answers /api/health from the boot shell; holding Starting until its REST "
                                "API takes over",
                                endpoint));
  Log().Info("gateway alive but REST API has not taken over; holding Starting", {{"endpoint", endpoint}});
}

void Record::MarkBootShellStalled(const std::shared_ptr<const SupervisedChild>& cmd, const ctx::Context& exited,
                                  const std::string& endpoint, WallTime wait_start) {
  const std::lock_guard lock(mu);
  if (exited.Done() || !IsCurrentChildLocked(cmd)) return;
  const std::string timeout = timetext::FormatDuration(tunables.spawn_ready_timeout);
  RecordEventLocked("rest_api_wait",
                    fmt::format("REST API had still not taken over {} after spawn; the daemon is alive on {} and its "
                                "session-stack build is still running",
                                timeout, endpoint));
  const auto* starting = std::get_if<StatusStarting>(&status);
  SetStatusLocked(StatusBootShell{.pid = starting != nullptr ? starting->pid : 0, .since = wait_start});
  cond.notify_all();
  Log().Warn(
      "REST API did not take over within the readiness budget; the daemon is alive and still building (holding "
      "BootShell, not Running)",
      {{"endpoint", endpoint}, {"timeout", timeout}});
}

void Record::WatchBootShellUntilServing(const std::shared_ptr<const SupervisedChild>& cmd, const ctx::Context& exited,
                                        const std::string& endpoint) {
  while (true) {
    if (exited.WaitFor(tunables.spawn_ready_poll_interval)) return;
    {
      const std::lock_guard lock(mu);
      if (!IsCurrentChildLocked(cmd)) return;
    }
    auto [verdict, probe] = ObserveReadiness(endpoint, tunables.probe_budget);
    if (verdict == Readiness::kServing) {
      Log().Info("REST API took over after the readiness budget; promoting to running", {{"endpoint", endpoint}});
      MarkReady(cmd, probe);
      return;
    }
    if (verdict == Readiness::kIncompatible) {
      MarkIncompatible(cmd, exited, endpoint);
      return;
    }
  }
}

void Record::MarkIncompatible(const std::shared_ptr<const SupervisedChild>& cmd, const ctx::Context& exited,
                              const std::string& endpoint) {
  if (exited.Done()) return;
  const std::string tail = log.Tail(20);
  const std::lock_guard lock(mu);
  if (exited.Done() || !IsCurrentChildLocked(cmd)) return;
  std::string reason = fmt::format(
      "后台服务已启动并能响应 {}，但缺少 Web 接口（构建未启用 webui 特性），因此最近会话、诊断、模型列表等依赖后台 "
      "REST 接口的功能不可用。这通常是后台程序版本不完整所致，请更新到修复后的版本；基础对话可能仍可使用。",
      endpoint);
  if (!tail.empty()) reason += "\n--- 最近日志 ---\n" + tail;
  SetStatusLocked(StatusIncompatible{.reason = std::move(reason)});
  cond.notify_all();
  Log().Error("incompatible build: /api/health lacks zolt-webui signature; REST API absent, left running for degraded chat",
              {{"endpoint", endpoint}});
  log.Write(fmt::format(
      "\n--- readiness probe: gateway {} answered /api/health WITHOUT the zolt-webui signature; the bundled "
      "background service is missing its REST API (built without the webui feature). Leaving it running for "
      "degraded chat and surfacing an incompatible-build status instead of kill-looping. ---\n",
      endpoint));
}

void Record::MarkReady(const std::shared_ptr<const SupervisedChild>& cmd, const HealthProbe& probe) {
  std::string binary;
  std::shared_ptr<sysproc::ProcessTree> unverified;
  {
    const std::lock_guard lock(mu);
    binary = executable.Path();
    // A governed engine runs only while its launch is ready and has not ended.
    if (IsCurrentChildLocked(cmd) && native_launch && !native_launch->Authenticated()) {
      RecordEventLocked("native_governance", std::string(kFailureNativeLaunchUnverified));
      unverified = child_tree;
    }
  }
  if (unverified) {
    Log().Warn("native host launch not verified; killing the engine for retry",
               {{"code", std::string(kFailureNativeLaunchUnverified)}});
    (void)unverified->Kill();
    return;
  }
  const std::string version = EffectiveCliVersionForSafeBoot(binary);
  std::uint64_t gen = 0;
  bool rescued = false;
  std::function<void()> checkpoint_trigger;
  {
    const std::lock_guard lock(mu);
    if (!IsCurrentChildLocked(cmd)) return;
    int pid = 0;
    if (const auto* s = std::get_if<StatusStarting>(&status)) {
      pid = s->pid;
    } else if (const auto* b = std::get_if<StatusBootShell>(&status)) {
      pid = b->pid;
    } else {
      return;
    }
    SetStatusLocked(StatusRunning{.pid = pid});
    ++boot_epoch;
    NotifyEndpointGenerationLocked();
    last_ready_at = Steady::now();
    rescued = SafeBootMarkRescuedLocked(version).has_value();
    SetChildKernelFeaturesLocked(probe.features);
    Log().Info("ready", {{"pid", pid}, {"boot_epoch", boot_epoch}, {"kernel_build", BuildText(probe.git_sha, probe.git_dirty)}});
    cond.notify_all();
    if (rescued) RecordEventLocked("safe_boot_rescued", kSafeBootRescuedDetail);
    gen = supervisor_gen;
    checkpoint_trigger = CheckpointTriggerOnReadyLocked();
  }
  // A fresh engine holds only the disabled default until it is told.
  if (checkpoint_trigger) checkpoint_trigger();
  if (phase_mark) phase_mark("sidecar_ready");
  if (rescued) {
    safego::Go("sidecar-safe-boot-persist", [self = shared_from_this()] {
      SafeBootState copy;
      {
        const std::lock_guard lock(self->mu);
        copy = self->safe_boot;
      }
      PersistSafeBootState(self->agent_home, copy);
    });
  }
  ScheduleSafeBootStableCheck(gen);
}

}  // namespace zolt::sidecar
