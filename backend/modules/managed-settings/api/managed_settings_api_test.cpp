#include <atomic>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "backend/contract/clock/clock.h"
#include "backend/modules/managed-settings/api/managed_settings_api.h"
#include "backend/modules/managed-settings/impl/managed_settings_testing.h"
#include "backend/modules/managed-settings/service/catalogue.h"
#include "testsupport/temp_home.h"

namespace zolt::managedsettings {
namespace {

namespace fs = std::filesystem;

struct Rig {
  testsupport::TempHome home;
  fs::path managed = home.root() / "etc" / "managed-settings.json";
  clock::FakeClock clock{std::chrono::system_clock::now()};
  ManagedSettings policy{ManagedSettings::Options{.default_path = managed, .clock = &clock}};
  std::atomic<int> notified{0};
  ManagedSettingsAPI api{policy, home.agent_home()};

  Rig() { policy.AddPolicyChangeObserver([this] { ++notified; }); }
  const PolicyReportRow* Row(const PolicyReport& report, const std::string& key) {
    for (const PolicyReportRow& row : report.rows) {
      if (row.key == key) return &row;
    }
    return nullptr;
  }
};

TEST(PolicyReport, EveryKeyWithItsValueSourceAndLock) {
  Rig rig;
  WriteFileForTest(rig.managed, R"({"permissionMode":"allow","adminOnlyKey":7})");
  rig.home.Write("settings.json", R"({"permissionMode":"bypass","mcpAllowed":false,"userOnly":1})");
  rig.home.Write("settings.local.json", R"({"mcpAllowed":true})");
  rig.policy.PublishEnterprisePolicy(Json{{"telemetryEnabled", false}},
                                     Json{{"disableBypassPermissions", true}, {"skillsCompanyDirName", ".corp"}}, 3);
  const PolicyReport report = rig.api.Report();

  const struct {
    const char* key;
    Json effective;
    const char* source;
    bool locked;
    bool known;
    const char* category;
    bool default_inert;
    Json scopes;
  } cases[] = {
      {"permissionMode", "allow", "managed", true, true, "permissions", false,
       Json{{"managed", "allow"}, {"user", "bypass"}}},
      {"adminOnlyKey", 7, "managed", true, false, "other", false, Json{{"managed", 7}}},
      {"userOnly", 1, "user", false, false, "other", false, Json{{"user", 1}}},
      {"disableBypassPermissions", true, "enterprise", false, true, "permissions", true,
       Json{{"enterprise", true}}},
      {"skillsCompanyDirName", ".corp", "enterprise", false, true, "plugins", false, Json{{"enterprise", ".corp"}}},
      {"skillsCompanyPersonalDirName", ".zolt-company-personal", "default", false, true, "plugins", false,
       Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const PolicyReportRow* row = rig.Row(report, c.key);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->effective, c.effective);
    EXPECT_EQ(row->source, c.source);
    EXPECT_EQ(row->locked, c.locked);
    EXPECT_EQ(row->known, c.known);
    EXPECT_EQ(row->category, c.category);
    EXPECT_EQ(row->default_inert, c.default_inert);
    EXPECT_EQ(row->scopes, c.scopes);
  }

  // Rows by category in catalogue order, then by key; each key once.
  std::map<std::string, int> seen;
  for (std::size_t i = 0; i < report.rows.size(); ++i) {
    EXPECT_EQ(++seen[report.rows[i].key], 1) << report.rows[i].key;
    if (i == 0) continue;
    const PolicyReportRow& a = report.rows[i - 1];
    const PolicyReportRow& b = report.rows[i];
    const auto rank = [&](const std::string& c) {
      return std::find(report.categories.begin(), report.categories.end(), c) - report.categories.begin();
    };
    EXPECT_TRUE(rank(a.category) < rank(b.category) || (a.category == b.category && a.key < b.key))
        << a.key << " before " << b.key;
  }
  // The catalogue without the release key, and the keys it does not know.
  std::size_t unknown = 0;
  for (const char* key : {"adminOnlyKey", "userOnly", "mcpAllowed", "telemetryEnabled"}) {
    if (FindPolicyDef(key) == nullptr) ++unknown;
    EXPECT_NE(rig.Row(report, key), nullptr) << key;
  }
  EXPECT_EQ(report.rows.size(), PolicyCatalogue().size() - 1 + unknown);
  EXPECT_EQ(rig.Row(report, "releaseConfigSyncAllowed"), nullptr) << "its pre-switch is off";

  ASSERT_EQ(report.files.size(), 3u);
  EXPECT_EQ(report.files[0].scope, "managed");
  EXPECT_FALSE(report.files[0].writable);
  EXPECT_EQ(report.files[0].key_count, 2);
  EXPECT_EQ(report.files[1].scope, "project");
  EXPECT_EQ(report.files[1].path, (rig.home.agent_home() / "settings.local.json").string());
  EXPECT_TRUE(report.files[1].writable);
  EXPECT_EQ(report.files[2].scope, "user");
  EXPECT_EQ(report.files[2].key_count, 3);
}

TEST(PolicyReport, NothingSetAndBrokenFiles) {
  Rig rig;
  rig.home.Write("settings.json", "{not json");
  const PolicyReport report = rig.api.Report();
  const PolicyReportRow* mode = rig.Row(report, "permissionMode");
  ASSERT_NE(mode, nullptr);
  EXPECT_EQ(mode->effective, "ask");
  EXPECT_EQ(mode->source, "default");
  EXPECT_FALSE(mode->locked);
  EXPECT_FALSE(report.files[0].exists);
  EXPECT_TRUE(report.files[2].exists);
  EXPECT_FALSE(report.files[2].parsed);
  EXPECT_EQ(report.files[2].error, "invalid JSON: syntax error");

  const Json encoded = report;
  EXPECT_TRUE(encoded["enterprise"].is_null());
  EXPECT_EQ(encoded["rows"][0].count("defaultInert"), 0u);
  EXPECT_EQ(encoded["files"][2]["keyCount"], 0);
}

TEST(PolicyReport, AChangedManagedFileNotifiesOnce) {
  Rig rig;
  WriteFileForTest(rig.managed, R"({"permissionMode":"allow"})");
  (void)rig.api.Report();
  EXPECT_EQ(rig.notified, 0) << "the first shape is no change";
  WriteFileForTest(rig.managed, R"({"permissionMode":"ask","mcpAllowed":false})");
  rig.policy.InvalidateCaches();
  const PolicyReport report = rig.api.Report();
  EXPECT_EQ(rig.notified, 1);
  EXPECT_EQ(rig.Row(report, "mcpAllowed")->source, "managed");
  (void)rig.api.Report();
  EXPECT_EQ(rig.notified, 1);
}

TEST(PolicyReport, KeysTheEngineReadsAndTheReleaseKey) {
  const PolicyDef* embedder = FindPolicyDef("memoryEmbedder");
  ASSERT_NE(embedder, nullptr);
  const struct {
    const char* name;
    bool advertised;
    const char* managed;
    std::optional<Json> enforced;
    bool enforced_row;
    std::string_view description;
  } cases[] = {
      {"engine does not read it", false, R"({"memoryEmbedder":"openai"})", std::nullopt, false, embedder->desc},
      {"a value it takes", true, R"({"memoryEmbedder":"openai"})", std::nullopt, true,
       embedder->desc_while_kernel_reads},
      {"a value it cannot take", true, R"({"memoryEmbedder":"other"})", std::nullopt, false,
       embedder->desc_while_kernel_ignores},
      {"enforced by the organisation", true, "{}", Json{{"memoryEmbedder", "nope"}}, false,
       embedder->desc_while_kernel_ignores},
      {"not governed", true, "{}", std::nullopt, true, embedder->desc_while_kernel_reads},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    WriteFileForTest(rig.managed, c.managed);
    if (c.enforced) rig.policy.PublishEnterprisePolicy(c.enforced, std::nullopt, 1);
    if (c.advertised) rig.policy.SetRunningKernelFeatures(std::vector<std::string>{"memory_embedder_lock_v1"});
    const PolicyReport report = rig.api.Report();
    const PolicyReportRow* row = rig.Row(report, "memoryEmbedder");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->enforced, c.enforced_row);
    EXPECT_EQ(row->description, c.description);
  }

  // With its pre-switch on, the release key is listed and enforced.
  testsupport::TempHome home;
  ManagedSettings policy{ManagedSettings::Options{
      .default_path = home.root() / "managed.json",
      .release_availability = {.remote_release_availability = [] { return true; }, .report = {}}}};
  ManagedSettingsAPI api{policy, home.agent_home()};
  const PolicyReport report = api.Report();
  const auto row = std::find_if(report.rows.begin(), report.rows.end(),
                                [](const PolicyReportRow& r) { return r.key == "releaseConfigSyncAllowed"; });
  ASSERT_NE(row, report.rows.end());
  EXPECT_TRUE(row->enforced);
  EXPECT_EQ(report.rows.size(), PolicyCatalogue().size());
}

TEST(ResetScope, OnlyTheUsersOwnFilesAndWithABackup) {
  const struct {
    const char* scope;
    const char* file;
    const char* error;
  } cases[] = {
      {"managed", nullptr, "managed scope is administrator-owned and cannot be reset"},
      {"Users", nullptr, "unknown scope \"Users\""},
      {"user", "settings.json", nullptr},
      {"project", "settings.local.json", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    Rig rig;
    const std::string before = R"({"permissionMode":"bypass"})";
    WriteFileForTest(rig.managed, before);
    const fs::path user = rig.home.Write("settings.json", before);
    const fs::path project = rig.home.Write("settings.local.json", before);
    const Result<void> reset = rig.api.ResetScope(c.scope);
    if (c.error != nullptr) {
      ASSERT_FALSE(reset);
      EXPECT_EQ(reset.error().Text(), c.error);
      for (const fs::path& p : {user, project, rig.managed}) {
        EXPECT_EQ(testsupport::TempHome::Read(p), before) << p;
        EXPECT_FALSE(fs::exists(p.string() + ".bak")) << p;
      }
      continue;
    }
    ASSERT_TRUE(reset) << reset.error().Text();
    const fs::path target = rig.home.agent_home() / c.file;
    EXPECT_EQ(testsupport::TempHome::Read(target), "{}\n");
    EXPECT_EQ(testsupport::TempHome::Read(target.string() + ".bak"), before);
    EXPECT_EQ(testsupport::TempHome::Read(rig.managed), before);
  }
}

TEST(ResetScope, AMissingUserFileIsCreatedEmptyWithoutBackup) {
  Rig rig;
  fs::remove_all(rig.home.agent_home());
  ASSERT_TRUE(rig.api.ResetScope("user"));
  EXPECT_EQ(testsupport::TempHome::Read(rig.home.agent_home() / "settings.json"), "{}\n");
  EXPECT_FALSE(fs::exists(rig.home.agent_home() / "settings.json.bak"));
}

TEST(ManagedValues, ReadTheManagedFileAlone) {
  Rig rig;
  WriteFileForTest(rig.managed, R"({"minVersion":"  1.2.3 ","hosts":[" a ",3,"","b"],"num":5})");
  rig.policy.PublishEnterprisePolicy(Json{{"other", "x"}, {"num", "7"}}, std::nullopt, 1);
  EXPECT_EQ(ManagedString(rig.policy, "minVersion"), "1.2.3");
  EXPECT_EQ(ManagedString(rig.policy, "num"), "");
  EXPECT_EQ(ManagedString(rig.policy, "other"), "");
  EXPECT_EQ(ManagedStringList(rig.policy, "hosts"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ManagedStringList(rig.policy, "minVersion").empty());
}

}  // namespace
}  // namespace zolt::managedsettings
