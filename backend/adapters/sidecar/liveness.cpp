// The liveness watch of a spawned child: a running engine that stops
// answering is reported unresponsive at the first miss, forgiven when it
// answers again, and its process tree killed after the threshold of
// consecutive misses so the supervise loop starts a fresh one.

#include <csignal>

#include <fmt/format.h>

#include "backend/adapters/sidecar/health_probe.h"
#include "backend/adapters/sidecar/logger.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/contract/clock/clock.h"
#include "backend/primitives/sysproc/process_tree.h"
#include "backend/primitives/timetext/timetext.h"

namespace zolt::sidecar {
namespace {

std::string Seconds(std::chrono::nanoseconds d) {
  return timetext::FormatDuration(std::chrono::round<std::chrono::seconds>(d));
}

}  // namespace

void Record::WatchLiveness(const std::shared_ptr<const SupervisedChild>& cmd, const std::string& endpoint,
                           const ctx::Context& exited) {
  if (endpoint.empty()) return;
  int misses = 0;
  while (true) {
    if (exited.WaitFor(tunables.liveness_probe_interval) || exited.Done() || ShouldStop()) return;
    bool probe = false;
    {
      const std::lock_guard lock(mu);
      if (!IsCurrentChildLocked(cmd)) return;
      probe = std::holds_alternative<StatusRunning>(status) || std::holds_alternative<StatusUnresponsive>(status);
    }
    if (!probe) {
      // Starting, boot shell or any other phase: probing waits and the count
      // starts over.
      misses = 0;
      continue;
    }
    const auto [verdict, observed] = ObserveReadiness(endpoint, tunables.probe_budget);
    if (verdict == Readiness::kNotReady) {
      if (misses == 0) MarkUnresponsive(cmd, endpoint);
      ++misses;
      if (misses >= tunables.liveness_failure_threshold) {
        KillUnresponsive(cmd, endpoint, exited, misses);
        return;
      }
      continue;
    }
    if (misses > 0) MarkLivenessRecovered(cmd, endpoint);
    misses = 0;
  }
}

void Record::MarkUnresponsive(const std::shared_ptr<const SupervisedChild>& cmd, const std::string& endpoint) {
  const std::lock_guard lock(mu);
  if (!IsCurrentChildLocked(cmd)) return;
  const auto* running = std::get_if<StatusRunning>(&status);
  if (running == nullptr) return;
  const int pid = running->pid;
  RecordEventLocked("liveness_lost",
                    fmt::format("gateway {} stopped answering while its process is still alive; holding for {} more "
                                "probe(s) before restarting it",
                                endpoint, tunables.liveness_failure_threshold - 1));
  SetStatusLocked(StatusUnresponsive{.pid = pid, .since = clock::System().Now()});
  cond.notify_all();
  Log().Warn("running gateway stopped answering; no longer reporting it as running",
             {{"endpoint", endpoint}, {"pid", pid}});
}

void Record::MarkLivenessRecovered(const std::shared_ptr<const SupervisedChild>& cmd, const std::string& endpoint) {
  const std::lock_guard lock(mu);
  if (!IsCurrentChildLocked(cmd)) return;
  const auto* silent = std::get_if<StatusUnresponsive>(&status);
  if (silent == nullptr) return;
  const int pid = silent->pid;
  const std::string silence = Seconds(clock::System().Now() - silent->since);
  RecordEventLocked("liveness_recovered",
                    fmt::format("gateway {} answered again after {} of silence; no restart needed", endpoint, silence));
  // The boot epoch stays: a recovery is not a new serving generation.
  SetStatusLocked(StatusRunning{.pid = pid});
  cond.notify_all();
  Log().Info("gateway answered again; back to running", {{"endpoint", endpoint}, {"pid", pid}});
}

void Record::KillUnresponsive(const std::shared_ptr<const SupervisedChild>& cmd, const std::string& endpoint,
                              const ctx::Context& exited, int misses) {
  if (exited.Done()) return;
  std::shared_ptr<sysproc::ProcessTree> tree;
  int pid = 0;
  std::string silence;
  {
    const std::lock_guard lock(mu);
    if (!IsCurrentChildLocked(cmd) || !cmd->process.valid()) return;
    pid = cmd->pid();
    if (const auto* silent = std::get_if<StatusUnresponsive>(&status)) {
      silence = Seconds(clock::System().Now() - silent->since);
    } else {
      silence = Seconds(misses * tunables.liveness_probe_interval);
    }
    RecordEventLocked("liveness_kill",
                      fmt::format("gateway {} answered no probe for {} ({} consecutive); restarting the unresponsive "
                                  "daemon",
                                  endpoint, silence, misses));
    log.Write(fmt::format(
        "\n--- liveness probe: gateway {} stopped answering while pid {} was still alive ({} consecutive misses "
        "over {}). Restarting it so the app recovers without a manual relaunch. ---\n",
        endpoint, pid, misses, silence));
    tree = child_tree;
  }
  Log().Warn("liveness probe: running gateway stopped answering; restarting it",
             {{"endpoint", endpoint}, {"pid", pid}, {"consecutiveFailures", misses}, {"silentFor", silence}});
  // A polite stop first; the tree goes regardless unless the child left.
  (void)cmd->process.Signal(SIGTERM);
  if (exited.WaitFor(tunables.gateway_graceful_stop_timeout)) return;
  if (tree) {
    (void)tree->Kill();
  } else {
    (void)cmd->process.Signal(SIGKILL);
  }
}

}  // namespace zolt::sidecar
