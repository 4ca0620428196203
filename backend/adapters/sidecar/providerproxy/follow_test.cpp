#include "backend/adapters/sidecar/providerproxy/follow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backend/adapters/sidecar/providerproxy/inject.h"
#include "backend/adapters/sidecar/providerproxy/proxy_test_util.h"
#include "backend/adapters/sidecar/providerproxy/router.h"
#include "backend/adapters/sidecar/providerproxy/selection.h"
#include "backend/primitives/netproxy/testing/proxy_servers.h"
#include "testsupport/loopback_server.h"

namespace zolt::sidecar::providerproxy {
namespace {

using netproxy::testing::TestProxy;
using namespace testutil;

// The system as the follow shell sees it: a proxy URL that the test switches,
// and how many times it was asked.
class FollowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSelfHealCountersForTest();
    SetSystemProxyResolver([this](std::string_view) {
      lookups_.fetch_add(1);
      const std::lock_guard lock(mu_);
      return system_;
    });
    SetSystemProxyFollow([] { return true; }, [this] { refreshes_.fetch_add(1); });
    SetSelfHealSink([this](std::string_view event, const std::map<std::string, std::string>& fields) {
      const std::lock_guard lock(mu_);
      events_.push_back(std::string(event) + " " + fields.at("kind") + " " + fields.at("cause") + " " +
                        fields.at("attempts"));
    });
    target_.AddRoute({.path = "/echo", .handler = [](const testsupport::HttpRequest& r) {
                        return testsupport::Reply{.body = "echo:" + r.method};
                      }});
    ASSERT_TRUE(target_.Start().has_value());
  }
  void TearDown() override {
    for (auto& hop : detachSystemProxyHopsNotNamedBy({})) hop->close();
    SetSystemProxyResolver({});
    SetSystemProxyFollow({}, {});
    SetSelfHealSink({});
  }

  void SetSystem(std::string url) {
    const std::lock_guard lock(mu_);
    system_ = std::move(url);
  }
  // A proxy URL whose port nothing listens on any more.
  static std::string DeadProxy() {
    TestProxy gone(TestProxy::Kind::kHttp);
    EXPECT_TRUE(gone.Start().has_value());
    const auto port = gone.port();
    gone.Stop();
    return fmt::format("http://127.0.0.1:{}", port);
  }
  // Spawns "an engine": the follow shell's URL from the injection.
  std::string Spawn() {
    const spawnenv::EnvList env = injectSystemProxyEnv({});
    for (const auto& entry : env) {
      if (entry.starts_with("HTTPS_PROXY=")) return entry.substr(12);
    }
    ADD_FAILURE() << "no proxy injected";
    return "";
  }
  std::string Tunnel(const RouterAddress& address) {
    sys::UniqueFd fd = ConnectLoopback(address.port);
    const std::string authority = fmt::format("127.0.0.1:{}", target_.port());
    SendAll(fd.get(), fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\nProxy-Authorization: {}\r\n\r\n", authority,
                                  authority, address.authorization));
    std::string answer;
    ReadUntil(fd.get(), answer, "\r\n\r\n");
    if (!answer.starts_with("HTTP/1.1 200")) return answer.substr(0, answer.find("\r\n"));
    SendAll(fd.get(), "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    answer.clear();
    ReadUntil(fd.get(), answer, "echo:GET");
    return answer.find("echo:GET") != std::string::npos ? "ok" : answer;
  }

  std::mutex mu_;
  std::string system_;                 // Guarded by mu_.
  std::vector<std::string> events_;    // Guarded by mu_.
  std::atomic<int> lookups_{0};
  std::atomic<int> refreshes_{0};
  testsupport::LoopbackServer target_;
};

TEST_F(FollowTest, TunnelFollowsTheSystemProxyWhenItsUpstreamDies) {
  TestProxy live(TestProxy::Kind::kHttp);
  ASSERT_TRUE(live.Start().has_value());
  SetSystem(DeadProxy());
  const std::string shell = Spawn();
  ASSERT_FALSE(shell.empty());
  EXPECT_EQ(daemonProxyFactsFrom(injectSystemProxyEnv({})).Source, "os-system");

  SetSystem(fmt::format("http://127.0.0.1:{}", live.port()));
  lookups_ = 0;
  EXPECT_EQ(Tunnel(SplitRouterURL(shell)), "ok");
  EXPECT_EQ(lookups_.load(), 1);
  EXPECT_EQ(refreshes_.load(), 1);
  const SelfHealCounts counts = SelfHealCountersForTest();
  EXPECT_EQ(counts.attempted, 1u);
  EXPECT_EQ(counts.succeeded, 1u);
  EXPECT_EQ(counts.exhausted, 0u);
  EXPECT_EQ(ProxySelfHealDiagnosticsText(),
            "\n## Self-heal · proxy (since launch)\n\n- self_heal.proxy.attempted=1\n- self_heal.proxy.succeeded=1\n");
  {
    const std::lock_guard lock(mu_);
    EXPECT_EQ(events_, (std::vector<std::string>{"self_heal_attempted proxy system_proxy_changed 1",
                                                 "self_heal_succeeded proxy system_proxy_changed 1"}));
  }
  // Diagnostics show the upstream followed now, not the one at spawn.
  const DaemonProxyFacts reflected = reflectFollowShell(daemonProxyFactsFrom(
      {"HTTPS_PROXY=" + shell, "ZOLT_PROXY_ORIGIN=os-system;" + DeadProxy()}));
  EXPECT_EQ(reflected.Upstream, fmt::format("http://127.0.0.1:{}", live.port()));

  // With the system now naming no proxy, the retry goes direct.
  SetSystem(DeadProxy());
  Spawn();
  SetSystem("");
  EXPECT_EQ(Tunnel(SplitRouterURL(shell)), "ok");
}

TEST_F(FollowTest, ConcurrentFailuresOnOneUpstreamAskTheSystemOnce) {
  TestProxy live(TestProxy::Kind::kHttp);
  ASSERT_TRUE(live.Start().has_value());
  SetSystem(DeadProxy());
  const RouterAddress address = SplitRouterURL(Spawn());
  SetSystem(fmt::format("http://127.0.0.1:{}", live.port()));
  lookups_ = 0;
  std::vector<std::string> results(20);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = Tunnel(address); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "ok");
  EXPECT_EQ(lookups_.load(), 1);
  EXPECT_EQ(live.requests().size(), 20u);
}

TEST_F(FollowTest, RequestsWithABodyAreNotRetried) {
  TestProxy live(TestProxy::Kind::kHttp);
  ASSERT_TRUE(live.Start().has_value());
  SetSystem(DeadProxy());
  const RouterAddress address = SplitRouterURL(Spawn());
  SetSystem(fmt::format("http://127.0.0.1:{}", live.port()));
  lookups_ = 0;

  sys::UniqueFd post = ConnectLoopback(address.port);
  SendAll(post.get(), fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\nProxy-Authorization: {}\r\n"
                                  "Content-Length: 4\r\n\r\nbody",
                                  target_.url("/echo"), address.authorization));
  const std::string refused = ReadToEnd(post.get());
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 502 Bad Gateway")) << refused;
  EXPECT_TRUE(refused.ends_with("proxy request failed\n"));
  EXPECT_EQ(lookups_.load(), 0);

  sys::UniqueFd get = ConnectLoopback(address.port);
  SendAll(get.get(), fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\nProxy-Authorization: {}\r\n\r\n",
                                 target_.url("/echo"), address.authorization));
  const std::string retried = ReadToEnd(get.get());
  EXPECT_NE(retried.find("echo:GET"), std::string::npos) << retried;
  EXPECT_EQ(lookups_.load(), 1);
}

TEST_F(FollowTest, RefusedConnectDoesNotAskTheSystemAgain) {
  TestProxy refusing(TestProxy::Kind::kHttp, {.behaviour = netproxy::testing::HttpProxyBehaviour::kAnswer407});
  ASSERT_TRUE(refusing.Start().has_value());
  SetSystem(fmt::format("http://127.0.0.1:{}", refusing.port()));
  const RouterAddress address = SplitRouterURL(Spawn());
  lookups_ = 0;
  EXPECT_EQ(Tunnel(address), "HTTP/1.1 502 Bad Gateway");
  EXPECT_EQ(lookups_.load(), 0);
  EXPECT_EQ(SelfHealCountersForTest().attempted, 0u);
}

TEST_F(FollowTest, RetiredShellRefusesConnectionsUnlessALeaseNamesIt) {
  TestProxy live(TestProxy::Kind::kHttp);
  ASSERT_TRUE(live.Start().has_value());
  SetSystem(fmt::format("http://127.0.0.1:{}", live.port()));
  const std::string first = Spawn();

  // An engine pinned to the provider router names neither the shell nor a
  // bridge; with the egress router holding the shell as its upstream, the
  // shell stays.
  const spawnenv::EnvList pinned = daemonEnvWithPinnedProxy({}, "http://zolt:x@127.0.0.1:1", "settings");
  {
    ProxyHopLease lease(first);
    EXPECT_TRUE(detachSystemProxyHopsNotNamedBy(pinned).empty());
    EXPECT_EQ(Tunnel(SplitRouterURL(first)), "ok");
  }
  auto hops = detachSystemProxyHopsNotNamedBy(pinned);
  ASSERT_EQ(hops.size(), 1u);
  for (auto& hop : hops) hop->close();
  EXPECT_FALSE(ConnectLoopback(SplitRouterURL(first).port).valid());
  EXPECT_EQ(currentFollowShell(), nullptr);

  // The next spawn that follows the system starts a new shell.
  const std::string second = Spawn();
  EXPECT_NE(second, first);
  EXPECT_EQ(Tunnel(SplitRouterURL(second)), "ok");
}

TEST(SelfHealDiagnostics, ListsOnlyCountersThatMoved) {
  ResetSelfHealCountersForTest();
  EXPECT_EQ(ProxySelfHealDiagnosticsText(), "");
}

}  // namespace
}  // namespace zolt::sidecar::providerproxy
