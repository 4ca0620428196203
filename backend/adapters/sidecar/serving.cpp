// On-demand readiness, the newest probe diagnostic, and the serving watch
// that runs work once for every engine generation that starts serving.

#include "backend/adapters/sidecar/endpoint_url.h"
#include "backend/adapters/sidecar/health_probe.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/contract/errors/panic.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::sidecar {

ReadinessResult Supervisor::ProbeReadiness() const {
  std::string endpoint = EndpointURL();
  if (endpoint.empty()) endpoint = std::string(kDefaultEndpointURL);
  const HealthProbe probe = RunHealthProbe(endpoint, ProbeBudget{}.http, ProbeBudget{}.http);
  return ReadinessResult{.ok = probe.ok,
                         .endpoint = endpoint,
                         .diagnostic = probe.ok ? std::string() : probe.Diagnostic(),
                         .crate_name = probe.crate_name,
                         .status_code = probe.http_status};
}

std::string Supervisor::LastProbeDiagnostic() const {
  const std::lock_guard lock(record_->mu);
  return record_->last_probe_diagnostic;
}

bool DaemonIsRunning(const SidecarStatus& status) {
  return std::holds_alternative<StatusRunning>(status) || std::holds_alternative<StatusRunningAdopted>(status);
}

bool Supervisor::OnEachServing(std::string task_name, std::function<void()> callback) {
  if (!callback) return false;
  safego::Go(std::move(task_name), [record = record_, callback = std::move(callback)] {
    std::optional<std::uint64_t> seen;
    while (true) {
      {
        std::unique_lock lock(record->mu);
        record->cond.wait(lock, [&] {
          return record->retired ||
                 (DaemonIsRunning(record->status) && (!seen || record->boot_epoch != *seen));
        });
        // The supervisor handle is gone: no generation will serve again.
        if (record->retired) return;
        seen = record->boot_epoch;
      }
      try {
        callback();
      } catch (...) {
        const CaughtPanic caught = CatchCurrent();
        safego::ReportPanic(caught.value, caught.stack);
      }
    }
  });
  return true;
}

}  // namespace zolt::sidecar
