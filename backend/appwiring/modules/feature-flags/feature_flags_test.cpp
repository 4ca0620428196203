// The feature-flags steps booted with the whole catalogue over a temporary
// agent home: what step 285 builds and hands out, and the admission of a
// flag's operation against a real managed file.

#include "backend/appwiring/modules/feature-flags/feature_flags.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "backend/adapters/sidecar/supervisor.h"
#include "backend/appwiring/modules/catalogue.h"
#include "backend/modules/managed-settings/admission/admission.h"
#include "backend/modules/managed-settings/flagsapi/flags_api.h"
#include "backend/modules/managed-settings/impl/managed_settings.h"
#include "backend/modules/session/impl/pre_switches.h"
#include "backend/modulewiring/boot.h"
#include "testsupport/temp_home.h"

namespace zolt::appwiring::feature_flags {
namespace {

namespace fs = std::filesystem;

class FeatureFlagsSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZOLT_MANAGED_SETTINGS", managed_.c_str(), 1);
    deps_.version = "1.2.3";
    deps_.boot = {home_.agent_home(),
                  std::shared_ptr<sidecar::Supervisor>(sidecar::Supervisor::New(home_.agent_home()))};
  }
  void TearDown() override {
    ::unsetenv("ZOLT_MANAGED_SETTINGS");
    session::InstallPreSwitch(nullptr);
  }
  void Boot() { modulewiring::Run(runtime_, ModuleList(), deps_); }

  testsupport::TempHome home_;
  fs::path managed_ = home_.Write("managed-settings.json", "{}");
  modulewiring::Deps deps_;
  modulewiring::Runtime runtime_;
};

TEST_F(FeatureFlagsSteps, StepBuildsTheFlagsOverTheAgentHomeAndInstallsThePreSwitch) {
  home_.Write("desktop/pre_switches.json", R"({"version":1,"overrides":{"unified-session-event-stream":true}})");
  bool asked = false;
  deps_.session_diag_logs_default_off = [&] {
    asked = true;
    return true;
  };
  Boot();
  EXPECT_TRUE(asked);
  const std::shared_ptr<featureflags::FeatureFlagsAPI> flags = runtime_.feature_flags.Get();
  ASSERT_NE(flags, nullptr);
  ASSERT_NE(runtime_.pre_switch.Get(), nullptr);
  ASSERT_NE(runtime_.policy_core.Get(), nullptr);
  ASSERT_NE(runtime_.operation_admissions.Get(), nullptr);

  EXPECT_FALSE(flags->Get("sessionDiagLogs"));  // The app host asked for it off.
  ASSERT_TRUE(flags->Set("sessionImportExtendedSources", false));
  EXPECT_TRUE(fs::exists(home_.agent_home() / "desktop" / "feature_flags.json"));
  EXPECT_FALSE(deps_.boot.supervisor->SessionImportExtendedSourcesEnabledForSpawn());
  ASSERT_TRUE(flags->Set("sessionImportExtendedSources", true));
  EXPECT_TRUE(deps_.boot.supervisor->SessionImportExtendedSourcesEnabledForSpawn());

  // This build is a local one: the developer's override is honoured, and
  // every reader in the process goes through the installed pre-switch.
  EXPECT_TRUE(session::PreSwitchEnabled(session::kUnifiedSessionEventStream, false));
  EXPECT_TRUE(runtime_.pre_switch.Get()->List().honoured);
}

TEST_F(FeatureFlagsSteps, ModuleSwitchedOffInTheManagedFileClosesAFlagOperation) {
  Boot();
  const std::shared_ptr<featureflags::FeatureFlagsAPI> flags = runtime_.feature_flags.Get();
  ASSERT_NE(flags, nullptr);
  const featureflags::FlagAdmissionFunc admit = flags->OperationAdmission("browserPane", "browser-pane");
  auto op = admit(ctx::Context::Background(), "navigate", nullptr);
  ASSERT_TRUE(op) << op.error().Text();

  home_.Write("managed-settings.json", R"({"featureProfile":{"disabled":{"browser-pane":true}}})");
  managedsettings::ManagedSettings& policy = *runtime_.policy_core.Get();
  policy.ObserveGovernance();

  EXPECT_TRUE((*op)->Done().Done());
  bool ran = false;
  const operationaccept::CommitOutcome outcome = (*op)->TryCommit([&]() -> Result<void> {
    ran = true;
    return Ok();
  });
  EXPECT_FALSE(outcome.committed);
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().Text(),
            "operation closed by module-off (featureProfile): STALE_OWNER_COMMIT: operation admission closed");
  EXPECT_FALSE(ran);
  EXPECT_FALSE(flags->Get("browserPane"));
  (*op)->Release();
}

}  // namespace
}  // namespace zolt::appwiring::feature_flags
