#pragma once
// Helpers of the relay's tests: the engine supervisor running the engine
// stand-in in a temporary home, a supervisor port over it (or a fixed one for
// a stranger), registered as the process's supervisor adapters while a test
// runs, and the stand-in's request log.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/gatewayauth/gatewayauth.h"
#include "backend/adapters/sidecar/sidecar_testing.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/modules/sidecar/service/port.h"
#include "backend/primitives/ascii/ascii.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar::relay::testing {

using namespace std::chrono_literals;

// The port of the relay: the operations the relays use, answered by a real
// supervisor or, for a stranger on the engine's port, by fixed values.
class TestPort final : public service::Supervisor {
 public:
  explicit TestPort(sidecar::Supervisor* real) : real_(real) {}
  TestPort(service::Status fixed_status, std::string fixed_endpoint)
      : fixed_status_(std::move(fixed_status)), fixed_endpoint_(std::move(fixed_endpoint)) {}

  std::filesystem::path AgentDir() const override { return real_ ? real_->AgentHome() : std::filesystem::path(); }
  Result<std::string> BinaryVersion(const ctx::Context&) override { return std::string(); }
  std::uint64_t BootEpoch() const override { return real_ ? real_->BootEpoch() : 1; }
  void ClearSafeBoot() override {}
  std::optional<service::Collision> Collision() const override { return std::nullopt; }
  service::Endpoint Endpoint() const override {
    if (!real_) return StrangerEndpoint();
    return RealEndpoint(*real_, /*token_when_not_serving=*/false);
  }
  std::vector<service::Event> Events() const override { return {}; }
  std::vector<std::string> GovernedRestartPending() const override { return {}; }
  service::Info Info() const override { return {}; }
  std::vector<service::Instance> Instances() const override { return {}; }
  service::Readiness ProbeReadiness() const override { return {}; }
  std::string RawEndpoint() const override { return real_ ? real_->EndpointURL() : fixed_endpoint_; }
  void ResolveCollision() override {}
  Result<void> Restart() override { return real_ ? real_->Restart() : Ok(); }
  bool SafeBootActive() const override { return false; }
  bool Serving() const override { return Status().Serving(); }
  service::Status Status() const override {
    if (!real_) return fixed_status_;
    const SidecarStatus status = real_->Status();
    service::Status flat;
    if (const auto* running = std::get_if<StatusRunning>(&status)) {
      flat.kind = service::kKindRunning;
      flat.pid = running->pid;
    } else if (std::holds_alternative<StatusRunningAdopted>(status)) {
      flat.kind = service::kKindRunningAdopted;
    } else {
      flat.kind = service::kKindStarting;  // Any kind that does not serve.
      flat.reason = StatusEventLabel(status);
    }
    return flat;
  }
  bool WaitRunning(std::chrono::nanoseconds timeout) const override {
    return real_ ? real_->WaitForRunning(timeout) : fixed_status_.Serving();
  }

  // What the fixed port's engine is told: its address and a token it must
  // never receive.
  service::Endpoint StrangerEndpoint() const {
    return {.http_base = fixed_endpoint_, .ws_url = "", .token = "stranger-gets-nothing", .cache_scope = ""};
  }

  // The endpoint of a real supervisor as the module's adapter builds it; the
  // token only while the engine serves unless `token_when_not_serving`.
  static service::Endpoint RealEndpoint(const sidecar::Supervisor& supervisor, bool token_when_not_serving) {
    const gatewayauth::Target target = gatewayauth::Endpoint(supervisor, 1s);
    const bool serving = DaemonIsRunning(supervisor.Status());
    return {.http_base = target.base_url,
            .ws_url = service::HTTPToWS(target.base_url) + "/ws",
            .token = token_when_not_serving || serving ? target.token : std::nullopt,
            .cache_scope = GatewayCacheScope(target.base_url, supervisor.BootEpoch())};
  }

 private:
  sidecar::Supervisor* real_ = nullptr;
  service::Status fixed_status_{};
  std::string fixed_endpoint_{};
};

// Registers adapters whose ports are TestPorts over the supervisor they are
// given, or the fixed `stranger` port for every supervisor when one is set;
// the previous registration is back afterwards.
class ScopedTestAdapters {
 public:
  explicit ScopedTestAdapters(std::shared_ptr<TestPort> stranger = nullptr)
      : saved_(service::RegisteredSupervisorAdapters()) {
    service::RegisterSupervisorAdapters({
        .port = [stranger](sidecar::Supervisor* supervisor) -> std::shared_ptr<service::Supervisor> {
          if (stranger) return stranger;
          return supervisor ? std::make_shared<TestPort>(supervisor) : nullptr;
        },
        .status = nullptr,
        .endpoint = [stranger](const sidecar::Supervisor* supervisor) -> service::Endpoint {
          if (stranger) return stranger->StrangerEndpoint();
          if (supervisor == nullptr) return {};
          return TestPort::RealEndpoint(*supervisor, /*token_when_not_serving=*/true);
        },
    });
  }
  ~ScopedTestAdapters() { service::RegisterSupervisorAdapters(saved_); }
  ScopedTestAdapters(const ScopedTestAdapters&) = delete;
  ScopedTestAdapters& operator=(const ScopedTestAdapters&) = delete;

 private:
  service::SupervisorAdapters saved_;
};

// The engine stand-in run by a real supervisor in a home of its own, on a
// port of its own.
class StandinEngine {
 public:
  StandinEngine() {
    env_.Set("ZOLT_CLI_BIN", std::string(ZOLT_ENGINE_STANDIN));
    env_.Set("ZOLT_STANDIN_TEST", "1");
    env_.Set("ZOLT_SAFE_BOOT", std::nullopt);
    env_.Set("ZOLT_HUB_HEARTBEAT", std::nullopt);
    env_.Set("ZOLT_TEST_DEFAULT_GATEWAY_PORT", std::to_string(sidecar::testing::ClosedPort()));
    supervisor_ = sidecar::Supervisor::New(home_.agent_home());
  }
  ~StandinEngine() { supervisor_->Close(); }

  // Starts the engine and waits until it serves.
  void Start() {
    ASSERT_TRUE(supervisor_->Start().has_value());
    ASSERT_TRUE(supervisor_->WaitForRunning(60s)) << StatusEventLabel(supervisor_->Status());
  }

  sidecar::Supervisor& supervisor() { return *supervisor_; }
  const testsupport::TempHome& home() const { return home_; }
  std::string BaseURL() const { return supervisor_->EndpointURL(); }
  std::string Token() const { return gatewayauth::ReadToken(home_.agent_home()).value_or(""); }

  // The pid of the engine that serves now, as the stand-in recorded its start.
  pid_t EnginePid() const {
    const auto launches = sidecar::testing::ReadLaunches(home_.agent_home() / "standin-engine" / "runs");
    return launches.empty() ? 0 : launches.back().pid;
  }

  // Every request the serving engine recorded, oldest first.
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(home_.agent_home() / "standin-engine" / "runs" / std::to_string(EnginePid()) /
                     "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  // Sends `method` `path` with the engine's token and `body`; the status.
  int Call(std::string_view method, std::string_view path, const std::string& body) const {
    auto request = gatewayauth::NewRequest(ctx::Context::Background(), BaseURL(), Token(), method, path, body);
    EXPECT_TRUE(request.has_value());
    if (!request) return 0;
    auto response = gatewayauth::Send(gatewayauth::NoProxyClient(10s), std::move(*request), 1 << 20);
    EXPECT_TRUE(response.has_value()) << response.error().Text();
    return response ? response->status_code : 0;
  }

  // Changes live behaviour keys of the engine (a JSON object).
  void Behave(const nlohmann::json& keys) const {
    EXPECT_EQ(Call("PUT", "/api/standin/behaviour", keys.dump()), 200) << keys.dump();
  }

 private:
  sidecar::testing::ScopedEnv env_;
  testsupport::TempHome home_;
  std::unique_ptr<sidecar::Supervisor> supervisor_;
};

// The targets of `requests`, in order.
inline std::vector<std::string> Targets(const std::vector<nlohmann::json>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.value("target", ""));
  return out;
}

// Whether a recorded request carries header `name` (any case).
inline bool HasHeader(const nlohmann::json& request, std::string_view name) {
  for (const auto& pair : request.value("headers", nlohmann::json::array())) {
    if (pair.size() == 2 && ascii::EqualFold(pair[0].get<std::string>(), name)) return true;
  }
  return false;
}

}  // namespace zolt::sidecar::relay::testing
