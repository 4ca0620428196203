#include "backend/modules/sidecar/relay/integration_relay.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "backend/adapters/gatewayauth/gatewayauth.h"
#include "backend/primitives/ascii/ascii.h"

namespace zolt::sidecar::relay {
namespace {

using namespace std::chrono_literals;

constexpr auto kRunningWait = 8s;
constexpr auto kProofTimeout = 2s;
constexpr auto kRefusalHold = 2s;
constexpr std::int64_t kStartTimeToleranceMs = 2000;
constexpr std::size_t kProofReadBytes = 4096;

bool SameFailure(const service::Failure& a, const service::Failure& b) {
  return a.code == b.code && a.detail == b.detail && a.endpoint == b.endpoint && a.timeout == b.timeout &&
         a.diagnostic == b.diagnostic && a.listen_note == b.listen_note && a.log_tail == b.log_tail;
}

bool SameStatus(const service::Status& a, const service::Status& b) {
  return a.kind == b.kind && a.pid == b.pid && a.since == b.since && a.attempts == b.attempts &&
         a.reason == b.reason && a.cause == b.cause && a.exit_code == b.exit_code && a.self_heal == b.self_heal &&
         SameFailure(a.failure, b.failure);
}

// What a refusal is tied to: the supervisor's status with all its fields and
// its endpoint URL; none without a supervisor.
struct ProofState {
  service::Status status{};
  std::string endpoint_url{};

  bool operator==(const ProofState& other) const {
    return SameStatus(status, other.status) && endpoint_url == other.endpoint_url;
  }
};

// Equal lengths and equal bytes, every byte looked at whatever the first
// difference.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

struct ProofReply {
  int status = 0;
  std::string body{};
};

// One GET of `base` + `path` with "Accept: application/json" and nothing
// else, bounded only by the client's own limit; none when no answer was read.
std::optional<ProofReply> IntegrationProofGET(const netproxy::Client& client, std::string_view base,
                                              std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  auto request = netproxy::NewRequest(ctx::Context::Background(), "GET", std::string(base) + std::string(path));
  if (!request) return std::nullopt;
  request->header.Set("Accept", "application/json");
  auto response = client.Do(std::move(*request));
  if (!response) return std::nullopt;
  ProofReply reply{.status = response->status};
  reply.body.resize(kProofReadBytes);
  std::size_t have = 0;
  while (have < kProofReadBytes) {
    auto n = response->body->Read(std::span<char>(reply.body.data() + have, kProofReadBytes - have));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    have += *n;
  }
  reply.body.resize(have);
  if (have == kProofReadBytes) {
    // Whatever follows is dropped unread beyond one more block.
    char sink[kProofReadBytes];
    std::size_t dropped = 0;
    while (dropped < kProofReadBytes) {
      auto n = response->body->Read(std::span<char>(sink, kProofReadBytes - dropped));
      if (!n || *n == 0) break;
      dropped += *n;
    }
  }
  response->body->Close();
  return reply;
}

struct InstanceProof {
  std::int64_t pid = 0;
  std::int64_t uptime_ms = 0;
  std::int64_t started_ms = 0;  // Unix milliseconds.
};

// An integer member, 0 when absent; none when present but not an integer.
std::optional<std::int64_t> IntegerMember(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

std::optional<InstanceProof> ReadInstanceProof(const netproxy::Client& client, std::string_view base,
                                               const clock::Clock& clock) {
  const auto reply = IntegrationProofGET(client, base, "/healthz");
  if (!reply || reply->status != 200) return std::nullopt;
  const nlohmann::json body = nlohmann::json::parse(reply->body, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  const auto ok = body.find("ok");
  if (ok == body.end() || !ok->is_boolean() || !ok->get<bool>()) return std::nullopt;
  const auto pid = IntegerMember(body, "daemon_pid");
  const auto uptime = IntegerMember(body, "uptime_ms");
  const auto started_s = IntegerMember(body, "started_at");
  const auto started_ms = IntegerMember(body, "started_at_ms");
  if (!pid || !uptime || !started_s || !started_ms || *pid <= 0 || *uptime < 0) return std::nullopt;
  InstanceProof proof{.pid = *pid, .uptime_ms = *uptime};
  if (*started_ms > 0) {
    proof.started_ms = *started_ms;
  } else if (*started_s > 0) {
    proof.started_ms = *started_s * 1000;
  } else {
    proof.started_ms = clock::UnixMillis(clock.Now()) - *uptime;
  }
  return proof;
}

std::optional<std::string> ReadLocalToken(const netproxy::Client& client, std::string_view base) {
  const auto reply = IntegrationProofGET(client, base, "/api/local-token");
  if (!reply || reply->status != 200) return std::nullopt;
  const nlohmann::json body = nlohmann::json::parse(reply->body, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  const auto token = body.find("token");
  if (token == body.end() || !token->is_string()) return std::nullopt;
  std::string text = token->get<std::string>();
  if (ascii::TrimSpace(text).empty()) return std::nullopt;
  return text;
}

// Proves that the engine at the supervisor's endpoint is the supervised one.
// Thread-safety: Resolve runs one at a time (the relay serialises it); the
// refusal fields are guarded by mu_ all the same, as the supervisor's
// notifications are not.
class EndpointProver {
 public:
  EndpointProver(sidecar::Supervisor* supervisor, const clock::Clock& clock)
      : supervisor_(supervisor),
        port_(PortOf(supervisor)),
        client_(gatewayauth::LoopbackOnlyClient(kProofTimeout, {.keep_alive = false})),
        clock_(clock) {}

  service::Endpoint Resolve() {
    if (RefusalHeld()) return {};
    const bool running = port_ && port_->WaitRunning(kRunningWait);
    const std::optional<ProofState> state = State();
    if (running) {
      if (auto proven = Prove()) {
        ReleaseRefusal();
        return std::move(*proven);
      }
    }
    HoldRefusal(state);
    return {};
  }

  // Whether the supervisor reports an engine that serves.
  bool Serving() const { return port_ && port_->Status().Serving(); }

 private:
  static std::shared_ptr<service::Supervisor> PortOf(sidecar::Supervisor* supervisor) {
    const auto& adapters = service::RegisteredSupervisorAdapters();
    return supervisor != nullptr && adapters.port ? adapters.port(supervisor) : nullptr;
  }

  std::optional<ProofState> State() const {
    if (!port_) return std::nullopt;
    return ProofState{.status = port_->Status(), .endpoint_url = port_->RawEndpoint()};
  }

  std::optional<service::Endpoint> Prove() const {
    const auto& lookup = service::RegisteredSupervisorAdapters().endpoint;
    if (!lookup) return std::nullopt;
    return ProveThis(lookup(supervisor_));
  }

 public:
  // Whether the engine at `endpoint` is the supervised one and holds its token.
  std::optional<service::Endpoint> ProveThis(service::Endpoint endpoint) const {
    if (!port_) return std::nullopt;
    // An engine that runs without a token is never proven.
    if (!endpoint.token || ascii::TrimSpace(*endpoint.token).empty()) return std::nullopt;

    const auto first = ReadInstanceProof(client_, endpoint.http_base, clock_);
    if (!first) return std::nullopt;
    const service::Status status = port_->Status();
    // An adopted engine's PID is not the supervisor's to know.
    if (status.kind == service::kKindRunning && status.pid > 0 && first->pid != status.pid) return std::nullopt;
    const auto local_token = ReadLocalToken(client_, endpoint.http_base);
    if (!local_token || !ConstantTimeEqual(*local_token, *endpoint.token)) return std::nullopt;
    const auto second = ReadInstanceProof(client_, endpoint.http_base, clock_);
    if (!second || second->pid != first->pid || second->uptime_ms < first->uptime_ms) return std::nullopt;
    const std::int64_t drift = second->started_ms - first->started_ms;
    if (drift > kStartTimeToleranceMs || drift < -kStartTimeToleranceMs) return std::nullopt;
    return endpoint;
  }

 private:
  bool RefusalHeld() {
    std::optional<clock::SteadyTime> until;
    std::optional<ProofState> refused;
    {
      const std::lock_guard lock(mu_);
      until = refused_until_;
      refused = refused_state_;
    }
    if (!until || clock_.Steady() >= *until) return false;
    if (State() == refused) return true;
    ReleaseRefusal();
    return false;
  }

  void HoldRefusal(std::optional<ProofState> state) {
    const std::lock_guard lock(mu_);
    refused_until_ = clock_.Steady() + kRefusalHold;
    refused_state_ = std::move(state);
  }

  void ReleaseRefusal() {
    const std::lock_guard lock(mu_);
    refused_until_.reset();
    refused_state_.reset();
  }

  sidecar::Supervisor* supervisor_;
  std::shared_ptr<service::Supervisor> port_;
  netproxy::Client client_;
  const clock::Clock& clock_;

  std::mutex mu_;
  std::optional<clock::SteadyTime> refused_until_;  // Guarded by mu_; none when no refusal is held.
  std::optional<ProofState> refused_state_;         // Guarded by mu_.
};

std::unique_ptr<GatewayHTTPRelay> NewIntegrationRelayOn(sidecar::Supervisor* supervisor, const clock::Clock& clock) {
  // Shared by the relay's resolver and readiness test.
  auto prover = std::make_shared<EndpointProver>(supervisor, clock);
  return NewGatewayHTTPRelayWithEndpointAndReadiness([prover] { return prover->Resolve(); },
                                                     [prover] { return prover->Serving(); },
                                                     {.max_request_bytes = 16 << 20,
                                                      .max_response_bytes = 64 << 20,
                                                      .request_timeout = 300s,
                                                      .endpoint_ttl = 2s,
                                                      .clock = &clock});
}

}  // namespace

std::unique_ptr<GatewayHTTPRelay> NewIntegrationRelay(sidecar::Supervisor* supervisor) {
  return NewIntegrationRelayOn(supervisor, clock::System());
}

std::unique_ptr<GatewayHTTPRelay> NewIntegrationRelayForTest(sidecar::Supervisor* supervisor,
                                                             const clock::Clock& clock) {
  return NewIntegrationRelayOn(supervisor, clock);
}

bool ProveEndpoint(sidecar::Supervisor* supervisor, const service::Endpoint& endpoint) {
  return EndpointProver(supervisor, clock::System()).ProveThis(endpoint).has_value();
}

VerifiedBase VerifiedEndpoint(sidecar::Supervisor* supervisor) {
  EndpointProver prover(supervisor, clock::System());
  service::Endpoint endpoint = prover.Resolve();
  if (!endpoint.token || ascii::TrimSpace(*endpoint.token).empty()) return {};
  return {.base_url = std::move(endpoint.http_base), .token = std::move(*endpoint.token), .ok = true};
}

}  // namespace zolt::sidecar::relay
