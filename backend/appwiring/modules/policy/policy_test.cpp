// The policy module's steps through the whole root: the catalogue booted in
// this process over a temporary agent home with an idle engine supervisor,
// the managed settings file named by ZOLT_MANAGED_SETTINGS and the watch
// driven by a fake ticker. The policy object is the process's own, so each
// case needs a process of its own (CTest runs every case alone); a case that
// finds it already built is skipped.

#include "backend/appwiring/modules/policy/policy.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/supervisor.h"
#include "backend/appwiring/modules/catalogue.h"
#include "backend/modules/managed-settings/api/managed_settings_api.h"
#include "backend/modules/managed-settings/impl/managed_settings_testing.h"
#include "backend/modules/managed-settings/process/process.h"
#include "backend/modulewiring/boot.h"
#include "backend/primitives/applog/capture_testing.h"
#include "backend/primitives/brandcache/brandcache.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"

namespace zolt::appwiring::policy {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class PolicyModule : public applog::CapturedLogTest {
 protected:
  void SetUp() override {
    CapturedLogTest::SetUp();
    if (!managedsettings::ConfigureProcessForTest({.ticker = ticker_.Factory()})) {
      GTEST_SKIP() << "the policy object of this process is already built";
    }
    env_.Set("ZOLT_MANAGED_SETTINGS", managed_.string());
    deps_.version = "1.2.3";
    deps_.boot = {home_.agent_home(),
                  std::shared_ptr<sidecar::Supervisor>(sidecar::Supervisor::New(home_.agent_home()))};
    deps_.register_policy_convergence = [this](const fs::path& agent_home) { converged_.push_back(agent_home); };
  }

  void Boot() { modulewiring::Run(runtime_, ModuleList(), deps_); }

  // The order keys of the policy module's steps as they ran.
  std::vector<int> PolicySteps() const {
    std::vector<int> keys;
    for (const auto& record : runtime_.trace.Steps()) {
      if (record.step.module == "policy") keys.push_back(record.step.at);
    }
    return keys;
  }
  // Waits until the launch brand refresh removed the brand cached before
  // boot, which nothing in the managed file asks for.
  bool AwaitLaunchBrandCleared() const {
    const fs::path cached = brandcache::Path(home_.agent_home());
    for (int i = 0; i < 6000 && fs::exists(cached); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !fs::exists(cached);
  }
  std::size_t Lines(std::string_view text) const {
    const auto writes = sink_.Writes();
    return static_cast<std::size_t>(
        std::count_if(writes.begin(), writes.end(), [&](const std::string& w) { return w.find(text) != w.npos; }));
  }

  testsupport::TempHome home_;
  fs::path managed_ = home_.root() / "etc" / "managed-settings.json";
  managedsettings::FakeTickerForTest ticker_;
  testsupport::ScopedEnv env_;
  modulewiring::Deps deps_;
  std::vector<fs::path> converged_;
  modulewiring::Runtime runtime_;
};

TEST_F(PolicyModule, BootPublishesTheCeilingAndWatchesTheManagedFile) {
  managedsettings::WriteFileForTest(managed_, R"({"disabledRecallWorlds":["work"]})");
  ASSERT_TRUE(brandcache::Write(home_.agent_home(), {.product_name = "Old", .hub = "none"}));
  Boot();
  EXPECT_EQ(PolicySteps(), (std::vector<int>{300, 475, 1093}));
  ASSERT_NE(runtime_.managed_settings.Get(), nullptr);
  ASSERT_NE(runtime_.brand_asset.Get(), nullptr);
  // The refresh reads the policy report; it is done before the file changes below.
  ASSERT_TRUE(AwaitLaunchBrandCleared());
  EXPECT_EQ(converged_, std::vector<fs::path>{home_.agent_home()});
  const auto settings = testsupport::TempHome::Read(home_.agent_home() / "settings.json");
  ASSERT_TRUE(settings);
  EXPECT_EQ(json::parse(*settings)["recall"], json::parse(R"({"disabledWorlds":["work"]})"));
  EXPECT_EQ(Lines("recall ceiling not published"), 0u);

  // The watch runs and sees the administrator's rewrite once it settled.
  managedsettings::ManagedSettings& policy = managedsettings::Process();
  ASSERT_TRUE(policy.WatchRunningForTest());
  ASSERT_TRUE(ticker_.AwaitWaits(1));
  std::atomic<int> changes{0};
  policy.AddPolicyChangeObserver([&] { ++changes; });
  managedsettings::WriteFileForTest(managed_, R"({"disabledRecallWorlds":["work","home"],"permissionMode":"allow"})");
  ticker_.Tick();
  ASSERT_TRUE(ticker_.AwaitWaits(2));
  EXPECT_EQ(changes, 0);
  ticker_.Tick();
  ASSERT_TRUE(ticker_.AwaitWaits(3));
  EXPECT_EQ(changes, 1);
  const managedsettings::PolicyReport report = runtime_.managed_settings.Get()->Report();
  const auto row = std::find_if(report.rows.begin(), report.rows.end(),
                                [](const auto& r) { return r.key == "permissionMode"; });
  ASSERT_NE(row, report.rows.end());
  EXPECT_EQ(row->source, "managed");
  EXPECT_TRUE(row->locked);
  EXPECT_EQ(managedsettings::ProcessGoverned().RecallCeiling(), (std::vector<std::string>{"home", "work"}));

  // The app's shutdown ends it for good.
  policy.StopManagedSettingsWatch();
  ASSERT_TRUE(ticker_.AwaitEnded(1));
  policy.NotifyEnterprisePolicyChanged();
  EXPECT_FALSE(policy.WatchRunningForTest());
}

TEST_F(PolicyModule, WithoutGovernanceTheLastStepOnlyRegistersItsObserver) {
  Boot();
  EXPECT_EQ(PolicySteps(), (std::vector<int>{300, 475, 1093}));
  managedsettings::ManagedSettings& policy = managedsettings::Process();
  EXPECT_FALSE(policy.WatchRunningForTest());
  EXPECT_EQ(ticker_.Waits(), 0);

  // An enterprise policy arriving later reaches the observer step 1093 left.
  policy.PublishEnterprisePolicy(json{{"computerUseAllowed", false}}, std::nullopt, 1);
  policy.NotifyEnterprisePolicyChanged();
  EXPECT_TRUE(policy.WatchRunningForTest());
  ASSERT_TRUE(ticker_.AwaitWaits(1));
  policy.StopManagedSettingsWatch();
}

TEST_F(PolicyModule, ACeilingThatCannotBeWrittenWarnsOnceAndBootGoesOn) {
  managedsettings::WriteFileForTest(managed_, R"({"disabledRecallWorlds":["work"]})");
  fs::create_directories(home_.agent_home() / "settings.json");
  Boot();
  EXPECT_EQ(Lines("recall ceiling not published; kernel keeps the previous one"), 1u);
  EXPECT_EQ(PolicySteps(), (std::vector<int>{300, 475, 1093}));
  EXPECT_NE(runtime_.managed_settings.Get(), nullptr);
  EXPECT_EQ(converged_.size(), 1u);
  EXPECT_TRUE(managedsettings::Process().WatchRunningForTest());
  managedsettings::Process().StopManagedSettingsWatch();
}

}  // namespace
}  // namespace zolt::appwiring::policy
