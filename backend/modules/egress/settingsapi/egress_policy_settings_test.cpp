#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "backend/modules/egress/settingsapi/egress_policy_settings.h"
#include "testsupport/temp_home.h"

namespace zolt::egress {
namespace {

namespace fs = std::filesystem;
using testsupport::TempHome;
using Json = nlohmann::json;

struct Fixture {
  TempHome home;
  fs::path managed = home.root() / "managed-settings.json";
  EgressPolicySettings api{home.agent_home(), [this] { return managed; }, {}};
  fs::path Settings() const { return home.agent_home() / "settings.json"; }
  Json SettingsJson() const { return Json::parse(*TempHome::Read(Settings())); }
};

TEST(EgressPolicySettings, AddStoresTheCanonicalFormOnce) {
  Fixture f;
  f.home.Write("settings.json", R"({"theme":"dark","egressPolicy":{"note":"keep"}})");
  auto added = f.api.AuthEgressPolicyAddDomain("  Example.COM ");
  ASSERT_TRUE(added.has_value()) << added.error().Text();
  EXPECT_EQ(*added, (EgressPolicyDto{false, {"example.com"}, false}));
  EXPECT_TRUE(f.api.AuthEgressPolicyAddDomain("EXAMPLE.com.").has_value());
  const Json doc = f.SettingsJson();
  EXPECT_EQ(doc["theme"], "dark");
  EXPECT_EQ(doc["egressPolicy"], (Json{{"note", "keep"}, {"enabled", false}, {"allowedDomains", {"example.com"}}}));
  EXPECT_EQ(*f.api.AuthEgressPolicy(), (EgressPolicyDto{false, {"example.com"}, false}));
}

TEST(EgressPolicySettings, BareDomainChecks) {
  const struct {
    const char* in;
    const char* error;
  } cases[] = {
      {"  ", "domain must not be empty"},
      {"*.example.com", "wildcard entries are not accepted: \"*.example.com\""},
      {"https://example.com", "enter a bare domain, not a URL: \"https://example.com\""},
      {"user@example.com", "enter a bare domain, not a URL: \"user@example.com\""},
      {"example.com:443", "domain must not carry a port or whitespace: \"example.com:443\""},
      {"::1", "domain must not carry a port or whitespace: \"::1\""},
      {"a..b", "not a valid domain: \"a..b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = CanonicalBareEgressDomain(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
  }
  EXPECT_EQ(*CanonicalBareEgressDomain("10.0.0.1"), "10.0.0.1");
}

TEST(EgressPolicySettings, The201stDomainIsRefused) {
  Fixture f;
  Json domains = Json::array();
  for (int i = 0; i < 200; ++i) domains.push_back(fmt::format("h{}.example", i));
  f.home.Write("settings.json", Json{{"egressPolicy", {{"enabled", true}, {"allowedDomains", domains}}}}.dump());
  auto refused = f.api.AuthEgressPolicyAddDomain("new.example");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "allowedDomains is capped at 200 entries");
  EXPECT_TRUE(f.api.AuthEgressPolicyAddDomain("H7.example").has_value());  // Already listed: no change.
  EXPECT_EQ(f.SettingsJson()["egressPolicy"]["allowedDomains"].size(), 200u);
}

TEST(EgressPolicySettings, AManagedNodeLocksEveryEdit) {
  Fixture f;
  f.home.Write("settings.json", R"({"egressPolicy":{"enabled":false}})");
  const std::string before = *TempHome::Read(f.Settings());
  std::ofstream(f.managed) << R"({"egressPolicy":{"enabled":true}})";
  EXPECT_EQ(*f.api.AuthEgressPolicy(), (EgressPolicyDto{true, {}, true}));
  const Result<EgressPolicyDto> edits[] = {f.api.AuthSaveEgressPolicyEnabled(true),
                                           f.api.AuthEgressPolicyAddDomain("a.example"),
                                           f.api.AuthEgressPolicyRemoveDomain("a.example")};
  for (const auto& edit : edits) {
    ASSERT_FALSE(edit.has_value());
    EXPECT_EQ(edit.error().Text(), "egress policy is locked by managed settings");
  }
  EXPECT_EQ(TempHome::Read(f.Settings()), before);
}

TEST(EgressPolicySettings, RefusedEditsLeaveAMalformedFileByteIdentical) {
  const struct {
    const char* content;
    const char* error;
  } cases[] = {
      {R"({"egressPolicy":"on"})",
       "egressPolicy in settings.json is not an object: repair it before editing the policy"},
      {R"({"egressPolicy":{"enabled":"yes"}})",
       "egressPolicy.enabled in settings.json is not a boolean: repair it before editing the policy"},
      {R"({"egressPolicy":{"allowedDomains":[1]}})",
       "egressPolicy.allowedDomains in settings.json contains a non-string entry: repair it before editing the policy"},
      {"{not json", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    Fixture f;
    f.home.Write("settings.json", c.content);
    auto r = f.api.AuthEgressPolicyAddDomain("example.com");
    ASSERT_FALSE(r.has_value());
    if (c.error != nullptr) {
      EXPECT_EQ(r.error().Text(), c.error);
    }
    EXPECT_EQ(TempHome::Read(f.Settings()), c.content);
  }
}

TEST(EgressPolicySettings, RemoveMatchesCanonicalFormsAndTurningOffAnEmptyNodeRemovesIt) {
  Fixture f;
  f.home.Write("settings.json", R"({"egressPolicy":{"enabled":true,"allowedDomains":["example.com.","keep.example"]}})");
  EXPECT_EQ(*f.api.AuthEgressPolicyRemoveDomain("EXAMPLE.com"), (EgressPolicyDto{true, {"keep.example"}, false}));
  EXPECT_TRUE(f.api.AuthEgressPolicyRemoveDomain("keep.example").has_value());
  EXPECT_EQ(*f.api.AuthSaveEgressPolicyEnabled(false), (EgressPolicyDto{false, {}, false}));
  EXPECT_FALSE(f.SettingsJson().contains("egressPolicy"));
}

TEST(EgressPolicySettings, AnUnreadableManagedFileKeepsThePolicyLocked) {
  Fixture f;
  std::ofstream(f.managed) << "{broken";
  auto shown = f.api.AuthEgressPolicy();
  ASSERT_FALSE(shown.has_value());
  EXPECT_TRUE(shown.error().Text().starts_with("managed settings file " + f.managed.string() + " is unreadable (invalid JSON"));
  auto edit = f.api.AuthSaveEgressPolicyEnabled(true);
  ASSERT_FALSE(edit.has_value());
  EXPECT_TRUE(edit.error().Text().ends_with("egress policy stays locked until it is repaired"));
  EXPECT_FALSE(fs::exists(f.Settings()));
}

}  // namespace
}  // namespace zolt::egress
