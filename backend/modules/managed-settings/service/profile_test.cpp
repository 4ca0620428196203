#include "backend/modules/managed-settings/service/profile.h"

#include <gtest/gtest.h>

namespace zolt::managedsettings {
namespace {

using Json = nlohmann::json;

DistributionProfile Resolve(const char* key, const char* value) {
  const PolicyRow rows[] = {{key, Json::parse(value)}};
  return ResolveDistributionProfile(rows);
}

TEST(DistributionProfile, FeatureProfileSwitchesOffOnlyBooleanNonCoreModules) {
  const DistributionProfile p =
      Resolve("featureProfile", R"({"disabled":{"core":true,"im":true,"x":"yes","coding":false,"":true}})");
  EXPECT_EQ(p.features.disabled, (std::map<std::string, bool, std::less<>>{{"coding", false}, {"im", true}}));
  EXPECT_FALSE(p.features.ModuleEnabled("im"));
  EXPECT_TRUE(p.features.ModuleEnabled("core"));
  EXPECT_TRUE(p.features.ModuleEnabled("x"));
  EXPECT_TRUE(p.features.ModuleEnabled("coding"));
  EXPECT_TRUE(Resolve("featureProfile", R"({"disabled":["im"]})").features.disabled.empty());
}

TEST(DistributionProfile, BrandingAndIdentityFieldsFollowTheirRules) {
  const struct {
    const char* name;
    const char* key;
    const char* value;
    std::string DistributionProfile::*field;
    std::string want;
  } cases[] = {
      {"accent trimmed and lowered", "brandingProfile", R"({"accent":" #ABC "})", &DistributionProfile::accent, "#abc"},
      {"accent six digits", "brandingProfile", R"({"accent":"#A1b2C3"})", &DistributionProfile::accent, "#a1b2c3"},
      {"accent four digits", "brandingProfile", R"({"accent":"#abcd"})", &DistributionProfile::accent, ""},
      {"accent without hash", "brandingProfile", R"({"accent":"abc"})", &DistributionProfile::accent, ""},
      {"accent not hex", "brandingProfile", R"({"accent":"#ggg"})", &DistributionProfile::accent, ""},
      {"icon HTTPS kept as written", "brandingProfile", R"({"iconRef":"HTTPS://X/i.png"})",
       &DistributionProfile::icon_ref, "HTTPS://X/i.png"},
      {"icon ftp", "brandingProfile", R"({"iconRef":"ftp://x/i.png"})", &DistributionProfile::icon_ref, ""},
      {"lockup relative", "brandingProfile", R"({"lockupRef":"img/l.png"})", &DistributionProfile::lockup_ref, ""},
      {"app name", "brandingProfile", R"({"appName":" Acme "})", &DistributionProfile::app_name, " Acme "},
      {"empty provider keeps tollan", "identityProfile", R"({"providerId":""})", &DistributionProfile::provider_id,
       "tollan"},
      {"provider", "identityProfile", R"({"providerId":"corp"})", &DistributionProfile::provider_id, "corp"},
      {"no binding source", "identityProfile", R"({"providerId":"corp"})", &DistributionProfile::binding_source, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DistributionProfile p = Resolve(c.key, c.value);
    EXPECT_EQ(p.*(c.field), c.want);
  }
  const DistributionProfile p = Resolve("brandingProfile", R"({"textOverrides":{"a":"b","":"x","n":1}})");
  EXPECT_EQ(p.text_overrides, (std::map<std::string, std::string>{{"a", "b"}}));
}

TEST(FlagModules, TableExemptionsAndKnownModules) {
  EXPECT_EQ(FlagModule("browserPane"), "browser-pane");
  EXPECT_EQ(FlagModule("bugReport"), "core");
  EXPECT_EQ(FlagModule("noSuchFlag"), "");
  EXPECT_TRUE(FlagExemptFromModule("mcpbBundleTier"));
  EXPECT_FALSE(FlagExemptFromModule("browserPane"));
  EXPECT_EQ(KnownModules().size(), 21u);
  EXPECT_TRUE(IsKnownModule("video-studio"));
  EXPECT_FALSE(IsKnownModule("x"));
}

}  // namespace
}  // namespace zolt::managedsettings
