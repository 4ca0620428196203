#include "backend/modules/sidecar/configwriter/config_writer.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/cfgyaml/config_store.h"
#include "backend/adapters/gatewayauth/gatewayauth.h"
#include "backend/contract/integration/config_read.h"
#include "backend/modules/sidecar/relay/integration_relay.h"
#include "backend/modules/sidecar/relay/relay_errors.h"
#include "backend/modules/sidecar/service/port.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/quote/quote.h"

namespace zolt::sidecar::configwriter {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Steady = std::chrono::steady_clock;

constexpr auto kRequestTimeout = 5s;
constexpr auto kProofHold = 2s;
constexpr std::int64_t kAnswerLimit = 1 << 20;
constexpr std::string_view kAnswerLabel = "gateway config response";

using EndpointFunc = std::function<service::Endpoint()>;

// The last proof of one address, kept 2 s so that a series of writes does not
// prove the engine before each of them.
class ProofCache {
 public:
  explicit ProofCache(sidecar::Supervisor* supervisor) : supervisor_(supervisor) {}

  bool Proven(const service::Endpoint& endpoint) {
    const std::lock_guard lock(mu_);  // Also makes callers wait for a proof under way.
    const Steady::time_point now = Steady::now();
    if (last_ && now < last_->at + kProofHold && last_->base == endpoint.http_base && last_->token == endpoint.token) {
      return last_->ok;
    }
    const bool ok = relay::ProveEndpoint(supervisor_, endpoint);
    last_ = Last{.base = endpoint.http_base, .token = endpoint.token, .ok = ok, .at = now};
    return ok;
  }

 private:
  struct Last {
    std::string base;
    std::optional<std::string> token;
    bool ok = false;
    Steady::time_point at;
  };
  sidecar::Supervisor* const supervisor_;
  std::mutex mu_;
  std::optional<Last> last_;  // Guarded by mu_.
};

// What a writer and the writers pinned from it share.
struct Shared {
  explicit Shared(sidecar::Supervisor* supervisor) : proofs(supervisor) {}
  const netproxy::Client client = gatewayauth::LoopbackOnlyClient(kRequestTimeout);
  ProofCache proofs;
};

class gatewayConfigHTTPWriter final : public service::ConfigTransactionalWriter,
                                      public service::ConfigWriterResolver {
 public:
  gatewayConfigHTTPWriter(std::shared_ptr<Shared> shared, EndpointFunc endpoint, std::filesystem::path agent_dir)
      : shared_(std::move(shared)), endpoint_(std::move(endpoint)), agent_dir_(std::move(agent_dir)) {}

  Result<std::optional<std::string>> GetConfig(const ctx::Context& context, std::string_view key) override {
    gatewayauth::Response response = TRY(Exchange(context, "GET", std::nullopt));
    const std::string_view body = TRY(response.UsableBody(kAnswerLabel));
    if (response.status_code < 200 || response.status_code > 299) {
      if (auto denial = integration::GatewayDenialFromBody(response.status_code, body)) return Fail(*denial);
      return Fail(response.Fail("gateway config read failed: HTTP {}", response.status_code));
    }
    const std::vector<integration::ConfigEntry> entries = TRY(integration::ParseConfigEntries(body));
    for (const auto& entry : entries) {
      if (entry.key != key) continue;
      if (entry.redacted) {
        return Fail(errors::New(fmt::format("gateway config value {} is redacted", quote::Quote(key))));
      }
      return entry.value;
    }
    return std::optional<std::string>();
  }

  Result<void> PutConfig(const ctx::Context& context, std::string_view key, std::string_view value) override {
    return Write(context, key, json(std::string(value)));
  }

  Result<void> UnsetConfig(const ctx::Context& context, std::string_view key) override {
    return Write(context, key, json(nullptr));
  }

  Result<void> MutateConfigStore(const Edit& edit) override {
    if (ascii::TrimSpace(agent_dir_.string()).empty()) {
      return Fail(errors::New("gateway config transaction is not bound to an agent directory"));
    }
    return cfgyaml::MutateConfigStore(agent_dir_, edit);
  }

  Result<std::shared_ptr<service::ConfigWriter>> ResolveConfigWriter(const ctx::Context& context) override {
    if (auto err = context.Err()) return Fail(*err);
    service::Endpoint pinned = endpoint_();
    if (auto err = context.Err()) return Fail(*err);
    if (ascii::TrimSpace(pinned.http_base).empty()) return Fail(NotConfigured());
    return std::shared_ptr<service::ConfigWriter>(std::make_shared<gatewayConfigHTTPWriter>(
        shared_, [pinned = std::move(pinned)] { return pinned; }, agent_dir_));
  }

 private:
  static Error NotConfigured() { return errors::New("gateway endpoint is not configured"); }

  // One request to the endpoint of the moment, once it is proven.
  Result<gatewayauth::Response> Exchange(const ctx::Context& context, std::string_view method,
                                         std::optional<std::string> body) {
    const service::Endpoint endpoint = endpoint_();
    if (ascii::TrimSpace(endpoint.http_base).empty()) return Fail(NotConfigured());
    if (!shared_->proofs.Proven(endpoint)) return Fail(relay::ErrEndpointNotReady);
    netproxy::Request request = TRY(gatewayauth::NewRequest(context, endpoint.http_base, endpoint.token.value_or(""),
                                                            method, "/api/config", std::move(body)));
    return gatewayauth::Send(shared_->client, std::move(request), kAnswerLimit);
  }

  Result<void> Write(const ctx::Context& context, std::string_view key, json value) {
    const json request = {{"key", std::string(key)}, {"value", std::move(value)}};
    gatewayauth::Response response = TRY(Exchange(context, "PUT", request.dump()));
    const std::string_view body = TRY(response.UsableBody(kAnswerLabel));
    // Read leniently: an answer that does not parse has neither member.
    const json answer = json::parse(body, nullptr, false);
    std::optional<bool> ok;
    std::string error;
    if (answer.is_object()) {
      if (const auto it = answer.find("ok"); it != answer.end() && it->is_boolean()) ok = it->get<bool>();
      if (const auto it = answer.find("error"); it != answer.end() && it->is_string()) error = it->get<std::string>();
    }
    const bool success = response.status_code >= 200 && response.status_code <= 299 && ok.value_or(true);
    if (success) return Ok();
    if (!error.empty()) return Fail(response.Fail("gateway config write failed: {}", error));
    return Fail(response.Fail("gateway config write failed: HTTP {}", response.status_code));
  }

  const std::shared_ptr<Shared> shared_;
  const EndpointFunc endpoint_;
  const std::filesystem::path agent_dir_;
};

}  // namespace

std::shared_ptr<service::ConfigTransactionalWriter> NewGatewayConfigTransactionalWriter(
    sidecar::Supervisor* supervisor, std::filesystem::path agent_home) {
  auto shared = std::make_shared<Shared>(supervisor);
  auto endpoint = [supervisor]() -> service::Endpoint {
    const auto& lookup = service::RegisteredSupervisorAdapters().endpoint;
    if (supervisor == nullptr || !lookup) return {};
    return lookup(supervisor);
  };
  return std::make_shared<gatewayConfigHTTPWriter>(std::move(shared), std::move(endpoint), std::move(agent_home));
}

}  // namespace zolt::sidecar::configwriter
