#include "backend/primitives/buildenv/hub_environment.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/scoped_env.h"

namespace zolt::buildenv {
namespace {

using testsupport::ScopedEnv;

TEST(HubEnvironment, BuiltInsComeFromTheBuildSettings) {
  EXPECT_EQ(Production().name, "production");
  EXPECT_EQ(Production().web_base, ZOLT_HUB_PRODUCTION_WEB_BASE);
  EXPECT_EQ(Staging().name, "staging");
  EXPECT_EQ(Staging().web_base, ZOLT_HUB_STAGING_WEB_BASE);
  EXPECT_NE(Production().Host(), Staging().Host());

  const Environment& env = Staging();
  const std::string base = ZOLT_HUB_STAGING_WEB_BASE;
  EXPECT_EQ(env.oauth_base, base + "/oauth");
  EXPECT_EQ(env.account_base, base + "/api/hub/account");
  EXPECT_EQ(env.a2a_base, base + "/api/hub/a2a");
  EXPECT_EQ(env.org_base, base + "/api/hub/org");
  EXPECT_EQ(env.billing_base, base + "/api/hub/billing");
  EXPECT_EQ(env.node_hub_url, base);
  EXPECT_EQ(env.DeviceVerificationURL(), base + "/device");
  EXPECT_EQ(env.AccountBillingURL(), base + "/pricing");
}

TEST(HubEnvironment, ResolvePicksTheFirstQualifyingSource) {
  const struct {
    const char* name;
    std::optional<std::string> web_base_var;
    std::optional<std::string> env_var;
    std::string override_text;
    std::string web_base;  // Of the environment in force.
    std::string env_name;
    bool explicit_choice;
    std::string source;
  } cases[] = {
      {"web base with trailing slashes", "https://hub.acme.test//", std::nullopt, "",
       "https://hub.acme.test", "custom", true, "ZOLT_TOLLAN_WEB_BASE"},
      {"http web base is passed over", "http://hub.acme.test", std::nullopt, "",
       ZOLT_HUB_PRODUCTION_WEB_BASE, "production", false, "production floor"},
      {"upper-case scheme keeps its case", " HTTPS://Hub.Acme.Test:8443/base ", std::nullopt, "",
       "HTTPS://Hub.Acme.Test:8443/base", "custom", true, "ZOLT_TOLLAN_WEB_BASE"},
      {"environment name Staging", std::nullopt, "Staging", "",
       ZOLT_HUB_STAGING_WEB_BASE, "staging", true, "ZOLT_TOLLAN_ENV"},
      {"any other name is production, explicitly", std::nullopt, "qa", "staging",
       ZOLT_HUB_PRODUCTION_WEB_BASE, "production", true, "ZOLT_TOLLAN_ENV"},
      {"blank name is passed over", "", "  ", "",
       ZOLT_HUB_PRODUCTION_WEB_BASE, "production", false, "production floor"},
      {"web base wins over the name", "https://a.test", "staging", "staging",
       "https://a.test", "custom", true, "ZOLT_TOLLAN_WEB_BASE"},
      {"nothing set", std::nullopt, std::nullopt, "",
       ZOLT_HUB_PRODUCTION_WEB_BASE, "production", false, "production floor"},
      {"override staging", std::nullopt, std::nullopt, " Staging ",
       ZOLT_HUB_STAGING_WEB_BASE, "staging", true, "debug lab override"},
      {"override with an https origin", std::nullopt, std::nullopt, "https://lab.acme.test/",
       "https://lab.acme.test", "custom", true, "debug lab override"},
      {"override with an http origin", std::nullopt, std::nullopt, "http://lab.acme.test",
       ZOLT_HUB_PRODUCTION_WEB_BASE, "production", false, "production floor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv web("ZOLT_TOLLAN_WEB_BASE", c.web_base_var);
    const ScopedEnv name("ZOLT_TOLLAN_ENV", c.env_var);
    const Resolution got = ResolveExplained(c.override_text);
    EXPECT_EQ(got.environment.web_base, c.web_base);
    EXPECT_EQ(got.environment.name, c.env_name);
    EXPECT_EQ(got.environment.oauth_base, c.web_base + "/oauth");
    EXPECT_EQ(got.selection, (Selection{c.explicit_choice, c.source}));
    EXPECT_EQ(Resolve(c.override_text), got.environment);
  }
}

TEST(HubEnvironment, LookupsFallBackToProduction) {
  EXPECT_TRUE(Named(" PRODUCTION ").ok);
  EXPECT_EQ(Named("staging").environment, Staging());
  const Lookup unknown = Named("custom");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.environment, Production());

  EXPECT_FALSE(FromWebBase("https://").ok);  // Trailing slashes go first, and "https:" is no origin.
  EXPECT_FALSE(FromWebBase("///").ok);
  EXPECT_FALSE(FromWebBase("ftp://x.test").ok);
  EXPECT_EQ(FromWebBase("https://x.test/sub/").environment.billing_base, "https://x.test/sub/api/hub/billing");

  EXPECT_FALSE(ParseOverride("   ").ok);
  EXPECT_EQ(ParseOverride("staging").environment, Staging());
}

TEST(HubEnvironment, HostIsTheBareLowerCaseHostName) {
  const struct {
    std::string web_base;
    std::string host;
  } cases[] = {
      {"HTTPS://Hub.Acme.Test:8443/base/x", "hub.acme.test"},
      {"https://hub.acme.test", "hub.acme.test"},
      {"http://LOCAL.test/path", "local.test"},
      {"", Production().Host()},
      {"https://", Production().Host()},
      {"https://:443/x", Production().Host()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.web_base);
    Environment env;
    env.web_base = c.web_base;
    EXPECT_EQ(env.Host(), c.host);
  }
  EXPECT_FALSE(Production().Host().empty());
}

}  // namespace
}  // namespace zolt::buildenv
