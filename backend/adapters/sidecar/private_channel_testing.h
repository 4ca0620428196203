#pragma once
// A test fixture for the private control exchanges: the real supervisor on
// its own agent home and moved default port, spawning the engine stand-in,
// with helpers to script the stand-in's answers and read what it received.

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/privatecontrol/client.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/adapters/sidecar/sidecar_testing.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/adapters/sidecar/supervisor_ops.h"
#include "backend/adapters/sidecar/tunables.h"
#include "backend/primitives/applog/capture_testing.h"
#include "backend/primitives/operationaccept/operationaccept.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar::testing {

// An operation admission a test can revoke.
class TestAdmission final : public operationaccept::Admission {
 public:
  static inline const Error kRevoked{"admission revoked"};
  ctx::Context Done() const override { return done_.context; }
  void Release() override { Revoke(); }
  operationaccept::CommitOutcome TryCommit(const operationaccept::CommitAction& action) override {
    const std::lock_guard lock(mu_);
    if (revoked_) return {false, Fail(kRevoked)};
    return {true, action()};
  }
  void Revoke() {
    const std::lock_guard lock(mu_);
    revoked_ = true;
    done_.cancel();
  }

 private:
  std::mutex mu_;
  bool revoked_ = false;
  ctx::Cancelable done_ = ctx::WithCancel(ctx::Context::Background());
};

class PrivateChannelTest : public applog::CapturedLogTest {
 protected:
  static constexpr std::string_view kToken = "standin-bearer-token";

  void SetUp() override {
    using namespace std::chrono_literals;
    CapturedLogTest::SetUp();
    env_.Set("ZOLT_CLI_BIN", std::string(ZOLT_ENGINE_STANDIN));
    env_.Set("ZOLT_STANDIN_TEST", "1");
    env_.Set("ZOLT_TEST_DEFAULT_GATEWAY_PORT", std::to_string(ClosedPort()));
    home_.Write("standin-engine/behaviour.json", nlohmann::json{{"token", kToken}}.dump());
    supervisor_ = Supervisor::New(home_.agent_home(), DefaultSupervisorOps());
    Tunables& t = supervisor_->record().tunables;
    t.spawn_ready_timeout = 20s;
    t.spawn_ready_poll_interval = 40ms;
    t.backoff = {10ms, 20ms, 40ms, 80ms, 160ms};
    t.gateway_graceful_stop_timeout = 2s;
    admitted_ = operationaccept::WithAdmission(ctx::Context::Background(), admission_);
  }
  void TearDown() override {
    supervisor_->Close();
    CapturedLogTest::TearDown();
  }

  // Starts (or restarts) the engine; the running child's pid.
  int Run() {
    using namespace std::chrono_literals;
    const bool running = DaemonIsRunning(supervisor_->Status());
    EXPECT_TRUE(running ? supervisor_->Restart().has_value() : supervisor_->Start().has_value());
    EXPECT_TRUE(supervisor_->WaitForRunning(60s));
    const SidecarStatus status_now = supervisor_->Status();
    const auto* status = std::get_if<StatusRunning>(&status_now);
    pid_ = status ? status->pid : 0;
    return pid_;
  }

  // Scripts the stand-in's answers to `method` on `path`.
  void Script(std::string_view method, std::string_view path, const nlohmann::json& replies) {
    using namespace std::chrono_literals;
    const nlohmann::json routes = {
        {"routes", nlohmann::json::array({{{"method", method}, {"path", path}, {"replies", replies}}})}};
    const auto reply = privatecontrol::SendPrivate(
        ctx::Context::Background(),
        privatecontrol::PrivateRequest{.method = "PUT",
                                       .url = supervisor_->EndpointURL() + "/api/standin/routes",
                                       .headers = {{"Authorization", "Bearer " + std::string(kToken)}},
                                       .body = routes.dump(),
                                       .budget = 10s,
                                       .reply_limit = 1 << 20});
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    ASSERT_EQ(reply->status, 200);
  }

  // What the running stand-in received for `method` on `path`, in order.
  std::vector<nlohmann::json> Recorded(std::string_view method, std::string_view path) {
    std::ifstream in(home_.agent_home() / "standin-engine" / "runs" / std::to_string(pid_) / "requests.jsonl");
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);) {
      nlohmann::json j = nlohmann::json::parse(line);
      if (j.at("target") == path && j.at("method") == method) out.push_back(std::move(j));
    }
    return out;
  }

  ScopedEnv env_;
  testsupport::TempHome home_;
  std::unique_ptr<Supervisor> supervisor_;
  std::shared_ptr<TestAdmission> admission_ = std::make_shared<TestAdmission>();
  ctx::Context admitted_ = ctx::Context::Background();
  int pid_ = 0;
};

}  // namespace zolt::sidecar::testing
