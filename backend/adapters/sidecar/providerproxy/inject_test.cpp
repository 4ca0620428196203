#include "backend/adapters/sidecar/providerproxy/inject.h"

#include <gtest/gtest.h>

#include "backend/adapters/sidecar/providerproxy/proxy_test_util.h"
#include "backend/adapters/sidecar/providerproxy/router.h"
#include "backend/primitives/netproxy/system_proxy.h"
#include "backend/primitives/netproxy/testing/proxy_servers.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar::providerproxy {
namespace {

using netproxy::testing::TestProxy;

std::optional<std::string> Value(const spawnenv::EnvList& env, std::string_view name) {
  std::optional<std::string> out;
  for (const auto& entry : env) {
    if (entry.starts_with(std::string(name) + "=")) out = entry.substr(name.size() + 1);
  }
  return out;
}

// Installs a system proxy resolver answering `https` and `http` and removes it
// (and retires every hop) when the test ends.
struct FakeSystem {
  FakeSystem(std::string https, std::string http, std::vector<std::string> bypass = {}) {
    SetSystemProxyResolver([https, http](std::string_view scheme) { return scheme == "https" ? https : http; });
    SetSystemProxyBypassSupplier([bypass] { return bypass; });
  }
  ~FakeSystem() {
    SetSystemProxyResolver({});
    SetSystemProxyBypassSupplier({});
    for (auto& hop : detachSystemProxyHopsNotNamedBy({})) hop->close();
  }
};

TEST(InjectSystemProxyEnv, SocksSystemProxyGetsOneBridgeForAllSixVariables) {
  TestProxy socks(TestProxy::Kind::kSocks5, {.user = "u", .password = "p"});
  ASSERT_TRUE(socks.Start().has_value());
  const std::string socks_url = fmt::format("socks5://u:p@127.0.0.1:{}", socks.port());
  FakeSystem system(socks_url, socks_url, {"*.corp.test", "intranet"});
  const spawnenv::EnvList env = injectSystemProxyEnv({"PATH=/bin", "HTTP_PROXY=", "NO_PROXY=localhost, ,localhost"});

  const auto bridge = Value(env, "HTTPS_PROXY");
  ASSERT_TRUE(bridge.has_value());
  EXPECT_TRUE(bridge->starts_with("http://zolt:")) << *bridge;
  for (const char* name : {"https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    EXPECT_EQ(Value(env, name), bridge) << name;
  }
  EXPECT_EQ(Value(env, "ZOLT_PROXY_ORIGIN"), fmt::format("os-system;socks5://127.0.0.1:{}", socks.port()));
  EXPECT_EQ(std::count(env.begin(), env.end(), "HTTP_PROXY="), 0);
  EXPECT_EQ(Value(env, "NO_PROXY"), "localhost,*.corp.test,intranet");
  EXPECT_EQ(Value(env, "no_proxy"), std::nullopt);

  const DaemonProxyFacts facts = daemonProxyFactsFrom(env);
  EXPECT_EQ(facts.Source, "os-system");
  EXPECT_EQ(facts.Upstream, fmt::format("socks5://127.0.0.1:{}", socks.port()));
  EXPECT_EQ(facts.Proxy.find("zolt:"), std::string::npos) << facts.Proxy;
  EXPECT_EQ(facts.Bypass, "localhost,*.corp.test,intranet");

  // The bridge really carries traffic through the SOCKS proxy, with its login.
  const auto address = testutil::SplitRouterURL(*bridge);
  sys::UniqueFd fd = testutil::ConnectLoopback(address.port);
  ASSERT_TRUE(testutil::SendAll(fd.get(), "CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\nProxy-Authorization: " +
                                              address.authorization + "\r\n\r\n"));
  std::string answer;
  testutil::ReadUntil(fd.get(), answer, "\r\n\r\n");
  ASSERT_FALSE(socks.requests().empty());
  EXPECT_EQ(socks.requests().front().user, "u");

  // The next spawn reuses the running bridge.
  EXPECT_EQ(Value(injectSystemProxyEnv({}), "HTTPS_PROXY"), bridge);
}

TEST(InjectSystemProxyEnv, WhatTheEnvironmentAlreadyNamesStays) {
  FakeSystem system("http://sys.test:3128", "http://sys.test:3128");
  const spawnenv::EnvList own = {"http_proxy=http://mine.test:1", "PATH=/bin"};
  EXPECT_EQ(injectSystemProxyEnv(own), own);

  const spawnenv::EnvList env = injectSystemProxyEnv({"HTTP_PROXY=", "ZOLT_PROXY_ORIGIN="});
  const spawnenv::EnvList expected = {"HTTPS_PROXY=http://sys.test:3128", "https_proxy=http://sys.test:3128",
                                      "HTTP_PROXY=http://sys.test:3128", "http_proxy=http://sys.test:3128",
                                      "ZOLT_PROXY_ORIGIN=os-system"};
  EXPECT_EQ(env, expected);
}

TEST(InjectSystemProxyEnv, NothingWithoutAResolverOrASystemProxy) {
  EXPECT_EQ(injectSystemProxyEnv({"HTTP_PROXY="}), spawnenv::EnvList{"HTTP_PROXY="});
  FakeSystem system("", "not a url at all ://");
  EXPECT_EQ(injectSystemProxyEnv({"A=1"}), spawnenv::EnvList{"A=1"});
}

TEST(NoProxyPatterns, JoinKeepsFirstSeenOrderAndStarStays) {
  EXPECT_EQ(joinNoProxyPatterns(" a, ,b,a ,c", {"b", "d", "", "d"}), "a,b,c,d");
  const struct {
    spawnenv::EnvList env;
    spawnenv::EnvList merged;
  } cases[] = {
      {{"NO_PROXY=*"}, {"NO_PROXY=*"}},
      {{"no_proxy=a"}, {"no_proxy=a,x"}},
      {{"PATH=/bin"}, {"PATH=/bin", "NO_PROXY=x", "no_proxy=x"}},
      {{"NO_PROXY= * ", "no_proxy=b"}, {"NO_PROXY= * ", "no_proxy=b,x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(mergeNoProxyPatterns(c.env, {"x"}), c.merged);
}

TEST(DaemonProxyFacts, UserVariablesAreInheritedAndNeverShowCredentials) {
  const struct {
    spawnenv::EnvList env;
    DaemonProxyFacts facts;
  } cases[] = {
      {{"https_proxy=http://me:secret@corp.test:8080"}, {"http://corp.test:8080", "inherited", "", ""}},
      {{"HTTP_PROXY=http://zolt:s@127.0.0.1:5", "ZOLT_PROXY_ORIGIN= settings ", "no_proxy=a"},
       {"http://127.0.0.1:5", "settings", "", "a"}},
      {{"ALL_PROXY=::bad::", "ZOLT_PROXY_ORIGIN=egress-policy;http://up.test"}, {"", "egress-policy", "http://up.test", ""}},
      {{"NO_PROXY=b"}, {"", "", "", "b"}},
  };
  for (const auto& c : cases) {
    const DaemonProxyFacts facts = daemonProxyFactsFrom(c.env);
    EXPECT_EQ(facts.Proxy, c.facts.Proxy);
    EXPECT_EQ(facts.Source, c.facts.Source);
    EXPECT_EQ(facts.Upstream, c.facts.Upstream);
    EXPECT_EQ(facts.Bypass, c.facts.Bypass);
  }
}

}  // namespace
}  // namespace zolt::sidecar::providerproxy
