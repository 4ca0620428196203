// The lock-file legs against the real supervisor and the engine stand-in:
// the gate the engine arms and applies, an engine that keeps silent, an
// unarmed engine restarted once, the consent reload and its confirmation,
// and the read-back of an adopted engine.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/lockfiles/consent.h"
#include "backend/adapters/sidecar/lockfiles/imgate.h"
#include "backend/adapters/sidecar/lockwiring/lockwiring.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/adapters/sidecar/sidecar_testing.h"
#include "backend/adapters/sidecar/spawnenv/policy.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/primitives/auditport/auditport.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar::lockwiring {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sidecar::testing::ClosedPort;
using sidecar::testing::CountOf;
using sidecar::testing::ReadAll;
using sidecar::testing::ScopedEnv;
using testsupport::TempHome;

template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// The audit events "policy_refused" as "<module>/<leg>/<cause>[/<fields>]".
class Refusals {
 public:
  Refusals() {
    auditport::SetEmitter([this](const auditport::Event& e) {
      if (e.name != "policy_refused") return;
      std::string text = e.module;
      for (const auto& f : e.fields) text += "/" + std::get<std::string>(f.value);
      const std::lock_guard lock(mu_);
      events_.push_back(text);
    });
  }
  ~Refusals() { auditport::SetEmitter({}); }
  std::vector<std::string> All() const {
    const std::lock_guard lock(mu_);
    return events_;
  }
  int Count(std::string_view text) const {
    const std::lock_guard lock(mu_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), text));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

class LockFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("ZOLT_CLI_BIN", std::string(ZOLT_ENGINE_STANDIN));
    env_.Set("ZOLT_STANDIN_TEST", "1");
    env_.Set("ZOLT_SAFE_BOOT", std::nullopt);
    env_.Set("ZOLT_HUB_HEARTBEAT", std::nullopt);
    env_.Set("ZOLT_MANAGED_IM_GATE_FILE", std::nullopt);
    env_.Set("ZOLT_MANAGED_CONSENT_FILE", std::nullopt);
    env_.Set("ZOLT_TEST_DEFAULT_GATEWAY_PORT", std::to_string(ClosedPort()));
    spawnenv::SetManagedModuleResolver([this](std::string_view module) {
      const std::lock_guard lock(mu_);
      return module != "im" || im_on_;
    });
    spawnenv::SetManagedPolicyPeek([this](std::string_view key) {
      const std::lock_guard lock(mu_);
      const auto it = policy_.find(std::string(key));
      return it == policy_.end() ? spawnenv::PolicyAnswer{} : spawnenv::PolicyAnswer{.value = it->second, .governed = true};
    });
  }
  void TearDown() override {
    if (supervisor_) supervisor_->Close();
    supervisor_.reset();
    spawnenv::SetManagedModuleResolver({});
    spawnenv::SetManagedPolicyPeek({});
  }

  void Start(std::string behaviour = "{}") {
    home_.Write("standin-engine/behaviour.json", behaviour);
    supervisor_ = Supervisor::New(home_.agent_home());
    supervisor_->IMModuleGateLeg().SetPollEvery(100ms);
    supervisor_->SwarmConsentLockLeg().SetTimings(100ms, {0ms, 100ms, 300ms});
    const auto governed = [this] {
      const std::lock_guard lock(mu_);
      return governed_;
    };
    WireSwarmConsentLock(supervisor_.get(), governed, {});
    WireIMModuleGate(supervisor_.get(), governed, {});
    ASSERT_TRUE(supervisor_->Start().has_value());
    ASSERT_TRUE(supervisor_->WaitForRunning(60s)) << StatusEventLabel(supervisor_->Status());
  }
  void SetIM(bool on) {
    {
      const std::lock_guard lock(mu_);
      im_on_ = on;
    }
    supervisor_->IMModuleGateLeg().PolicyChanged();
  }
  void SetPolicy(const std::string& key, std::optional<std::string> value) {
    {
      const std::lock_guard lock(mu_);
      if (value) {
        policy_[key] = *value;
      } else {
        policy_.erase(key);
      }
    }
    supervisor_->SwarmConsentLockLeg().PolicyChanged();
  }
  std::string Log() const { return ReadAll(home_.agent_home() / "logs" / "sidecar.log"); }
  std::vector<std::string> Runs() const {
    return sidecar::testing::Names(home_.agent_home() / "standin-engine" / "runs");
  }
  int ConsentRequests() const {
    int n = 0;
    for (const auto& run : Runs()) {
      n += CountOf(ReadAll(home_.agent_home() / "standin-engine" / "runs" / run / "requests.jsonl"),
                   R"("target":"/api/swarm/consent")");
    }
    return n;
  }

  ScopedEnv env_;
  TempHome home_;
  Refusals refusals_;
  std::mutex mu_;
  bool im_on_ = true;                         // Guarded by mu_.
  bool governed_ = true;                      // Guarded by mu_.
  std::map<std::string, std::string> policy_;  // Guarded by mu_.
  std::unique_ptr<Supervisor> supervisor_;
};

TEST_F(LockFiles, TheEngineArmsAndAppliesTheGateWithoutRefusal) {
  home_.Write("desktop/managed_im_gate.json", R"({"schema":1,"module":"im","enabled":true,"generation":41})");
  {
    const std::lock_guard lock(mu_);
    im_on_ = false;
  }
  Start();
  const fs::path gate = supervisor_->IMModuleGateLeg().path();
  EXPECT_EQ(ReadAll(gate), R"({"schema":1,"module":"im","enabled":false,"generation":42})");
  ASSERT_TRUE(Eventually([&] { return Log().find("im module gate armed gen=42 state=off") != std::string::npos; }));
  SetIM(true);
  ASSERT_TRUE(Eventually([&] { return Log().find("im module gate applied gen=43 state=on") != std::string::npos; }));
  SetIM(false);
  ASSERT_TRUE(Eventually([&] { return Log().find("im module gate applied gen=44 state=off") != std::string::npos; }));
  std::this_thread::sleep_for(1s);  // Well past four watch ticks.
  EXPECT_TRUE(refusals_.All().empty()) << ::testing::PrintToString(refusals_.All());
}

TEST_F(LockFiles, ASilentEngineIsReportedUnconfirmedOnce) {
  {
    const std::lock_guard lock(mu_);
    im_on_ = false;
  }
  Start(R"({"im_gate_silent":true})");
  ASSERT_TRUE(Eventually([&] { return refusals_.Count("im/imModuleGate/kernel_unconfirmed") == 1; }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(refusals_.Count("im/imModuleGate/kernel_unconfirmed"), 1);
}

TEST_F(LockFiles, AnUnarmedEngineWithChannelsIsRestartedOnceAndComesBackArmed) {
  {
    const std::lock_guard lock(mu_);
    governed_ = false;
  }
  Start(R"({"im_channel_start":true})");
  ASSERT_EQ(Runs().size(), 1u);
  ASSERT_TRUE(Eventually([&] { return Log().find("channels: started channel=slack") != std::string::npos; }));
  SetIM(false);
  ASSERT_TRUE(Eventually([&] { return Runs().size() == 2; }));
  ASSERT_TRUE(supervisor_->WaitForRunning(60s));
  std::this_thread::sleep_for(1s);
  const auto runs = Runs();
  EXPECT_EQ(runs.size(), 2u);
  const std::string expected = "ZOLT_MANAGED_IM_GATE_FILE=" + supervisor_->IMModuleGateLeg().path().string();
  int named = 0;
  for (const auto& run : runs) {
    const auto launch = nlohmann::json::parse(ReadAll(home_.agent_home() / "standin-engine" / "runs" / run / "launch.json"));
    for (const auto& entry : launch["env"]) named += entry == expected ? 1 : 0;
  }
  EXPECT_EQ(named, 1);  // The second engine only.
  EXPECT_EQ(refusals_.Count("im/imModuleGate/kernel_unarmed"), 0);
}

TEST_F(LockFiles, ConsentReloadIsConfirmedAtTheFirstAttempt) {
  Start();
  const fs::path config = home_.agent_home() / "swarm.toml";
  ASSERT_FALSE(fs::exists(config));
  const int before = ConsentRequests();
  SetPolicy("swarmShareOutflowAllowed", "false");
  ASSERT_TRUE(Eventually([&] { return ConsentRequests() >= before + 1; }));
  std::this_thread::sleep_for(800ms);
  // Created empty and owner-only by the first reload.
  EXPECT_EQ(fs::status(config).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::file_size(config), 0u);
  EXPECT_EQ(ConsentRequests(), before + 1);
  EXPECT_TRUE(refusals_.All().empty()) << ::testing::PrintToString(refusals_.All());
}

TEST_F(LockFiles, AnEngineIgnoringTheReloadIsReportedUnconfirmedOnce) {
  Start(R"({"consent_ignore_reload":true})");
  const int before = ConsentRequests();
  SetPolicy("swarmShareOutflowAllowed", "false");
  ASSERT_TRUE(Eventually([&] { return refusals_.Count("core/swarmConsentLocks/kernel_unconfirmed/share_outflow") == 1; }))
      << ::testing::PrintToString(refusals_.All());
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(ConsentRequests(), before + 3);
  EXPECT_EQ(refusals_.All().size(), 1u);
}

TEST_F(LockFiles, AnAdoptedEnginesGapsAreReported) {
  // The engine runs with accept_tasks locked by an earlier desktop run.
  {
    const std::lock_guard lock(mu_);
    policy_["peerTaskAcceptAllowed"] = "false";
  }
  Start();
  const std::uint64_t gen = [&] {
    const std::lock_guard lock(supervisor_->record().mu);
    return supervisor_->record().supervisor_gen;
  }();
  // Policy now locks share_outflow only; the engine is taken over as it runs.
  {
    const std::lock_guard lock(mu_);
    policy_.clear();
    policy_["swarmShareOutflowAllowed"] = "false";
  }
  supervisor_->SwarmConsentLockLeg().DaemonAdopted(gen);
  ASSERT_TRUE(Eventually([&] {
    return refusals_.Count("core/swarmConsentLocks/adopted_unenforced/share_outflow") == 1 &&
           refusals_.Count("core/swarmConsentLocks/adopted_stale_lock/accept_tasks") == 1;
  })) << ::testing::PrintToString(refusals_.All());
}

}  // namespace
}  // namespace zolt::sidecar::lockwiring
