#include "backend/modules/managed-settings/flagsapi/flags_api.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/contract/clock/clock.h"
#include "backend/modules/managed-settings/impl/managed_settings_testing.h"
#include "shell/bindings/page_testing.h"
#include "testsupport/temp_home.h"

namespace zolt::featureflags {
namespace {

namespace fs = std::filesystem;
using managedsettings::Json;
using managedsettings::ManagedSettings;
using managedsettings::RecordingAudit;
using managedsettings::WriteFileForTest;

// The flags API over a real managed file, the enterprise layer and a flag
// file in a temporary agent home.
struct Rig {
  testsupport::TempHome home;
  fs::path managed = home.Write("managed-settings.json", "{}");
  clock::FakeClock clock{std::chrono::system_clock::now() + std::chrono::hours(1)};
  ManagedSettings policy{ManagedSettings::Options{.default_path = managed, .clock = &clock}};
  admission::Admissions admissions{policy};
  RecordingAudit audit;
  std::shared_ptr<FeatureFlagsAPI> api = NewFeatureFlagsAPI(home.agent_home(), policy, &admissions);

  void Managed(const std::string& content) {
    WriteFileForTest(managed, content);
    policy.ObserveGovernance();
  }
  void Enterprise(Json enforced) {
    policy.PublishEnterprisePolicy(std::move(enforced), std::nullopt, 1);
    policy.InvalidateCaches();
  }
  fs::path FlagFile() const { return home.agent_home() / "desktop" / "feature_flags.json"; }
};

TEST(FeatureFlagsAPI, AllListsEveryFlagWhileGetAppliesTheModuleHold) {
  Rig rig;
  rig.Managed(R"({"featureProfile":{"disabled":{"browser-pane":true}}})");
  const std::map<std::string, bool> all = rig.api->All();
  EXPECT_EQ(all.size(), 53u);
  EXPECT_TRUE(all.at("browserPane"));
  EXPECT_FALSE(rig.api->Get("browserPane"));
  EXPECT_TRUE(rig.api->Get("computerUse"));
}

TEST(FeatureFlagsAPI, GateReasons) {
  const struct {
    const char* name;
    const char* managed;
    std::optional<Json> enterprise;
    bool user_off;
    const char* reason;
  } cases[] = {
      {"default", "{}", std::nullopt, false, ""},
      {"user off", "{}", std::nullopt, true, "user-off"},
      {"module off", R"({"featureProfile":{"disabled":{"browser-pane":true}}})", std::nullopt, false, "module-off"},
      {"managed list", R"({"forcedOffFeatureFlags":["browserPane"]})", std::nullopt, false, "managed-disabled"},
      {"enterprise list", "{}", Json{{"forcedOffFeatureFlags", {"browserPane"}}}, false, "org-disabled"},
      {"managed list hides enterprise", R"({"forcedOffFeatureFlags":[]})",
       Json{{"forcedOffFeatureFlags", {"browserPane"}}}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Managed(c.managed);
    if (c.enterprise) rig.Enterprise(*c.enterprise);
    if (c.user_off) {
      ASSERT_TRUE(rig.api->Set("browserPane", false));
    }
    const auto gate = FlagGate(rig.api.get(), "browserPane");
    EXPECT_EQ(gate(), c.reason);
  }
  EXPECT_FALSE(FlagGate(nullptr, "browserPane"));
}

TEST(FeatureFlagsAPI, ForcedOffRefusesSetWithOneAuditEventPerScope) {
  const struct {
    const char* name;
    const char* managed;
    std::optional<Json> enterprise;
    const char* reason;
  } cases[] = {
      {"managed", R"({"forcedOffFeatureFlags":["computerUse"]})", std::nullopt, "managed-disabled"},
      {"enterprise", "{}", Json{{"forcedOffFeatureFlags", {"computerUse"}}}, "org-disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Managed(c.managed);
    if (c.enterprise) rig.Enterprise(*c.enterprise);
    EXPECT_FALSE(rig.api->Get("computerUse"));
    EXPECT_EQ(FlagGate(rig.api.get(), "computerUse")(), c.reason);
    Result<void> set = rig.api->Set("computerUse", true);
    ASSERT_FALSE(set);
    EXPECT_TRUE(errors::Is(set.error(), ErrFlagLocked));
    std::vector<auditport::Event> refused;
    for (const auto& e : rig.audit.Events()) {
      if (e.name.starts_with("flag_")) refused.push_back(e);
    }
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].name, "flag_change_refused");
    EXPECT_FALSE(fs::exists(rig.FlagFile()));
  }
}

TEST(FeatureFlagsAPI, ChangeCallbacksRunOnceInOrderAfterTheSave) {
  Rig rig;
  std::vector<std::string> calls;
  InstallChangeHooks(rig.api.get(),
                     {{"computerUse",
                       {[&] {
                          calls.push_back("supervisor");
                          EXPECT_TRUE(fs::exists(rig.FlagFile()));
                        },
                        nullptr, [&] { calls.push_back("registration"); }}},
                      {"browserPane", {[&] { calls.push_back("pane"); }}}});
  ASSERT_TRUE(rig.api->Set("computerUse", false));
  ASSERT_TRUE(rig.api->Set("computerUse", false));  // Same value: nothing runs.
  ASSERT_TRUE(rig.api->Set("marketRecall", true));  // No callbacks listed.
  EXPECT_EQ(calls, (std::vector<std::string>{"supervisor", "registration"}));
  InstallChangeHooks(nullptr, {});
}

TEST(FeatureFlagsAPI, BoundMethodsDescribeThePageSurface) {
  const auto description = FeatureFlagsAPI::Describe();
  EXPECT_EQ(description.type_name, "FeatureFlagsAPI");
  std::vector<std::string> names;
  for (const auto& method : description.methods) names.push_back(method.name);
  EXPECT_EQ(names, (std::vector<std::string>{"All", "Get", "Set", "ResetToDefaults", "OverrideDefault",
                                              "ReleaseAvailability"}));
}

// Nothing releases features remotely here: the page reads the switched-off
// report, every member present.
TEST(FeatureFlagsAPI, ThePageReadsTheSwitchedOffReleaseReport) {
  Rig rig;
  shell::bindings::BoundPage<FeatureFlagsAPI> page(*rig.api);
  const shell::bindings::PageAnswer answer = page.Call("ReleaseAvailability");
  EXPECT_EQ(answer.error, "");
  EXPECT_EQ(nlohmann::json::parse(answer.result), (nlohmann::json{{"enabled", false},
                                                                  {"status", "disabled"},
                                                                  {"source", ""},
                                                                  {"revision", 0},
                                                                  {"syncedAt", ""},
                                                                  {"leaseUntil", ""},
                                                                  {"features", nlohmann::json::object()},
                                                                  {"unavailableReasons", nlohmann::json::object()},
                                                                  {"errorCode", ""}}));
}

TEST(FeatureFlagsAPI, OperationAdmissionFollowsTheUsersFlagAndPolicy) {
  Rig rig;
  const FlagAdmissionFunc admit = rig.api->OperationAdmission("browserPane", "browser-pane");
  ASSERT_TRUE(admit);
  auto op = admit(ctx::Context::Background(), "navigate", nullptr);
  ASSERT_TRUE(op);
  // The user switching the flag off closes the running operation.
  ASSERT_TRUE(rig.api->Set("browserPane", false));
  EXPECT_TRUE((*op)->Done().Done());
  int runs = 0;
  const operationaccept::CommitOutcome outcome = (*op)->TryCommit([&]() -> Result<void> {
    ++runs;
    return Ok();
  });
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().Text(),
            "operation closed by user-off (browserPane): STALE_OWNER_COMMIT: operation admission closed");
  EXPECT_EQ(runs, 0);
  (*op)->Release();

  ASSERT_TRUE(rig.api->Set("browserPane", true));
  const struct {
    const char* name;
    const char* managed;
    std::optional<Json> enterprise;
    const char* text;
  } cases[] = {
      {"managed", R"({"forcedOffFeatureFlags":["browserPane"]})", std::nullopt,
       "operation closed by managed-disabled (browserPane): STALE_OWNER_COMMIT: operation admission closed"},
      {"enterprise", "{}", Json{{"forcedOffFeatureFlags", {"browserPane"}}},
       "operation closed by org-disabled (browserPane): STALE_OWNER_COMMIT: operation admission closed"},
      {"module", R"({"featureProfile":{"disabled":{"browser-pane":true}}})", std::nullopt,
       "operation closed by module-off (featureProfile): STALE_OWNER_COMMIT: operation admission closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto running = admit(ctx::Context::Background(), c.name, nullptr);
    ASSERT_TRUE(running);
    rig.Managed(c.managed);
    if (c.enterprise) {
      rig.Enterprise(*c.enterprise);
      rig.Managed(R"({"a":1})");  // A fresh observation carries the enterprise layer.
    }
    EXPECT_TRUE((*running)->Done().Done());
    const operationaccept::CommitOutcome refused = (*running)->TryCommit([] { return Ok(); });
    ASSERT_FALSE(refused.result);
    EXPECT_EQ(refused.result.error().Text(), c.text);
    (*running)->Release();
    rig.policy.ClearEnterprisePolicy();
    rig.Managed("{}");
  }

  // The caller's own check decides from the reason.
  auto own = admit(ctx::Context::Background(), "own",
                   [](const admission::OperationPolicy&, std::string_view reason) -> std::optional<Error> {
                     if (reason.empty()) return admission::Refusal("custom", "x");
                     return std::nullopt;
                   });
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().Text(), "operation closed by custom (x): STALE_OWNER_COMMIT: operation admission closed");
}

}  // namespace
}  // namespace zolt::featureflags
