#include "backend/modules/sidecar/supervisorport/supervisorport.h"

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/adapters/gatewayauth/gatewayauth.h"
#include "backend/adapters/redact/redact.h"
#include "backend/adapters/sidecar/endpoint_file.h"
#include "backend/adapters/sidecar/engine_log.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/modules/sidecar/service/port.h"

namespace zolt::sidecar::supervisorport {
namespace {

using redact::RedactSecrets;

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

std::string WithoutTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

service::Status Flat(std::string_view kind) { return service::Status{.kind = std::string(kind)}; }

// The supervisor's status flattened; every text redacted.
service::Status StatusFrom(const SidecarStatus& status) {
  return std::visit(
      Overloaded{
          [](const StatusIdle&) { return Flat(service::kKindIdle); },
          [](const StatusStarting& s) {
            service::Status out = Flat(service::kKindStarting);
            out.pid = s.pid;
            return out;
          },
          [](const StatusRunning& s) {
            service::Status out = Flat(service::kKindRunning);
            out.pid = s.pid;
            return out;
          },
          [](const StatusRunningAdopted&) { return Flat(service::kKindRunningAdopted); },
          [](const StatusBootShell& s) {
            service::Status out = Flat(service::kKindBootShell);
            out.pid = s.pid;
            out.since = s.since;
            return out;
          },
          [](const StatusUnresponsive& s) {
            service::Status out = Flat(service::kKindUnresponsive);
            out.pid = s.pid;
            out.since = s.since;
            return out;
          },
          [](const StatusBackoff& s) {
            service::Status out = Flat(service::kKindBackoff);
            out.attempts = s.attempts;
            out.reason = RedactSecrets(s.reason);
            out.cause = RedactSecrets(s.cause);
            // Only an exit of the engine itself gives its code meaning.
            if (s.cause == kCauseExited && s.exit_code) out.exit_code = *s.exit_code;
            out.self_heal = s.self_heal;
            return out;
          },
          [](const StatusGaveUp& s) {
            service::Status out = Flat(service::kKindGaveUp);
            out.reason = RedactSecrets(s.reason);
            out.failure = service::Failure{.code = RedactSecrets(s.code),
                                           .detail = RedactSecrets(s.detail),
                                           .endpoint = RedactSecrets(s.endpoint),
                                           .timeout = RedactSecrets(s.timeout),
                                           .diagnostic = RedactSecrets(s.diagnostic),
                                           .listen_note = RedactSecrets(s.listen_note),
                                           .log_tail = RedactSecrets(s.log_tail)};
            return out;
          },
          [](const StatusIncompatible& s) {
            service::Status out = Flat(service::kKindIncompatible);
            out.reason = RedactSecrets(s.reason);
            return out;
          },
          [](const StatusBinaryMissing&) { return Flat(service::kKindBinaryMissing); },
      },
      status);
}

// The endpoint with its token in whatever state the gateway client reads it.
service::Endpoint EndpointFrom(const Supervisor& supervisor) {
  gatewayauth::Target target = gatewayauth::Endpoint(supervisor);
  service::Endpoint endpoint;
  endpoint.ws_url = service::HTTPToWS(target.base_url) + "/ws";
  endpoint.cache_scope = GatewayCacheScope(target.base_url, supervisor.BootEpoch());
  endpoint.http_base = std::move(target.base_url);
  endpoint.token = std::move(target.token);
  return endpoint;
}

// Holds the supervisor without owning it: the composition root keeps the
// supervisor for the program's life, longer than any port made from it.
class Adapter final : public service::Supervisor {
 public:
  explicit Adapter(sidecar::Supervisor& supervisor) : s_(supervisor) {}

  std::filesystem::path AgentDir() const override { return s_.AgentHome(); }

  Result<std::string> BinaryVersion(const ctx::Context& context) override { return s_.BinaryVersion(context); }

  std::uint64_t BootEpoch() const override { return s_.BootEpoch(); }

  void ClearSafeBoot() override { s_.ClearSafeBoot(); }

  std::optional<service::Collision> Collision() const override {
    const std::optional<DataDirCollision> found = s_.DetectDataDirCollision();
    if (!found) return std::nullopt;
    return service::Collision{.pid = found->pid, .exe_path = found->exe_path};
  }

  service::Endpoint Endpoint() const override {
    service::Endpoint endpoint = EndpointFrom(s_);
    if (!Serving()) endpoint.token.reset();
    return endpoint;
  }

  std::vector<service::Event> Events() const override {
    std::vector<service::Event> events;
    for (const SidecarEvent& e : s_.Events()) {
      events.push_back({.at = e.at, .kind = e.kind, .detail = redact::RedactFreeText(e.detail)});
    }
    return events;
  }

  std::vector<std::string> GovernedRestartPending() const override { return s_.GovernedRestartPending(); }

  service::EgressGateway EgressStatus() const override {
    const sidecar::EgressGatewayStatus status = s_.EgressGatewayStatus();
    return {.policy_active = status.policy_active, .degraded = status.degraded};
  }

  Result<void> RestartEgressGateway() override { return s_.RestartEgressGateway(); }

  sidecar::egress::EgressDiagReport RecentEgressDecisions() const override {
    return sidecar::egress::ReadEgressPolicyDiag(s_.AgentHome());
  }

  service::Info Info() const override {
    service::Info info{.endpoint = gatewayauth::BaseURL(s_),
                       .port_redirected = s_.PortRedirected(),
                       .auth_off = !GatewayAuthExpectsToken(s_.AgentHome()),
                       .heartbeat_degraded = s_.HeartbeatDegraded(),
                       .safe_boot = s_.SafeBootActive(),
                       .last_probe_diagnostic = RedactSecrets(s_.LastProbeDiagnostic()),
                       .last_self_heal = std::nullopt};
    if (std::optional<StartupSelfHeal> heal = s_.LastStartupSelfHeal()) {
      info.last_self_heal =
          service::SelfHeal{.at_ms = heal->at_ms, .kind = heal->kind, .file = heal->file, .original = heal->original};
    }
    return info;
  }

  std::vector<service::Instance> Instances() const override {
    std::vector<service::Instance> instances;
    for (const GatewayInstance& g : s_.GatewayInstances()) {
      instances.push_back({.agent_dir = g.agent_home.string(),
                           .endpoint = WithoutTrailingSlashes(g.endpoint),
                           .pid = static_cast<int>(g.pid),
                           .started_at = g.started_at,
                           .version = g.version,
                           .owned_by_this_app = g.owned_by_this_app});
    }
    return instances;
  }

  service::Readiness ProbeReadiness() const override {
    const ReadinessResult probe = s_.ProbeReadiness();
    return {.ok = probe.ok,
            .endpoint = WithoutTrailingSlashes(probe.endpoint),
            .diagnostic = RedactSecrets(probe.diagnostic),
            .crate_name = probe.crate_name,
            .status_code = probe.status_code};
  }

  std::string RawEndpoint() const override { return s_.EndpointURL(); }

  void ResolveCollision() override { s_.ResolveDataDirCollision(); }

  Result<void> Restart() override { return s_.Restart(); }

  bool SafeBootActive() const override { return s_.SafeBootActive(); }

  bool Serving() const override { return Status().Serving(); }

  service::Status Status() const override { return StatusFrom(s_.Status()); }

  bool WaitRunning(std::chrono::nanoseconds timeout) const override { return s_.WaitForRunning(timeout); }

 private:
  sidecar::Supervisor& s_;
};

}  // namespace

void InstallSupervisorAdapters() {
  service::RegisterSupervisorAdapters({
      .port = [](Supervisor* supervisor) -> std::shared_ptr<service::Supervisor> {
        if (supervisor == nullptr) return nullptr;
        return std::make_shared<Adapter>(*supervisor);
      },
      .status = [](const SidecarStatus* status) { return status ? StatusFrom(*status) : service::Status{}; },
      .endpoint = [](const Supervisor* supervisor) {
        return supervisor ? EndpointFrom(*supervisor) : service::Endpoint{};
      },
  });
}

}  // namespace zolt::sidecar::supervisorport
