// Where the running engine keeps its memory: the question to the engine
// stand-in, and the supervisor asking it at most once per ready engine.

#include <future>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/gatewayauth/gatewayauth.h"
#include "backend/adapters/gatewayauth/memory_placement.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/adapters/sidecar/running_facts.h"
#include "backend/adapters/sidecar/sidecar_testing.h"
#include "backend/adapters/sidecar/spawnenv/policy.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "testsupport/temp_home.h"

namespace zolt::gatewayauth {
namespace {

using namespace std::chrono_literals;
using sidecar::testing::ClosedPort;
using sidecar::testing::CountOf;
using sidecar::testing::ScopedEnv;
using testsupport::TempHome;

class MemoryPlacement : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("ZOLT_CLI_BIN", std::string(ZOLT_ENGINE_STANDIN));
    env_.Set("ZOLT_STANDIN_TEST", "1");
    env_.Set("ZOLT_SAFE_BOOT", std::nullopt);
    env_.Set("ZOLT_HUB_HEARTBEAT", std::nullopt);
    env_.Set("ZOLT_TEST_DEFAULT_GATEWAY_PORT", std::to_string(ClosedPort()));
    home_.Write("standin-engine/behaviour.json", "{}");
    supervisor_ = sidecar::Supervisor::New(home_.agent_home());
    ASSERT_TRUE(supervisor_->Start().has_value());
    ASSERT_TRUE(supervisor_->WaitForRunning(60s)) << sidecar::StatusEventLabel(supervisor_->Status());
    sidecar::SetRunningKernelPlacementReader(RunningKernelMemoryPlacement([] { return true; }));
  }
  void TearDown() override {
    supervisor_->Close();
    sidecar::SetRunningKernelPlacementReader({});
    sidecar::spawnenv::SetManagedPolicyPeek({});
  }

  // The stand-in answers the placement question with `replies` from now on.
  void Script(const nlohmann::json& replies) {
    const LoopbackAddress target = LoopbackTarget(*supervisor_);
    const nlohmann::json body = {
        {"routes", {{{"method", "GET"}, {"path", "/api/memory/embedder"}, {"replies", replies}}}}};
    auto request =
        NewJSONRequest(ctx::Context::Background(), target.base_url, target.token, "PUT", "/api/standin/routes", body);
    ASSERT_TRUE(request.has_value());
    auto response = Send(NoProxyClient(10s), std::move(*request), 4096);
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    ASSERT_EQ(response->status_code, 200) << response->body;
  }
  // Managed policy now fixes the hub embedder, which the engine was not
  // started with: only the engine can say where its memory is.
  void PolicyNowFixesTheHub() {
    sidecar::spawnenv::SetManagedPolicyPeek([](std::string_view key) {
      return key == "memoryEmbedder" ? sidecar::spawnenv::PolicyAnswer{.value = "hub", .governed = true}
                                     : sidecar::spawnenv::PolicyAnswer{};
    });
  }
  int PlacementRequests() const {
    int n = 0;
    for (const auto& run : sidecar::testing::Names(home_.agent_home() / "standin-engine" / "runs")) {
      n += CountOf(sidecar::testing::ReadAll(home_.agent_home() / "standin-engine" / "runs" / run / "requests.jsonl"),
                   R"("target":"/api/memory/embedder")");
    }
    return n;
  }
  bool MemoryPending() const {
    const auto pending = supervisor_->GovernedRestartPending();
    return std::find(pending.begin(), pending.end(), "memoryEmbedder") != pending.end();
  }

  ScopedEnv env_;
  TempHome home_;
  std::unique_ptr<sidecar::Supervisor> supervisor_;
};

TEST_F(MemoryPlacement, TheEngineAnnouncesTheFeatureAndAnswersTheQuestion) {
  const auto features = supervisor_->RunningKernelFeatures();
  ASSERT_TRUE(features.has_value());
  EXPECT_NE(std::find(features->begin(), features->end(), sidecar::kMemoryEmbedderLockFeature), features->end());

  const auto client = NoProxyClient(kMemoryPlacementCallLimit);
  const std::string endpoint = supervisor_->EndpointURL() + "/";
  EXPECT_EQ(ReadMemoryPlacement(client, endpoint, home_.agent_home()).value_or("?"), "local");
  struct Case {
    nlohmann::json reply;
    std::string want;  // The placement, or the error text.
  };
  const std::vector<Case> cases = {
      {{{"body", R"({"ok":true,"placement":"hub_identity_missing"})"}}, "hub_identity_missing"},
      {{{"body", R"({"ok":false,"placement":"hub"})"}}, "GET /api/memory/embedder: no placement"},
      {{{"body", R"({"ok":"yes","placement":"hub"})"}}, "GET /api/memory/embedder: no placement"},
      {{{"body_bytes", 5000}}, "GET /api/memory/embedder: no placement"},
      {{{"status", 500}, {"body", R"({"code":"boom","message":"m","retryable":false})"}},
       "GET /api/memory/embedder -> HTTP 500"},
  };
  for (const Case& c : cases) {
    Script(nlohmann::json::array({c.reply}));
    const auto got = ReadMemoryPlacement(client, endpoint, home_.agent_home());
    EXPECT_EQ(got ? *got : got.error().Text(), c.want) << c.reply.dump();
  }
  EXPECT_EQ(sidecar::NormalizedMemoryPlacement("hub_identity_missing"), "hub");
  EXPECT_EQ(sidecar::NormalizedMemoryPlacement("cloud"), "");
  const int before = PlacementRequests();
  const auto remote = ReadMemoryPlacement(client, "http://192.0.2.1:9700", home_.agent_home());
  ASSERT_FALSE(remote.has_value());
  EXPECT_EQ(remote.error().Text(), "GET /api/memory/embedder: endpoint is not on this computer");
  const auto no_surface = RunningKernelMemoryPlacement([] { return false; })(endpoint, home_.agent_home());
  ASSERT_FALSE(no_surface.has_value());
  EXPECT_EQ(no_surface.error().Text(), "no governance surface");
  EXPECT_EQ(PlacementRequests(), before);
}

TEST_F(MemoryPlacement, TheEnginesAnswerSettlesThePendingMemoryRestart) {
  // No policy change since the spawn: nothing to learn, nobody asked.
  EXPECT_FALSE(MemoryPending());
  EXPECT_EQ(PlacementRequests(), 0);
  PolicyNowFixesTheHub();
  Script(nlohmann::json::array({{{"body", R"({"ok":true,"placement":"hub"})"}}}));
  EXPECT_FALSE(MemoryPending());
  EXPECT_FALSE(MemoryPending());
  EXPECT_EQ(PlacementRequests(), 1);
  // A new engine is asked afresh; the default answer "local" differs from
  // the hub that policy now fixes.
  sidecar::spawnenv::SetManagedPolicyPeek({});
  ASSERT_TRUE(supervisor_->Restart().has_value());
  ASSERT_TRUE(supervisor_->WaitForRunning(60s));
  PolicyNowFixesTheHub();
  EXPECT_TRUE(MemoryPending());
  EXPECT_EQ(PlacementRequests(), 2);
}

TEST_F(MemoryPlacement, TwoConcurrentQuestionsShareOneRead) {
  PolicyNowFixesTheHub();
  Script(nlohmann::json::array({{{"body", R"({"ok":true,"placement":"hub"})"}, {"delay_ms", 500}}}));
  auto first = std::async(std::launch::async, [&] { return MemoryPending(); });
  auto second = std::async(std::launch::async, [&] { return MemoryPending(); });
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
  EXPECT_EQ(PlacementRequests(), 1);
}

TEST_F(MemoryPlacement, ALateAnswerIsDroppedAndTheChildIsNotAskedAgain) {
  // The wait is shortened from its 5 s; the engine answers well after it.
  supervisor_->record().tunables.placement_wait = 200ms;
  PolicyNowFixesTheHub();
  Script(nlohmann::json::array({{{"body", R"({"ok":true,"placement":"hub"})"}, {"delay_ms", 1500}}}));
  EXPECT_TRUE(MemoryPending());
  // Waiting long enough now sees the read end with the late answer, which
  // was dropped: the placement stays undetermined for this engine.
  supervisor_->record().tunables.placement_wait = 60s;
  EXPECT_TRUE(MemoryPending());
  EXPECT_TRUE(MemoryPending());
  EXPECT_EQ(PlacementRequests(), 1);
}

}  // namespace
}  // namespace zolt::gatewayauth
