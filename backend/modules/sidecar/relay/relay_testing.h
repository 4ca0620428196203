#pragma once
// Helpers of the relay's tests: the engine supervisor running the engine
// stand-in in a temporary home, the supervisor adapters registered while a
// test runs (the program's own, or a fixed port for a stranger on the
// engine's port), and the stand-in's request log.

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
#include "backend/modules/sidecar/supervisorport/supervisorport.h"
#include "backend/primitives/ascii/ascii.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar::relay::testing {

using namespace std::chrono_literals;

// The port of a supervisor that believes its engine serves where in truth a
// stranger listens: fixed status and endpoint, and a token the stranger must
// never receive. Only what the relays ask is answered.
class StrangerPort final : public service::Supervisor {
 public:
  StrangerPort(service::Status status, std::string endpoint)
      : status_(std::move(status)), endpoint_(std::move(endpoint)) {}

  service::Endpoint Endpoint() const override {
    return {.http_base = endpoint_, .ws_url = "", .token = "stranger-gets-nothing", .cache_scope = ""};
  }
  std::string RawEndpoint() const override { return endpoint_; }
  service::Status Status() const override { return status_; }
  bool Serving() const override { return status_.Serving(); }
  bool WaitRunning(std::chrono::nanoseconds) const override { return status_.Serving(); }

  std::filesystem::path AgentDir() const override { return {}; }
  Result<std::string> BinaryVersion(const ctx::Context&) override { return std::string(); }
  std::uint64_t BootEpoch() const override { return 1; }
  void ClearSafeBoot() override {}
  std::optional<service::Collision> Collision() const override { return std::nullopt; }
  std::vector<service::Event> Events() const override { return {}; }
  std::vector<std::string> GovernedRestartPending() const override { return {}; }
  service::EgressGateway EgressStatus() const override { return {}; }
  Result<void> RestartEgressGateway() override { return Ok(); }
  sidecar::egress::EgressDiagReport RecentEgressDecisions() const override { return {}; }
  service::Info Info() const override { return {}; }
  std::vector<service::Instance> Instances() const override { return {}; }
  service::Readiness ProbeReadiness() const override { return {}; }
  void ResolveCollision() override {}
  Result<void> Restart() override { return Ok(); }
  bool SafeBootActive() const override { return false; }

 private:
  service::Status status_;
  std::string endpoint_;
};

// Registers the supervisor adapters for one test: the program's own
// (supervisorport), or, given a stranger port, adapters that answer with it
// for every supervisor. The previous registration is back afterwards.
class ScopedAdapters {
 public:
  explicit ScopedAdapters(std::shared_ptr<StrangerPort> stranger = nullptr)
      : saved_(service::RegisteredSupervisorAdapters()) {
    if (!stranger) {
      supervisorport::InstallSupervisorAdapters();
      return;
    }
    service::RegisterSupervisorAdapters({
        .port = [stranger](sidecar::Supervisor*) -> std::shared_ptr<service::Supervisor> { return stranger; },
        .status = nullptr,
        .endpoint = [stranger](const sidecar::Supervisor*) { return stranger->Endpoint(); },
    });
  }
  ~ScopedAdapters() { service::RegisterSupervisorAdapters(saved_); }
  ScopedAdapters(const ScopedAdapters&) = delete;
  ScopedAdapters& operator=(const ScopedAdapters&) = delete;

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
