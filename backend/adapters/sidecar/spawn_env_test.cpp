// The engine's environment at spawn, seen by the engine stand-in itself: its
// recorded launch environment is what a real engine would have been given.

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/adapters/sidecar/record.h"
#include "backend/adapters/sidecar/sidecar_testing.h"
#include "backend/adapters/sidecar/spawnenv/base_env.h"
#include "backend/adapters/sidecar/spawnenv/policy.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/adapters/sidecar/tunables.h"
#include "backend/primitives/safego/safego.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar {
namespace {

using namespace std::chrono_literals;
using testing::ClosedPort;
using testing::Launch;
using testing::ReadLaunches;
using testing::ScopedEnv;
using testsupport::TempHome;
namespace fs = std::filesystem;

const std::string kDefaults(spawnenv::kDefaultNoProxy);

class SidecarSpawnEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("ZOLT_CLI_BIN", std::string(ZOLT_ENGINE_STANDIN));
    env_.Set("ZOLT_STANDIN_TEST", "1");
    port_ = ClosedPort();
    env_.Set("ZOLT_TEST_DEFAULT_GATEWAY_PORT", std::to_string(port_));
    for (const char* name : {"ZOLT_SAFE_BOOT", "ZOLT_HUB_HEARTBEAT", "ZOLT_LOG_LEVEL", "RUST_LOG", "rust_log",
                             "NO_PROXY", "no_proxy", "HTTPS_PROXY", "https_proxy", "OPENAI_API_KEY",
                             "ZOLT_GATEWAY_BIND", "ZOLT_GATEWAY_URL", "ZOLT_ADMIN_BASE_URL",
                             "ZOLT_AGENT_POLICY_FILE", "ZOLT_SESSION_IMPORT_EXTENDED_SOURCES", "RUST_BACKTRACE"}) {
      env_.Set(name, std::nullopt);
    }
    supervisor_ = Supervisor::New(home_.agent_home().string());
    Tunables& t = supervisor_->record().tunables;
    t.spawn_ready_timeout = 10s;
    t.spawn_ready_poll_interval = 40ms;
    t.backoff = {10ms, 20ms, 40ms, 80ms, 160ms};
    t.spawn_wait_delay = 500ms;
    t.gateway_graceful_stop_timeout = 2s;
    home_.Write("standin-engine/behaviour.json", "{}");
  }
  void TearDown() override {
    supervisor_->Close();
    spawnenv::SetManagedPolicyResolver({});
  }

  Record& r() { return supervisor_->record(); }
  std::vector<Launch> Launches() const { return ReadLaunches(home_.agent_home() / "standin-engine" / "runs"); }

  // Starts the engine and waits until it serves; its recorded launch.
  Launch RunEngine() {
    EXPECT_TRUE(supervisor_->Start().has_value());
    EXPECT_TRUE(supervisor_->WaitForRunning(60s));
    const auto launches = Launches();
    EXPECT_EQ(launches.size(), 1u);
    return launches.empty() ? Launch{} : launches.back();
  }

  ScopedEnv env_;
  TempHome home_;
  int port_ = 0;
  std::unique_ptr<Supervisor> supervisor_;
};

// The entries of `env` named exactly `name`.
std::vector<std::string> Named(const std::vector<std::string>& env, std::string_view name) {
  std::vector<std::string> out;
  for (const std::string& e : env) {
    if (e.starts_with(std::string(name) + "=")) out.push_back(e.substr(name.size() + 1));
  }
  return out;
}

std::ptrdiff_t Position(const std::vector<std::string>& env, std::string_view name) {
  const auto it = std::find_if(env.begin(), env.end(),
                               [&](const std::string& e) { return e.starts_with(std::string(name) + "="); });
  return it == env.end() ? -1 : it - env.begin();
}

TEST_F(SidecarSpawnEnv, TheEngineGetsTheBaseKeysAndGatewayOfItsLegTable) {
  env_.Set("ZOLT_LOG_LEVEL", "warn");
  env_.Set("RUST_LOG", "");
  env_.Set("NO_PROXY", "10.20.0.0/16,localhost");
  env_.Set("no_proxy", "192.0.2.5");
  env_.Set("ZOLT_DAEMON_PROXY_HTTPS_PROXY", "http://proxy.example:3128");
  env_.Set("https_proxy", "http://stale.example:1");
  env_.Set("zolt_remote_uplink_url", "http://uplink.example");
  env_.Set("ZOLT_REMOTE_UPLINK_TOKEN", "uplink-secret");
  env_.Set("zolt_gateway_url", "http://inherited.example");
  env_.Set("ZOLT_GATEWAY_BIND", fmt::format("0.0.0.0:{}", port_));
  env_.Set("openai_api_key", "sk-lower");
  env_.Set("OPENAI_API_KEY", "sk-ambient");
  env_.Set("ZOLT_LONG_TASK_AUTOPILOT", "1");
  env_.Set("ZOLT_SAFE_BOOT", "1");
  env_.Set("ZOLT_HUB_HEARTBEAT", "true");
  home_.Write("auth.yaml", "openai:\n  type: api_key\n  key: sk-app\nanthropic:\n  type: oauth\n  key: sk-oauth\n");

  const Launch l = RunEngine();
  const auto& env = l.env;
  EXPECT_EQ(Named(env, "RUST_LOG"), std::vector<std::string>{"warn,zol-session=debug,zol-hub=debug"});
  const std::string no_proxy = kDefaults + ",10.20.0.0/16,192.0.2.5";
  EXPECT_EQ(Named(env, "NO_PROXY"), std::vector<std::string>{no_proxy});
  EXPECT_EQ(Named(env, "no_proxy"), std::vector<std::string>{no_proxy});
  EXPECT_EQ(Named(env, "HTTPS_PROXY"), std::vector<std::string>{"http://proxy.example:3128"});
  EXPECT_TRUE(Named(env, "https_proxy").empty());
  EXPECT_TRUE(Named(env, "ZOLT_DAEMON_PROXY_HTTPS_PROXY").empty());
  EXPECT_TRUE(Named(env, "zolt_remote_uplink_url").empty());
  EXPECT_TRUE(Named(env, "ZOLT_REMOTE_UPLINK_TOKEN").empty());
  EXPECT_EQ(Named(env, "zolt_gateway_url"), std::vector<std::string>{"http://inherited.example"});
  EXPECT_EQ(Named(env, "ZOLT_GATEWAY_URL"), std::vector<std::string>{fmt::format("http://127.0.0.1:{}", port_)});
  EXPECT_EQ(Named(env, "ZOLT_GATEWAY_BIND"), std::vector<std::string>{fmt::format("0.0.0.0:{}", port_)});
  EXPECT_EQ(Named(env, "OPENAI_API_KEY"), std::vector<std::string>{"sk-app"});
  EXPECT_EQ(Named(env, "openai_api_key"), std::vector<std::string>{"sk-lower"});
  EXPECT_TRUE(Named(env, "ANTHROPIC_API_KEY").empty());
  EXPECT_TRUE(Named(env, "ZOLT_LONG_TASK_AUTOPILOT").empty());
  // No reader, predicate or resolver registered.
  EXPECT_EQ(Named(env, "ZOLT_SESSION_IMPORT_EXTENDED_SOURCES"), std::vector<std::string>{"0"});
  EXPECT_EQ(Named(env, "ZOLT_ADMIN_BASE_URL"), std::vector<std::string>{""});
  EXPECT_TRUE(Named(env, "ZOLT_AGENT_POLICY_FILE").empty());
  // Heartbeat and safe boot are set only when asked; an inherited safe boot
  // never reaches a full boot.
  EXPECT_EQ(Named(env, "ZOLT_HUB_HEARTBEAT"), std::vector<std::string>{"true"});
  EXPECT_TRUE(Named(env, "ZOLT_SAFE_BOOT").empty());
  EXPECT_EQ(Named(env, "ZOLT_CODING_AGENT_DIR"), std::vector<std::string>{home_.agent_home().string()});
  EXPECT_EQ(Named(env, "ZOLT_AGENT_DIR"), std::vector<std::string>{home_.agent_home().string()});

  // Each leg appends what it sets, so the legs' order shows in the list.
  const std::vector<std::string_view> order = {
      "HTTPS_PROXY",         "NO_PROXY",         "RUST_LOG",         "OPENAI_API_KEY",
      "ZOLT_SESSION_IMPORT_EXTENDED_SOURCES", "ZOLT_CODING_AGENT_DIR", "ZOLT_MANAGED_PACKAGE_HOST",
      "ZOLT_AGENT_DIR",      "ZOLT_ADMIN_BASE_URL", "ZOLT_GATEWAY_URL", "ZOLT_GATEWAY_BIND"};
  for (std::size_t i = 1; i < order.size(); ++i) {
    EXPECT_LT(Position(env, order[i - 1]), Position(env, order[i])) << order[i - 1] << " before " << order[i];
  }
  // Only the telemetry leg's back-trace switch follows the gateway's, then
  // the private control credentials drawn for this spawn, computer use first.
  const auto end = static_cast<std::ptrdiff_t>(env.size());
  EXPECT_EQ(Position(env, "ZOLT_GATEWAY_BIND"), end - 5);
  EXPECT_EQ(Position(env, "RUST_BACKTRACE"), end - 4);
  EXPECT_EQ(Position(env, "ZOLT_CU_GOVERNANCE_SECRET"), end - 3);
  EXPECT_EQ(Position(env, "ZOLT_CU_GOVERNANCE_PRODUCER"), end - 2);
  EXPECT_EQ(Position(env, "ZOLT_CODE_RESTORE_HOST_POLICY_TOKEN"), end - 1);
}

TEST_F(SidecarSpawnEnv, TheRunningChildKeepsItsGovernedRecordUntilItEnds) {
  env_.Set("ZOLT_TOOL_APPROVAL", "plan");
  (void)RunEngine();
  std::shared_ptr<const spawnenv::GovernedSpawnRecord> record;
  {
    const std::lock_guard lock(r().mu);
    record = r().child_governed;
    EXPECT_NE(r().child_node_runtime, nullptr);
  }
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->base, std::vector<std::string>{"ZOLT_TOOL_APPROVAL=plan"});
  EXPECT_EQ(record->outcomes.at("toolApproval"), "=plan");
  EXPECT_EQ(record->outcomes.at("egressRouting"), "direct");
  EXPECT_EQ(record->governance.at("cloudExecution"), "true");
  EXPECT_FALSE(record->safe_boot);
  EXPECT_TRUE(supervisor_->GovernedRestartPending().empty());

  supervisor_->Stop();
  const std::lock_guard lock(r().mu);
  EXPECT_EQ(r().child_governed, nullptr);
  EXPECT_EQ(r().child_node_runtime, nullptr);
}

TEST_F(SidecarSpawnEnv, AStopDuringTheAssemblySkipsTheLegsAfterTheOwnershipCheckAndStartsNoChild) {
  // The governed block asks the resolver; the stop arrives right then.
  std::promise<void> stopped;
  std::atomic<bool> asked{false};
  spawnenv::SetManagedPolicyResolver([&](std::string_view) {
    if (!asked.exchange(true)) {
      safego::Go("test-stop", [&] {
        supervisor_->Stop();
        stopped.set_value();
      });
      // Returns once the stop is requested, before the ownership check.
      std::unique_lock lock(r().mu);
      while (!r().cond.wait_for(lock, 100ms, [&] { return r().stop_requested; })) {
      }
    }
    return spawnenv::PolicyAnswer{};
  });
  ASSERT_TRUE(supervisor_->Start().has_value());
  ASSERT_EQ(stopped.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(asked.load());
  EXPECT_TRUE(Launches().empty());
  {
    const std::lock_guard lock(r().mu);
    EXPECT_EQ(r().child, nullptr);
  }

  // The assembly itself, disowned after its governed block.
  bool owned = false;
  const auto disowned = r().AssembleDaemonSpawnEnvWithNodeRuntime([&] { return owned; }, "http://localhost:9712/",
                                                                  true, true, false, nullptr);
  ASSERT_NE(disowned.governed, nullptr);
  EXPECT_FALSE(disowned.governed->outcomes.contains("egressRouting"));
  EXPECT_TRUE(disowned.governed->safe_boot);
  owned = true;
  const auto kept = r().AssembleDaemonSpawnEnvWithNodeRuntime([&] { return owned; }, "http://[::1]:9713", true, true,
                                                              false, nullptr);
  EXPECT_EQ(kept.governed->outcomes.at("egressRouting"), "direct");
  EXPECT_EQ(Named(disowned.env, "ZOLT_GATEWAY_BIND"), std::vector<std::string>{"127.0.0.1:9712"});
  EXPECT_EQ(Named(kept.env, "ZOLT_GATEWAY_BIND"), std::vector<std::string>{"[::1]:9713"});
  for (const auto* env : {&disowned.env, &kept.env}) {
    EXPECT_EQ(Named(*env, "ZOLT_HUB_HEARTBEAT"), std::vector<std::string>{"false"});
    EXPECT_EQ(Named(*env, "ZOLT_SAFE_BOOT"), std::vector<std::string>{"1"});
  }
}

TEST_F(SidecarSpawnEnv, TheAgentPolicyFileAndReadersReachTheEngine) {
  supervisor_->SetAgentPolicyFile("/etc/zolt/agent-policy.json");
  supervisor_->SetAgentPolicyGoverned([] { return true; });
  supervisor_->SetSessionImportExtendedSourcesEnabledReader([] { return true; });
  supervisor_->SetCloudExecutionPolicyReader([] { return false; });
  const Launch l = RunEngine();
  EXPECT_EQ(Named(l.env, "ZOLT_AGENT_POLICY_FILE"), std::vector<std::string>{"/etc/zolt/agent-policy.json"});
  EXPECT_EQ(Named(l.env, "ZOLT_SESSION_IMPORT_EXTENDED_SOURCES"), std::vector<std::string>{"1"});
  EXPECT_EQ(Named(l.env, "ZOLT_EXECUTION_CLOUD_ALLOWED"), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace zolt::sidecar
