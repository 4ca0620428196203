// GovernedRestartPending as the page reads it, against a real engine child
// (the stand-in) and managed policy installed through the resolver slots.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adapters/sidecar/safe_boot.h"
#include "backend/adapters/sidecar/sidecar_testing.h"
#include "backend/adapters/sidecar/spawnenv/policy.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/modules/sidecar/api/sidecar_api.h"
#include "backend/modules/sidecar/supervisorport/supervisorport.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar::api {
namespace {

using namespace std::chrono_literals;
using service::RegisteredSupervisorAdapters;
using testing::ClosedPort;
using testing::ScopedEnv;
using testsupport::TempHome;

// Managed policy: the same answers through the auditing resolver and the peek.
void Govern(const std::map<std::string, std::string>& values) {
  auto resolver = [values](std::string_view key) {
    const auto it = values.find(std::string(key));
    return it == values.end() ? spawnenv::PolicyAnswer{} : spawnenv::PolicyAnswer{.value = it->second, .governed = true};
  };
  spawnenv::SetManagedPolicyResolver(resolver);
  spawnenv::SetManagedPolicyPeek(resolver);
}

class SidecarAPIGovernedRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    supervisorport::InstallSupervisorAdapters();
    env_.Set("ZOLT_CLI_BIN", std::string(ZOLT_ENGINE_STANDIN));
    env_.Set("ZOLT_STANDIN_TEST", "1");
    for (const char* name : {"ZOLT_SAFE_BOOT", "ZOLT_HUB_HEARTBEAT", "ZOLT_TOOL_APPROVAL", "AFFECTIVE_ENABLED"}) {
      env_.Set(name, std::nullopt);
    }
    env_.Set("ZOLT_TEST_DEFAULT_GATEWAY_PORT", std::to_string(ClosedPort()));
    home_.Write("standin-engine/behaviour.json", "{}");
    supervisor_ = Supervisor::New(home_.agent_home());
    api_ = std::make_unique<SidecarAPI>(RegisteredSupervisorAdapters().port(supervisor_.get()));
  }
  void TearDown() override {
    supervisor_->Close();
    Govern({});
    spawnenv::SetManagedPolicyResolver({});
    spawnenv::SetManagedPolicyPeek({});
  }
  void Run() {
    ASSERT_TRUE(supervisor_->Start().has_value());
    ASSERT_TRUE(supervisor_->WaitForRunning(60s));
  }

  ScopedEnv env_;
  TempHome home_;
  std::unique_ptr<Supervisor> supervisor_;
  std::unique_ptr<SidecarAPI> api_;
};

TEST_F(SidecarAPIGovernedRestart, AManagedChangeAfterTheSpawnWaitsForARestart) {
  const struct {
    const char* name;
    std::map<std::string, std::string> at_spawn;
    std::map<std::string, std::string> now;
    std::vector<std::string> pending;
  } cases[] = {
      {"permission mode switched by the administrator", {}, {{"permissionMode", "bypass"}}, {"toolApproval"}},
      {"permission mode changed to another rung", {{"permissionMode", "plan"}}, {{"permissionMode", "auto"}},
       {"toolApproval"}},
      {"adaptive response denied", {}, {{"adaptiveResponseAllowed", "false"}}, {"affective"}},
      {"a value the engine cannot take changes nothing", {}, {{"permissionMode", "yolo"}}, {}},
      {"steady policy", {{"permissionMode", "plan"}}, {{"permissionMode", "plan"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Govern(c.at_spawn);
    EXPECT_TRUE(api_->GovernedRestartPending().empty());  // No child yet.
    Run();
    EXPECT_TRUE(api_->GovernedRestartPending().empty());
    Govern(c.now);
    EXPECT_EQ(api_->GovernedRestartPending(), c.pending);
    supervisor_->Stop();
    EXPECT_TRUE(api_->GovernedRestartPending().empty());  // The child ended.
  }
}

TEST_F(SidecarAPIGovernedRestart, ASafeBootEngineWaitsForNothing) {
  PersistSafeBootState(home_.agent_home().string(),
                       SafeBootState{.consecutive_unhealthy = 2, .cli_version = CarriedEngineVersion()});
  // A supervisor reads the safe-boot history when it is made.
  supervisor_->Close();
  supervisor_ = Supervisor::New(home_.agent_home());
  api_ = std::make_unique<SidecarAPI>(RegisteredSupervisorAdapters().port(supervisor_.get()));
  Run();
  ASSERT_TRUE(supervisor_->SafeBootActive());
  Govern({{"permissionMode", "bypass"}});
  EXPECT_TRUE(api_->GovernedRestartPending().empty());
}

}  // namespace
}  // namespace zolt::sidecar::api
