#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "backend/contract/clock/clock.h"
#include "backend/modules/managed-settings/impl/managed_settings.h"
#include "backend/modules/managed-settings/impl/managed_settings_testing.h"
#include "testsupport/temp_home.h"

namespace zolt::managedsettings {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// A policy over a managed file in a temporary home; the clock is far ahead of
// the file's time, so reads are cached like settled files.
struct Rig {
  testsupport::TempHome home;
  fs::path file = home.Write("managed-settings.json", "");
  clock::FakeClock clock{std::chrono::system_clock::now() + std::chrono::hours(1)};
  ReleaseAvailabilityPort release;
  std::unique_ptr<ManagedSettings> policy;

  explicit Rig(ReleaseAvailabilityPort port = {}) : release(std::move(port)) {
    policy = std::make_unique<ManagedSettings>(
        ManagedSettings::Options{.default_path = file, .clock = &clock, .release_availability = release});
  }
  // Writes the managed file and announces the change.
  void Write(const std::string& content) {
    WriteFileForTest(file, content);
    policy->InvalidateCaches();
  }
};

TEST(ModuleGate, FeatureProfileSwitchesOffOnlyBooleanNonCoreModules) {
  Rig rig;
  rig.Write(R"({"featureProfile":{"disabled":{"core":true,"im":true,"x":"yes"}}})");
  const struct {
    const char* module;
    bool enabled;
  } cases[] = {{"im", false}, {"core", true}, {"x", true}, {"coding", true}, {"", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    EXPECT_EQ(rig.policy->ModuleEnabled(c.module), c.enabled);
    EXPECT_EQ(rig.policy->ModuleEnabledCached(c.module), c.enabled);
  }
  EXPECT_EQ(rig.policy->ModuleHoldingFlagOff("experimentalImTargets"), "im");
  EXPECT_EQ(rig.policy->ModuleHoldingFlagOff("feishuOneClickConnection"), "");  // Exempt.
  EXPECT_EQ(rig.policy->ModuleHoldingFlagOff("bugReport"), "");                 // Core.
  EXPECT_EQ(rig.policy->ModuleHoldingFlagOff("browserPane"), "");               // Module on.
}

TEST(ModuleGate, RevisionsReceiptsAndContinuation) {
  Rig rig;
  rig.Write(R"({"featureProfile":{"disabled":{"im":false}}, "a":1})");
  const ModuleReceipt first = rig.policy->ModuleDecision("im");
  ASSERT_TRUE(first.Enabled());
  const std::uint64_t revision = first.observation->revision;

  // An identical rewrite (same shape, other key order and spacing) publishes nothing.
  rig.Write(R"({ "a" : 1, "featureProfile":{"disabled":{"im":false}}})");
  const ModuleReceipt same = rig.policy->ModuleDecision("im");
  EXPECT_EQ(same.observation->revision, revision);
  EXPECT_TRUE(same.Continues(first));

  // Off, then on again: on now, but the operation may not continue.
  rig.Write(R"({"featureProfile":{"disabled":{"im":true}}, "a":1})");
  const ModuleReceipt off = rig.policy->ModuleDecision("im");
  EXPECT_FALSE(off.Enabled());
  EXPECT_GT(off.observation->revision, revision);
  EXPECT_FALSE(off.Continues(first));
  rig.Write(R"({"featureProfile":{"disabled":{"im":false}}, "a":1})");
  const ModuleReceipt on_again = rig.policy->ModuleDecision("im");
  EXPECT_TRUE(on_again.Enabled());
  EXPECT_FALSE(on_again.Continues(first));
  const ModuleReceipt later = rig.policy->ModuleDecision("im");
  EXPECT_TRUE(later.Continues(on_again));

  // Another module's switch does not break this one's continuation; an
  // unknown module never continues.
  rig.Write(R"({"featureProfile":{"disabled":{"coding":true}}})");
  EXPECT_TRUE(rig.policy->ModuleDecision("im").Continues(on_again));
  const ModuleReceipt unknown = rig.policy->ModuleDecision("not-a-module");
  EXPECT_FALSE(rig.policy->ModuleDecision("not-a-module").Continues(unknown));
  EXPECT_FALSE(rig.policy->ModuleDecision("im").Continues(rig.policy->ModuleDecision("coding")));
}

TEST(ModuleGate, ManagedProfileReplacesTheEnterpriseOne) {
  Rig rig;
  rig.Write("{}");
  rig.policy->PublishEnterprisePolicy(Json::parse(R"({"featureProfile":{"disabled":{"im":true}}})"), std::nullopt, 1);
  EXPECT_FALSE(rig.policy->ModuleEnabled("im"));
  rig.Write(R"({"featureProfile":{"disabled":{}}})");
  EXPECT_TRUE(rig.policy->ModuleEnabled("im"));
  rig.policy->ClearEnterprisePolicy();
  rig.Write("{}");
  EXPECT_TRUE(rig.policy->ModuleEnabled("im"));
}

TEST(ModuleGate, CachedAnswersLastFiveSecondsUnlessAPolicyChangeComesIn) {
  Rig rig;
  rig.Write(R"({"featureProfile":{"disabled":{"im":true}}})");
  EXPECT_FALSE(rig.policy->ModuleEnabledCached("im"));
  WriteFileForTest(rig.file, "{}");  // Changed without an announcement.
  rig.clock.Advance(seconds(1));
  EXPECT_FALSE(rig.policy->ModuleEnabledCached("im"));
  rig.clock.Advance(seconds(5));
  EXPECT_TRUE(rig.policy->ModuleEnabledCached("im"));
  rig.Write(R"({"featureProfile":{"disabled":{"im":true}}})");
  EXPECT_FALSE(rig.policy->ModuleEnabledCached("im"));
  // A new enterprise generation keys a new map.
  WriteFileForTest(rig.file, "{}");
  rig.policy->PublishEnterprisePolicy(Json::object(), std::nullopt, 4);
  EXPECT_TRUE(rig.policy->ModuleEnabledCached("im"));
}

TEST(EntryGate, ReasonWords) {
  const struct {
    const char* name;
    ReleaseAvailabilityPort port;
    std::string managed;
    std::optional<Json> enforced;
    std::optional<Json> defaults;
    EntryGateRequest request;
    bool allowed;
    std::string reason;
  } cases[] = {
      {"empty request", {}, "{}", std::nullopt, std::nullopt, {}, true, ""},
      {"module off", {}, R"({"featureProfile":{"disabled":{"im":true}}})", std::nullopt, std::nullopt,
       {"", "im", ""}, false, "module-off"},
      {"managed false", {}, R"({"computerUseAllowed":false})", Json::parse(R"({"computerUseAllowed":true})"),
       std::nullopt, {"", "", "computerUseAllowed"}, false, "managed-disabled"},
      {"enterprise false", {}, "{}", Json::parse(R"({"computerUseAllowed":false})"), std::nullopt,
       {"", "", "computerUseAllowed"}, false, "org-disabled"},
      {"false only in defaults", {}, "{}", Json::object(), Json::parse(R"({"computerUseAllowed":false})"),
       {"", "", "computerUseAllowed"}, true, ""},
      {"managed text is no boolean", {}, R"({"computerUseAllowed":"false"})",
       Json::parse(R"({"computerUseAllowed":false})"), std::nullopt, {"", "", "computerUseAllowed"}, false,
       "org-disabled"},
      {"pre-switch off: release ignored", {.remote_release_availability = [] { return false; }, .report = {}}, "{}",
       std::nullopt, std::nullopt, {"settings.engines", "", ""}, true, ""},
      {"no reader", {.remote_release_availability = [] { return true; }, .report = {}},
       R"({"featureProfile":{"disabled":{"im":true}}})", std::nullopt, std::nullopt, {"settings.engines", "im", ""},
       false, "release-unverified"},
      {"closed",
       {.remote_release_availability = [] { return true; },
        .report = [] { return ReleaseReport{true, {}, {{"settings.engines", "release-closed"}}}; }},
       "{}", std::nullopt, std::nullopt, {"settings.engines", "", ""}, false, "release-closed"},
      {"open, then the module",
       {.remote_release_availability = [] { return true; },
        .report = [] { return ReleaseReport{true, {{"settings.engines", true}}, {}}; }},
       R"({"featureProfile":{"disabled":{"im":true}}})", std::nullopt, std::nullopt, {"settings.engines", "im", ""},
       false, "module-off"},
      {"report disabled",
       {.remote_release_availability = [] { return true; },
        .report = [] { return ReleaseReport{false, {{"settings.engines", true}}, {}}; }},
       "{}", std::nullopt, std::nullopt, {"settings.engines", "", ""}, false, "release-unverified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.port);
    rig.Write(c.managed);
    if (c.enforced || c.defaults) rig.policy->PublishEnterprisePolicy(c.enforced, c.defaults, 1);
    const EntryGateDecision d = rig.policy->ResolveEntryGate(c.request);
    EXPECT_EQ(d.allowed, c.allowed);
    EXPECT_EQ(d.reason, c.reason);
  }
}

TEST(GovernedValues, PrecedenceOverTheManagedFileAndEnterpriseLayers) {
  Rig rig;
  rig.Write(R"({"swarmAllowed":"no", "defaultModel":"  ", "allowedModels":[], "disabledMcpServers":"x",
                "telemetryEndpoint":" https://m ", "disabledTelemetrySignals":[" page_view "]})");
  rig.policy->PublishEnterprisePolicy(
      Json::parse(R"({"swarmAllowed":false, "defaultModel":"e", "allowedModels":["e"],
                      "disabledMcpServers":["s", 1, " "]})"),
      Json::parse(R"({"councilAllowed":false, "defaultProvider":"d", "auditEndpoint":"https://a"})"), 3);
  EXPECT_EQ(rig.policy->PolicyBool("swarmAllowed", true), (std::pair<bool, std::string>{false, "enterprise"}));
  EXPECT_EQ(rig.policy->PolicyBool("councilAllowed", true), (std::pair<bool, std::string>{true, ""}));
  EXPECT_EQ(rig.policy->PolicyString("defaultModel"), "e");
  EXPECT_EQ(rig.policy->PolicyString("defaultProvider"), "d");
  EXPECT_EQ(rig.policy->PolicyStringSource("defaultProvider").source, "");
  EXPECT_EQ(rig.policy->PolicyStringSource("telemetryEndpoint").value, "https://m");
  EXPECT_TRUE(rig.policy->PolicyStringList("allowedModels").empty());
  EXPECT_EQ(rig.policy->PolicyStringListSource("allowedModels").source, "managed");
  EXPECT_EQ(rig.policy->PolicyStringList("disabledMcpServers"), std::vector<std::string>{"s"});
  EXPECT_TRUE(rig.policy->GovernancePresent());
  EXPECT_EQ(rig.policy->PolicyOutboundURL("telemetryEndpoint").url, "https://m");
  EXPECT_TRUE(rig.policy->PolicyOutboundURL("defaultModel").refused);
  EXPECT_TRUE(rig.policy->TelemetrySignalDisabled("page_view"));
  EXPECT_FALSE(rig.policy->TelemetrySignalDisabled("click"));
}

TEST(GovernedValues, GovernanceStateAndDigest) {
  Rig rig;
  const struct {
    const char* name;
    std::string content;
    bool present;
    bool face;
    bool unsettled;
    std::string refusal;
  } cases[] = {
      {"empty file", "", false, false, true, ""},
      {"unknown keys only", R"({"mystery":1})", false, false, false, ""},
      {"catalogue key", R"({"auditEndpoint":"https://a"})", true, true, false, ""},
      {"invalid JSON", "{", false, false, true, "parse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.Write(c.content);
    const NativeGovernanceReading r = rig.policy->ReadNativeGovernance();
    EXPECT_EQ(rig.policy->GovernancePresent(), c.present);
    EXPECT_EQ(r.present, c.present);
    EXPECT_EQ(r.managed_face, c.face);
    EXPECT_EQ(r.unsettled, c.unsettled);
    EXPECT_EQ(r.refusal, c.refusal);
    EXPECT_EQ(r.stamp.empty(), !c.unsettled);
    if (c.unsettled) {
      EXPECT_TRUE(r.stamp.starts_with(fmt::format("true/{}/", c.content.size()))) << r.stamp;
    }
  }

  rig.Write(R"({"mystery":1})");
  const auto first = rig.policy->GovernanceInputDigest();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(rig.policy->GovernanceInputDigest().value(), *first);
  rig.Write(R"({"mystery":1, "other":2})");
  const std::string second = rig.policy->GovernanceInputDigest().value();
  EXPECT_NE(second, *first);
  rig.policy->PublishEnterprisePolicy(Json::object(), std::nullopt, 1);
  EXPECT_NE(rig.policy->GovernanceInputDigest().value(), second);
}

TEST(GovernedValues, RunningKernelFeatures) {
  Rig rig;
  EXPECT_FALSE(rig.policy->RunningKernelAdvertises("memory_embedder_lock_v1"));
  std::vector<std::string> features = {"memory_embedder_lock_v1"};
  rig.policy->SetRunningKernelFeatures(features);
  features.clear();
  EXPECT_TRUE(rig.policy->RunningKernelAdvertises("memory_embedder_lock_v1"));
  EXPECT_FALSE(rig.policy->RunningKernelAdvertises(""));
}

}  // namespace
}  // namespace zolt::managedsettings

namespace zolt::managedsettings {
namespace {

TEST(ModuleGate, OfTwoOverlappingReadsTheOneBegunLaterWins) {
  testsupport::TempHome home;
  const fs::path file = home.Write("managed-settings.json", R"({"featureProfile":{"disabled":{"im":true}}})");
  const fs::path next = home.Write("next.json", R"({"featureProfile":{"disabled":{"im":false}}})");
  ManagedSettings* policy = nullptr;
  int calls = 0;
  auto opener = [&](const fs::path& path) -> Result<sys::File> {
    sys::File opened = TRY(datafile::Open(path));
    if (++calls == 1) {
      // The first read has its (old) file open; a second read begins and ends
      // before the first one finishes.
      fs::rename(next, file);
      EXPECT_TRUE(policy->ModuleDecision("im").Enabled());
    }
    return opened;
  };
  ManagedSettings owner({.default_path = file, .opener = opener});
  policy = &owner;
  const ModuleReceipt late = owner.ModuleDecision("im");  // Read the old content, finished last.
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(late.Enabled());
  EXPECT_TRUE(owner.ModuleEnabled("im"));
}

}  // namespace
}  // namespace zolt::managedsettings

namespace zolt::managedsettings {
namespace {

TEST(ModuleGate, AnAnswerComputedWhileAPolicyChangeCameInIsNotKept) {
  testsupport::TempHome home;
  const fs::path file = home.Write("managed-settings.json", R"({"featureProfile":{"disabled":{"im":true}}})");
  clock::FakeClock fake(std::chrono::system_clock::now() + std::chrono::hours(1));
  ManagedSettings* policy = nullptr;
  int opens = 0;
  auto opener = [&](const fs::path& path) -> Result<sys::File> {
    if (++opens == 1) policy->InvalidateCaches();  // The change arrives mid-read.
    return datafile::Open(path);
  };
  ManagedSettings owner({.default_path = file, .clock = &fake, .opener = opener});
  policy = &owner;
  EXPECT_FALSE(owner.ModuleEnabledCached("im"));
  EXPECT_FALSE(owner.ModuleEnabledCached("im"));
  EXPECT_EQ(opens, 2);  // Neither the gate nor the read cache kept the first answer.
  EXPECT_FALSE(owner.ModuleEnabledCached("im"));
  EXPECT_EQ(opens, 2);  // The second answer was kept.
}

}  // namespace
}  // namespace zolt::managedsettings

namespace zolt::managedsettings {
namespace {

TEST(EntryGate, TheReleaseReaderCanBeReplaced) {
  Rig rig({.remote_release_availability = [] { return true; }, .report = {}});
  const EntryGateRequest request{.release_feature = "settings.engines", .module = "", .policy_key = ""};
  EXPECT_EQ(rig.policy->ResolveEntryGate(request).reason, "release-unverified");
  rig.policy->SetReleaseAvailabilityReader([] { return ReleaseReport{true, {{"settings.engines", true}}, {}}; });
  EXPECT_TRUE(rig.policy->ResolveEntryGate(request).allowed);
  rig.policy->SetReleaseAvailabilityReader(
      [] { return ReleaseReport{true, {}, {{"settings.engines", "release-closed"}}}; });
  EXPECT_EQ(rig.policy->ResolveEntryGate(request).reason, "release-closed");
  rig.policy->SetReleaseAvailabilityReader(nullptr);
  EXPECT_EQ(rig.policy->ResolveEntryGate(request).reason, "release-unverified");
}

}  // namespace
}  // namespace zolt::managedsettings
