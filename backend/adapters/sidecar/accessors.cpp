// Read-only accessors, blocking waits, the three notifiers and the endpoint
// moves of the supervisor.

#include <fmt/format.h>

#include "backend/adapters/sidecar/endpoint_url.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/adapters/sidecar/supervisor.h"

#include <algorithm>
#include "backend/primitives/safego/safego.h"

namespace zolt::sidecar {
namespace {

using Steady = std::chrono::steady_clock;

// now + timeout, saturating instead of overflowing.
Steady::time_point DeadlineAfter(std::chrono::nanoseconds timeout) {
  const Steady::time_point now = Steady::now();
  if (timeout > Steady::time_point::max() - now) return Steady::time_point::max();
  return now + timeout;
}

// Waits on `cond` until `decided` gives an answer or the deadline passes (then
// `on_timeout`). The answer is tested before the deadline, so a wait that
// wakes exactly at its deadline still sees a decision made meanwhile.
template <typename Decide>
bool WaitDecided(const Record& r, std::chrono::nanoseconds timeout, Decide decided, bool on_timeout) {
  const Steady::time_point deadline = DeadlineAfter(timeout);
  std::unique_lock lock(r.mu);
  while (true) {
    if (const std::optional<bool> answer = decided(r.status)) return *answer;
    if (Steady::now() >= deadline) return on_timeout;
    r.cond.wait_until(lock, deadline);
  }
}

}  // namespace

SidecarStatus Supervisor::Status() const {
  const std::lock_guard lock(record_->mu);
  return record_->status;
}

std::string Supervisor::EndpointURL() const {
  const std::lock_guard lock(record_->mu);
  return record_->endpoint_url;
}

bool Supervisor::PortRedirected() const {
  const std::lock_guard lock(record_->mu);
  return record_->port_redirected;
}

std::uint64_t Supervisor::BootEpoch() const {
  const std::lock_guard lock(record_->mu);
  return record_->boot_epoch;
}

bool Supervisor::HeartbeatDegraded() const {
  const std::lock_guard lock(record_->mu);
  return record_->degraded_heartbeat_off;
}

const std::filesystem::path& Supervisor::AgentHome() const { return record_->agent_home; }

void Supervisor::WaitForInitialDecision(std::chrono::nanoseconds timeout) const {
  WaitDecided(
      *record_, timeout,
      [](const SidecarStatus& s) -> std::optional<bool> {
        if (std::holds_alternative<StatusIdle>(s)) return std::nullopt;
        return true;
      },
      false);
}

bool Supervisor::WaitForRunning(std::chrono::nanoseconds timeout) const {
  return WaitDecided(
      *record_, timeout,
      [](const SidecarStatus& s) -> std::optional<bool> {
        if (std::holds_alternative<StatusRunning>(s) || std::holds_alternative<StatusRunningAdopted>(s)) return true;
        if (std::holds_alternative<StatusBinaryMissing>(s) || std::holds_alternative<StatusGaveUp>(s) ||
            std::holds_alternative<StatusIncompatible>(s)) {
          return false;
        }
        return std::nullopt;
      },
      false);
}

bool WaitForRunningUntil(const std::weak_ptr<Supervisor>& supervisor, const ctx::Context& until,
                         std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!until.Done()) {
    const auto slice = std::min<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now(),
                                                          std::chrono::milliseconds(250));
    const std::shared_ptr<Supervisor> live = supervisor.lock();
    if (live == nullptr || slice <= std::chrono::nanoseconds::zero()) return false;
    const auto asked = std::chrono::steady_clock::now();
    if (live->WaitForRunning(slice)) return true;
    // An answer before the slice is up is final: missing, gave up, incompatible or closed.
    if (std::chrono::steady_clock::now() - asked < slice) return false;
  }
  return false;
}

void Supervisor::SetEndpointChangedNotifier(std::function<void(const std::string& url)> fn) {
  record_->notices.SetEndpointNotifier(std::move(fn));
}

void Supervisor::SetRestartedNotifier(std::function<void()> fn) { record_->notices.SetRestartedNotifier(std::move(fn)); }

void Supervisor::SetStatusChangedNotifier(std::function<void(const SidecarStatus& status)> fn) {
  if (!record_->notices.SetStatusNotifier(std::move(fn))) return;
  safego::Go("sidecar-status-notify", [record = record_] { record->notices.Deliver(); });
}

std::string Record::CurrentProbeEndpointURL() const {
  const std::lock_guard lock(mu);
  return probe_endpoint_url.empty() ? AdoptProbeURL() : probe_endpoint_url;
}

std::string Record::RedirectGatewayToPortLocked(int port) {
  std::string url = fmt::format("http://127.0.0.1:{}", port);
  probe_endpoint_url = url;
  port_redirected = true;
  if (endpoint_url != url) {
    endpoint_url = url;
    NotifyEndpointGenerationLocked();
  }
  cond.notify_all();
  return url;
}

void Record::ResetGatewayRedirectLocked() {
  const std::string url = AdoptProbeURL();
  probe_endpoint_url = url;
  port_redirected = false;
  if (endpoint_url != url) {
    endpoint_url = url;
    NotifyEndpointGenerationLocked();
  }
  cond.notify_all();
}

bool Record::MarkAdoptedLocked(const std::string& url) {
  const bool was_adopted = std::holds_alternative<StatusRunningAdopted>(status);
  SetStatusLocked(StatusRunningAdopted{});
  attempts = 0;
  safe_boot_round = false;
  if (endpoint_url != url) {
    endpoint_url = url;
    NotifyEndpointGenerationLocked();
  }
  if (!was_adopted) {
    ++boot_epoch;
    NotifyEndpointGenerationLocked();
  }
  cond.notify_all();
  return !was_adopted;
}

void Record::NotifyEndpointGenerationLocked() {
  // The health probes keep no connections yet; once they do, their idle
  // connections are dropped here so the next probe dials the new endpoint.
  notices.NotifyEndpoint(endpoint_url);
}

std::string GatewayCacheScope(std::string_view base_url, std::uint64_t boot_epoch) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return fmt::format("sidecar:{}#{}", base_url, boot_epoch);
}

}  // namespace zolt::sidecar
