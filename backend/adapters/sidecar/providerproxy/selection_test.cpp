#include "backend/adapters/sidecar/providerproxy/selection.h"

#include <gtest/gtest.h>

#include "backend/adapters/sidecar/spawnenv/policy.h"
#include "backend/primitives/applog/capture_testing.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar::providerproxy {
namespace {

TEST(ParseProviderProxyURL, AcceptsWhatPeopleTypeAndNamesWhatItRefuses) {
  const struct {
    const char* text;
    const char* scheme;  // Empty: refused.
    const char* error;
  } cases[] = {
      {"127.0.0.1:3128", "http", ""},
      {"HTTPS://proxy.test", "https", ""},
      {"socks5h://u:p@proxy.test:1080", "socks5h", ""},
      {"socks5://proxy.test", "socks5", ""},
      {"http://", "", "invalid proxy url"},
      {"ftp://proxy.test", "", "unsupported proxy scheme"},
      {"", "", "empty proxy url"},
      {"   ", "", "empty proxy url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parseProviderProxyURL(c.text);
    if (*c.scheme) {
      ASSERT_TRUE(url.has_value()) << url.error().Text();
      EXPECT_EQ(url->scheme, c.scheme);
    } else {
      ASSERT_FALSE(url.has_value());
      EXPECT_EQ(url.error().Text(), c.error);
    }
  }
}

class ProviderProxySettings : public applog::CapturedLogTest {
 protected:
  testsupport::TempHome home_;
};

TEST_F(ProviderProxySettings, CorruptSettingsAfterAGoodReadKeepTheGoodValueWithOneWarning) {
  home_.Write("settings.json", R"({"globalProxyURL":"  http://good.test:8080  "})");
  EXPECT_EQ(readProviderGlobalProxy(home_.agent_home()), "http://good.test:8080");
  for (const std::string corrupt : {R"({"globalProxyURL":42})", "{not json", R"(["a"])"}) {
    home_.Write("settings.json", corrupt);
    EXPECT_EQ(readProviderGlobalProxy(home_.agent_home()), "http://good.test:8080") << corrupt;
  }
  home_.Write("settings.json", R"({"globalProxyURL":42})");
  auto direct = ReadGlobalProxyURL(home_.agent_home());
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().Text(), "settings.json globalProxyURL is not a string");

  const std::string log = sink_.All();
  const std::string warning = "sidecar: could not read globalProxyURL; keeping the last value read";
  ASSERT_NE(log.find(warning), std::string::npos) << log;
  EXPECT_EQ(log.find(warning), log.rfind(warning)) << log;

  // A good read ends the run; the next failure warns again.
  home_.Write("settings.json", R"({"globalProxyURL":"http://next.test"})");
  EXPECT_EQ(readProviderGlobalProxy(home_.agent_home()), "http://next.test");
  home_.Write("settings.json", "{");
  EXPECT_EQ(readProviderGlobalProxy(home_.agent_home()), "http://next.test");
  const std::string after = sink_.All();
  EXPECT_NE(after.find(warning), after.rfind(warning));
}

TEST_F(ProviderProxySettings, FollowSystemProxyIsOnUnlessABooleanSaysOff) {
  const struct {
    const char* content;  // nullptr: no file.
    bool follow;
  } cases[] = {
      {nullptr, true},
      {R"({"followSystemProxy":false})", false},
      {R"({"followSystemProxy":true})", true},
      {R"({"followSystemProxy":"false"})", true},
      {"{broken", true},
      {"", true},
  };
  for (const auto& c : cases) {
    testsupport::TempHome home;
    if (c.content) home.Write("settings.json", c.content);
    EXPECT_EQ(FollowSystemProxyEnabled(home.agent_home()), c.follow) << (c.content ? c.content : "(none)");
  }
}

TEST_F(ProviderProxySettings, ActiveInstanceEntryWinsForTheDefaultProviderOnly) {
  home_.Write("auth.yaml",
              "openai:\n  proxy_url: http://main.test:1\n"
              "openai.instances.work:\n  proxy_url: http://work.test:2\n"
              "anthropic:\n  proxy_url: http://anthropic.test:3\n  proxy_enabled: false\n"
              "google:\n  use_global_proxy: true\n"
              "google.instances.work:\n  proxy_url: http://google-work.test:4\n");
  home_.Write("settings.json",
              R"({"defaultProvider":"openai","defaultInstanceId":"work","globalProxyURL":"http://global.test:9"})");
  const auto& agent = home_.agent_home();
  EXPECT_EQ(providerProxyURLForActiveInstance(agent, "openai"), "http://work.test:2");
  // Not the default provider: its bare entry, whatever instance is selected.
  EXPECT_EQ(providerProxyURLForActiveInstance(agent, "google"), "http://global.test:9");
  EXPECT_EQ(providerProxyURLForActiveInstance(agent, "anthropic"), "");
  EXPECT_EQ(providerProxyURLForActiveInstance(agent, "mistral"), "");

  home_.Write("settings.json", R"({"defaultProvider":"openai","defaultInstanceId":"gone"})");
  EXPECT_EQ(providerProxyURLForActiveInstance(agent, "openai"), "http://main.test:1");
  home_.Write("settings.json", R"({"defaultProvider":"openai","defaultInstanceId":" default "})");
  EXPECT_EQ(providerProxyURLForActiveInstance(agent, "openai"), "http://main.test:1");
}

TEST_F(ProviderProxySettings, SwitchedOffProxiesDoNotCountAsSomethingToServe) {
  const struct {
    const char* auth;
    const char* settings;
    bool has;
  } cases[] = {
      {"anthropic:\n  proxy_url: http://p.test\n  proxy_enabled: false\n", "{}", false},
      {"anthropic:\n  proxy_url: http://p.test\n", "{}", true},
      {"anthropic:\n  proxy_url: '  '\n", "{}", false},
      {"anthropic:\n  use_global_proxy: true\n", "{}", false},
      {"anthropic:\n  use_global_proxy: true\n", R"({"globalProxyURL":"http://g.test"})", true},
      {"openai.instances.x:\n  proxy_url: http://p.test\n", "{}", true},
      {"- not a map\n", "{}", false},
  };
  for (const auto& c : cases) {
    testsupport::TempHome home;
    home.Write("auth.yaml", c.auth);
    home.Write("settings.json", c.settings);
    EXPECT_EQ(hasProviderProxyConfig(home.agent_home()), c.has) << c.auth << c.settings;
  }
}

TEST_F(ProviderProxySettings, GovernedDefaultProviderReplacesTheUsersOnly) {
  home_.Write("settings.json", R"({"defaultProvider":"openai","defaultInstanceId":"work"})");
  spawnenv::SetManagedPolicyPeek([](std::string_view key) {
    return key == "defaultProvider" ? spawnenv::PolicyAnswer{" anthropic ", true} : spawnenv::PolicyAnswer{};
  });
  const auto [provider, instance] = readProviderDefaultSelection(home_.agent_home());
  spawnenv::SetManagedPolicyPeek({});  // Nothing above throws: the reads answer values.
  EXPECT_EQ(provider, "anthropic");
  EXPECT_EQ(instance, "work");
  EXPECT_EQ(readUserProviderDefaultSelection(home_.agent_home()).first, "openai");
}

TEST(DaemonEnvWithPinnedProxy, LeavesOneEntryOfEachNameAtTheEnd) {
  const spawnenv::EnvList env = {"PATH=/bin",       "https_proxy=http://old", "ZOLT_PROXY_ORIGIN=x",
                                 "Http_Proxy=keep", "=C:=weird",              "NO_PROXY=localhost"};
  const spawnenv::EnvList pinned = daemonEnvWithPinnedProxy(env, "http://zolt:s@127.0.0.1:9", "settings");
  const spawnenv::EnvList expected = {"PATH=/bin",
                                      "Http_Proxy=keep",
                                      "=C:=weird",
                                      "NO_PROXY=localhost",
                                      "HTTP_PROXY=http://zolt:s@127.0.0.1:9",
                                      "HTTPS_PROXY=http://zolt:s@127.0.0.1:9",
                                      "ALL_PROXY=http://zolt:s@127.0.0.1:9",
                                      "http_proxy=http://zolt:s@127.0.0.1:9",
                                      "https_proxy=http://zolt:s@127.0.0.1:9",
                                      "all_proxy=http://zolt:s@127.0.0.1:9",
                                      "ZOLT_PROXY_ORIGIN=settings"};
  EXPECT_EQ(pinned, expected);
  EXPECT_EQ(daemonEnvWithPinnedProxy(env, "  ", "settings"), env);
}

}  // namespace
}  // namespace zolt::sidecar::providerproxy
