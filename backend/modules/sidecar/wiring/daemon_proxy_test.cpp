// The engine's system-proxy hooks as the governance boot step installs them,
// over real settings.json files and the network layer's managed proxy slot.

#include "backend/modules/sidecar/wiring/daemon_proxy.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "backend/adapters/sidecar/providerproxy/inject.h"
#include "backend/adapters/sidecar/providerproxy/router.h"
#include "backend/primitives/netproxy/proxy.h"
#include "backend/primitives/netproxy/system_proxy.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar::wiring {
namespace {

class DaemonSystemProxy : public ::testing::Test {
 protected:
  void SetUp() override { WireDaemonSystemProxy(home_.agent_home(), nullptr); }
  void TearDown() override {
    netproxy::SetManagedProxyResolver({});
    providerproxy::SetSystemProxyResolver({});
    providerproxy::SetSystemProxyBypassSupplier({});
    providerproxy::SetSystemProxyFollow({}, {});
  }
  void Settings(const std::string& text) {
    std::ofstream(home_.agent_home() / "settings.json") << text;
  }
  static void Managed(std::string url, bool locked) {
    netproxy::SetManagedProxyResolver([url, locked] { return netproxy::ManagedProxy{.url = url, .locked = locked}; });
  }

  testsupport::TempHome home_;
};

TEST_F(DaemonSystemProxy, FollowingIsAllowedOnlyWithoutAProxyOfTheUsersOrThePolicys) {
  const struct {
    const char* name;
    std::string settings;  // "" leaves settings.json absent.
    bool locked;
    bool allowed;
  } cases[] = {
      {"no settings", "", false, true},
      {"global proxy empty", R"({"globalProxyURL":""})", false, true},
      {"global proxy set", R"({"globalProxyURL":"http://user-proxy.test:3128"})", false, false},
      {"settings unreadable", R"({"globalProxyURL":7})", false, false},
      {"policy fixes the proxy", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home_.agent_home() / "settings.json");
    if (!c.settings.empty()) Settings(c.settings);
    if (c.locked) Managed("http://policy-proxy.test:8080", true);
    EXPECT_EQ(daemonSystemProxyFollowAllowed(), c.allowed);
    EXPECT_EQ(providerproxy::followSystemProxyAllowed(), c.allowed) << "the installed follow rule differs";
    netproxy::SetManagedProxyResolver({});
  }
}

TEST_F(DaemonSystemProxy, TheResolverAnswersHTTPAndHTTPSWhileFollowingIsOn) {
  // The machine's proxy from the environment leg.
  testsupport::ScopedEnv env;
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) {
    env.Set(name, "http://machine-proxy.test:3128");
  }
  for (const char* name : {"NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy", "REQUEST_METHOD"}) env.Set(name, std::nullopt);
  netproxy::ResetEnvironmentProxyForTest();
  const auto installed = providerproxy::InstalledSystemProxyResolver();
  ASSERT_TRUE(installed);
  const struct {
    const char* name;
    std::string settings;
    std::string scheme;
    std::string proxy;
  } cases[] = {
      {"http", "", "http", "http://machine-proxy.test:3128"},
      {"https", R"({"followSystemProxy":true})", "https", "http://machine-proxy.test:3128"},
      {"switched off, http", R"({"followSystemProxy":false})", "http", ""},
      {"switched off, https", R"({"followSystemProxy":false})", "https", ""},
      {"socks5", "", "socks5", ""},
      {"ftp", "", "ftp", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home_.agent_home() / "settings.json");
    if (!c.settings.empty()) Settings(c.settings);
    EXPECT_EQ(daemonSystemProxyForScheme(c.scheme), c.proxy);
    EXPECT_EQ(installed(c.scheme), c.proxy);
  }
  netproxy::ResetEnvironmentProxyForTest();
}

// End to end through the engine's environment: the installed hooks decide what
// the injection gives the engine, from the session's proxy settings.
TEST_F(DaemonSystemProxy, TheEngineFollowsTheSessionProxyUnlessTheUserSaysOtherwise) {
  testsupport::ScopedEnv env;
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                           "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
    env.Set(name, std::nullopt);
  }
  netproxy::ResetEnvironmentProxyForTest();
  netproxy::SetInternetSettingsReaderForTest([] {
    return netproxy::InternetSettings{
        .ProxyEnable = 1, .ProxyServer = "127.0.0.1:3128", .ProxyOverride = "*.corp.test;<local>"};
  });
  auto value = [](const spawnenv::EnvList& list, std::string_view name) {
    std::optional<std::string> out;
    for (const auto& entry : list) {
      if (entry.starts_with(std::string(name) + "=")) out = entry.substr(name.size() + 1);
    }
    return out;
  };

  const spawnenv::EnvList followed = providerproxy::injectSystemProxyEnv({});
  const auto shell = value(followed, "HTTPS_PROXY");
  ASSERT_TRUE(shell.has_value());
  EXPECT_TRUE(shell->starts_with("http://zolt:")) << *shell;
  EXPECT_EQ(value(followed, "ALL_PROXY"), shell);
  EXPECT_EQ(value(followed, "ZOLT_PROXY_ORIGIN"), "os-system;http://127.0.0.1:3128");
  EXPECT_EQ(value(followed, "NO_PROXY"), ".corp.test");

  // A global proxy of the user's own: the system proxy itself, not followed.
  Settings(R"({"globalProxyURL":"http://mine.test:1"})");
  const spawnenv::EnvList plain = providerproxy::injectSystemProxyEnv({});
  EXPECT_EQ(value(plain, "HTTPS_PROXY"), "http://127.0.0.1:3128");
  EXPECT_EQ(value(plain, "ALL_PROXY"), std::nullopt);
  EXPECT_EQ(value(plain, "ZOLT_PROXY_ORIGIN"), "os-system");

  Settings(R"({"followSystemProxy":false})");
  EXPECT_EQ(providerproxy::injectSystemProxyEnv({"A=1"}), spawnenv::EnvList{"A=1"});

  for (auto& hop : providerproxy::detachSystemProxyHopsNotNamedBy({})) hop->close();
  netproxy::SetInternetSettingsReaderForTest({});
  netproxy::ResetEnvironmentProxyForTest();
}

}  // namespace
}  // namespace zolt::sidecar::wiring
