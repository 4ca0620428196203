#include "backend/modules/externalentry/gate.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/contract/clock/clock.h"
#include "backend/modules/managed-settings/impl/managed_settings.h"
#include "backend/modules/managed-settings/impl/managed_settings_testing.h"
#include "backend/primitives/auditport/auditport.h"
#include "testsupport/temp_home.h"

namespace zolt::externalentry {
namespace {

// A policy over a managed file written before the first read; the clock is
// far ahead of the file's time, so the file counts as settled.
struct Policy {
  explicit Policy(const std::string& managed) {
    managedsettings::WriteFileForTest(file, managed);
    settings = std::make_unique<managedsettings::ManagedSettings>(
        managedsettings::ManagedSettings::Options{.default_path = file, .clock = &clock});
  }
  testsupport::TempHome home;
  std::filesystem::path file = home.root() / "managed-settings.json";
  clock::FakeClock clock{std::chrono::system_clock::now() + std::chrono::hours(1)};
  std::unique_ptr<managedsettings::ManagedSettings> settings;
};

struct Audits {
  Audits() {
    auditport::SetEmitter([this](const auditport::Event& e) { events.push_back(e); });
  }
  ~Audits() { auditport::SetEmitter(nullptr); }
  std::vector<auditport::Event> events;
};

TEST(Gate, TheCodingSwitchAndTheSurfaceListAdmitOrBlockWithOneAudit) {
  const struct {
    const char* name;
    std::string managed;
    std::string link;
    bool admitted;
    std::string module;  // Of the audit, when blocked.
    std::string reason;
  } cases[] = {
      {"nothing managed", "{}", "zolt://code?cwd=/w", true, "", ""},
      {"coding off blocks a code link", R"({"featureProfile":{"disabled":{"coding":true}}})", "zolt://code/session/s1",
       false, "coding", "module-off"},
      {"coding off keeps chat", R"({"featureProfile":{"disabled":{"coding":true}}})", "zolt://chat", true, "", ""},
      {"coding off keeps settings", R"({"featureProfile":{"disabled":{"coding":true}}})", "zolt://settings", true, "",
       ""},
      {"listed surface", R"({"deepLinkSurfaces":["Chat"]})", "zolt://chat/groups", true, "", ""},
      {"surface not listed", R"({"deepLinkSurfaces":["Chat"]})", "zolt://code", false, "coding",
       "surface-not-allowed"},
      {"settings pass any list", R"({"deepLinkSurfaces":["Chat"]})", "zolt://settings/models", true, "", ""},
      {"an error entry passes", R"({"featureProfile":{"disabled":{"coding":true}}})", "zolt://code?cwd=x", true, "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Policy policy(c.managed);
    Audits audits;
    const Entry entry = ParseURL(c.link).WithSource("protocol");
    const Entry gated = Gate(*policy.settings, entry);
    if (c.admitted) {
      EXPECT_EQ(gated, entry);
      EXPECT_TRUE(audits.events.empty());
      continue;
    }
    EXPECT_EQ(gated, (Entry{.kind = "error", .source = "protocol", .reason = "feature_gated", .target = entry.surface}));
    ASSERT_EQ(audits.events.size(), 1u);
    const auditport::Event& audit = audits.events[0];
    EXPECT_EQ(audit.name, "external_entry");
    EXPECT_EQ(audit.module, c.module);
    ASSERT_EQ(audit.fields.size(), 3u);
    EXPECT_EQ(audit.fields[0].key, "source");
    EXPECT_EQ(std::get<std::string>(audit.fields[0].value), "protocol");
    EXPECT_EQ(audit.fields[1].key, "reason");
    EXPECT_EQ(std::get<std::string>(audit.fields[1].value), c.reason);
    EXPECT_EQ(audit.fields[2].key, "target_hash");
    EXPECT_TRUE(audit.fields[2].hash);
  }
}

}  // namespace
}  // namespace zolt::externalentry
