#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/contract/clock/clock.h"
#include "backend/modules/managed-settings/governed/governed.h"
#include "backend/modules/managed-settings/impl/managed_settings_testing.h"
#include "backend/primitives/applog/capture_testing.h"
#include "backend/primitives/auditport/auditport.h"
#include "testsupport/temp_home.h"

namespace zolt::managedsettings {
namespace {

namespace fs = std::filesystem;

struct Rig {
  testsupport::TempHome home;
  fs::path managed = home.root() / "etc" / "managed-settings.json";
  clock::FakeClock clock{std::chrono::system_clock::now()};
  ManagedSettings policy{ManagedSettings::Options{.default_path = managed, .clock = &clock}};
  GovernedSettings governed{policy};

  void Manage(const std::string& content) {
    WriteFileForTest(managed, content);
    policy.InvalidateCaches();
  }
  nlohmann::json Settings() const {
    return nlohmann::json::parse(testsupport::TempHome::Read(home.agent_home() / "settings.json").value_or("null"));
  }
};

TEST(RecallCeiling, GovernedWorldsAndTheEvolutionModule) {
  const struct {
    const char* name;
    const char* managed;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing governed", "{}", {}},
      {"sorted and distinct", R"({"disabledRecallWorlds":["work"," home ","work",""]})", {"home", "work"}},
      {"evolution off", R"({"featureProfile":{"disabled":{"evolution":true}}})", {"evolution"}},
      {"evolution named and off",
       R"({"disabledRecallWorlds":["evolution","a"],"featureProfile":{"disabled":{"evolution":true}}})",
       {"a", "evolution"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Manage(c.managed);
    EXPECT_EQ(rig.governed.RecallCeiling(), c.want);
  }
}

TEST(RecallCeiling, PublishedIntoTheEngineSettings) {
  Rig rig;
  rig.home.Write("settings.json", R"({"keep":1,"recall":{"mode":"x","disabledWorlds":["old"]}})");
  rig.Manage(R"({"disabledRecallWorlds":["b","a"]})");
  ASSERT_TRUE(rig.governed.PublishRecallCeiling(rig.home.agent_home()));
  EXPECT_EQ(rig.Settings()["recall"], (nlohmann::json{{"mode", "x"}, {"disabledWorlds", {"a", "b"}}}));
  EXPECT_EQ(rig.Settings()["keep"], 1);

  // The same ceiling again leaves the file as it is.
  const fs::path file = rig.home.agent_home() / "settings.json";
  const auto old_time = fs::last_write_time(file) - std::chrono::hours(1);
  fs::last_write_time(file, old_time);
  ASSERT_TRUE(rig.governed.PublishRecallCeiling(rig.home.agent_home()));
  EXPECT_EQ(fs::last_write_time(file), old_time);

  // An empty ceiling removes the list, and "recall" once nothing else is left.
  rig.Manage("{}");
  ASSERT_TRUE(rig.governed.PublishRecallCeiling(rig.home.agent_home()));
  EXPECT_EQ(rig.Settings()["recall"], (nlohmann::json{{"mode", "x"}}));
  rig.home.Write("settings.json", R"({"recall":{"disabledWorlds":["a"]}})");
  ASSERT_TRUE(rig.governed.PublishRecallCeiling(rig.home.agent_home()));
  EXPECT_FALSE(rig.Settings().contains("recall"));

  const Result<void> blank = rig.governed.PublishRecallCeiling(" ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "agent directory is not configured; cannot publish the recall ceiling");
}

class SkillsDirNames : public applog::CapturedLogTest {};

TEST_F(SkillsDirNames, OnlyDotNamesAndEachRefusalLoggedOnce) {
  Rig rig;
  const struct {
    const char* configured;
    const char* want;
    bool warned;
  } cases[] = {
      {"", ".zolt-company", false},
      {".acme-company", ".acme-company", false},
      {"acme", ".zolt-company", true},
      {"acme", ".zolt-company", false},  // The same refused value again.
      {".", ".zolt-company", true},
      {"..", ".zolt-company", true},
      {".a/b", ".zolt-company", true},
      {".a\\\\b", ".zolt-company", true},
      {"acme", ".zolt-company", true},  // Refused again after another value.
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    rig.Manage(std::string(R"({"skillsCompanyDirName":")") + c.configured + "\"}");
    const std::size_t before = sink_.Writes().size();
    EXPECT_EQ(rig.governed.SkillsDotDirName("skillsCompanyDirName", ".zolt-company"), c.want);
    const auto writes = sink_.Writes();
    std::size_t warnings = 0;
    for (std::size_t i = before; i < writes.size(); ++i) {
      if (writes[i].find("configured skills directory name refused") != std::string::npos) {
        ++warnings;
        EXPECT_NE(writes[i].find("key=skillsCompanyDirName"), std::string::npos) << writes[i];
      }
    }
    EXPECT_EQ(warnings, c.warned ? 1u : 0u);
  }
  EXPECT_TRUE(IsDotDirName(".x"));
  EXPECT_FALSE(IsDotDirName("x."));
}

TEST(ToolchainGate, RefusesEveryCallAndAuditsOnce) {
  auditport::ResetForTest();
  RecordingAudit audit;
  Rig rig;
  EXPECT_TRUE(rig.governed.ToolchainInstallAllowed());
  rig.Manage(R"({"toolchainInstallAllowed":false})");
  EXPECT_FALSE(rig.governed.ToolchainInstallAllowed());
  EXPECT_FALSE(rig.governed.ToolchainInstallAllowed());
  const auto events = audit.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "policy_refused");
  EXPECT_EQ(events[0].module, "self-update");
  auditport::ResetForTest();
}

TEST(ReleaseSync, PermittedUnlessGovernedOff) {
  const struct {
    const char* name;
    const char* managed;
    std::optional<Json> enforced;
    bool permitted;
    const char* reason;
  } cases[] = {
      {"not governed", "{}", std::nullopt, true, ""},
      {"allowed", R"({"releaseConfigSyncAllowed":true})", Json{{"releaseConfigSyncAllowed", false}}, true, ""},
      {"managed off", R"({"releaseConfigSyncAllowed":false})", std::nullopt, false, "release_sync_managed_disabled"},
      {"org off", "{}", Json{{"releaseConfigSyncAllowed", false}}, false, "release_sync_org_disabled"},
      {"not a boolean", R"({"releaseConfigSyncAllowed":"no"})", std::nullopt, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Manage(c.managed);
    if (c.enforced) rig.policy.PublishEnterprisePolicy(c.enforced, std::nullopt, 1);
    const ReleaseSyncPermission permission = ReleaseSyncPermitted(rig.policy);
    EXPECT_EQ(permission.permitted, c.permitted);
    EXPECT_EQ(permission.reason, c.reason);
  }
}

}  // namespace
}  // namespace zolt::managedsettings
