// The engine's traffic really passes the router it is given: the engine
// stand-in, started with the proxy variables a spawn pins, fetches through
// its own HTTP client.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/providerproxy/proxy_test_util.h"
#include "backend/adapters/sidecar/providerproxy/router.h"
#include "backend/adapters/sidecar/providerproxy/selection.h"
#include "backend/adapters/sidecar/spawnenv/policy.h"
#include "backend/primitives/netproxy/testing/proxy_servers.h"
#include "standins/engine/standin_process.h"
#include "testsupport/loopback_server.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar::providerproxy {
namespace {

using namespace testutil;
using netproxy::testing::ProxyOptions;
using netproxy::testing::TestProxy;
namespace standin = standin::engine::testing;

// The stand-in engine with the router pinned into its environment, serving
// its API without a token on a loopback port of its own.
class PinnedEngine {
 public:
  PinnedEngine(const testsupport::TempHome& home, const std::string& router_url) {
    home.Write("standin-engine/behaviour.json", R"({"auth_off": true})");
    spawnenv::EnvList env = {"PATH=/usr/bin:/bin", "HOME=" + home.home().string(),
                             "ZOLT_AGENT_DIR=" + home.agent_home().string(), "ZOLT_STANDIN_TEST=1",
                             "ZOLT_GATEWAY_BIND=127.0.0.1:0", "https_proxy=http://inherited.invalid:1"};
    env = daemonEnvWithPinnedProxy(std::move(env), router_url, "settings");
    child_ = std::make_unique<standin::ChildProcess>(
        standin::SpawnOptions{.program = ZOLT_ENGINE_STANDIN, .args = {"gateway", "start", "--foreground"},
                              .env = env, .cwd = home.home()});
    constexpr std::string_view kReady = "zolt gateway: listening on ";
    EXPECT_TRUE(child_->WaitForOutput(kReady)) << child_->Output();
    const std::string output = child_->Output();
    const auto at = output.find(kReady);
    if (at != std::string::npos) {
      const std::string rest = output.substr(at + kReady.size());
      base_ = rest.substr(0, rest.find_first_of(" \r\n"));
    }
  }

  // (status, body, error) of the engine's fetch of `url`.
  nlohmann::json Fetch(const std::string& url, bool tunnel) {
    const nlohmann::json request = {{"url", url}, {"method", "GET"}, {"tunnel", tunnel}};
    const auto answer = standin::HttpCall(base_, "POST", "/api/standin/fetch", {{"Content-Type", "application/json"}},
                                          request.dump(), std::chrono::seconds(40));
    EXPECT_EQ(answer.status, 200) << answer.error << answer.body << child_->Output();
    return nlohmann::json::parse(answer.body, nullptr, false);
  }

 private:
  std::unique_ptr<standin::ChildProcess> child_;
  std::string base_;
};

// Managed policy locking `url` as the proxy while the object lives.
struct LockedProxy {
  explicit LockedProxy(std::string url) { Lock(std::move(url)); }
  ~LockedProxy() { spawnenv::SetManagedPolicyPeek({}); }
  void Lock(std::string url) {
    spawnenv::SetManagedPolicyPeek([url](std::string_view key) {
      return key == "proxyLocked" ? spawnenv::PolicyAnswer{url, true} : spawnenv::PolicyAnswer{};
    });
  }
};

struct EchoTarget {
  testsupport::LoopbackServer server;
  EchoTarget() {
    server.AddRoute({.path = "/echo", .handler = [](const testsupport::HttpRequest& r) {
                       return testsupport::Reply{.body = "echo:" + r.method};
                     }});
    EXPECT_TRUE(server.Start().has_value());
  }
};

TEST(EngineThroughRouter, ProviderTrafficPassesTheProvidersProxyOtherTrafficGoesDirect) {
  testsupport::TempHome home;
  EchoTarget target;
  TestProxy names(TestProxy::Kind::kHttp, ProxyOptions{.hosts = {{"api.anthropic.com", "127.0.0.1"}}});
  ASSERT_TRUE(names.Start().has_value());
  auto tiny = StartTinyproxy(home.root(), "u", "p", fmt::format("127.0.0.1:{}", names.port()));
  if (!tiny) GTEST_SKIP() << "tinyproxy cannot run here";
  home.Write("auth.yaml", fmt::format("anthropic:\n  type: api_key\n  key: k\n  proxy_url: http://u:p@127.0.0.1:{}\n",
                                      tiny->port));
  auto router = providerProxyRouter::Create(home.agent_home());
  const std::string url = router->ensureStarted().value();
  ASSERT_FALSE(url.empty());
  PinnedEngine engine(home, url);

  const auto provider = engine.Fetch(fmt::format("http://api.anthropic.com:{}/echo", target.server.port()), true);
  EXPECT_EQ(provider["status"], 200) << provider.dump();
  EXPECT_EQ(provider["body"], "echo:GET");
  const auto direct = engine.Fetch(target.server.url("/echo"), true);
  EXPECT_EQ(direct["status"], 200) << direct.dump();

  const std::string log = ReadFileText(tiny->log);
  EXPECT_NE(log.find(fmt::format("CONNECT api.anthropic.com:{}", target.server.port())), std::string::npos) << log;
  EXPECT_EQ(log.find("127.0.0.1:" + std::to_string(target.server.port())), std::string::npos) << log;
  const auto relayed = names.requests();
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed.front().target, fmt::format("api.anthropic.com:{}", target.server.port()));
  for (const auto& seen : target.server.requests()) {
    EXPECT_EQ(seen.Header("Proxy-Authorization"), "");
    EXPECT_EQ(seen.Header("Proxy-Connection"), "");
  }
  router->close();
}

TEST(EngineThroughRouter, LockedSocksProxyWithLoginCarriesEveryTarget) {
  testsupport::TempHome home;
  EchoTarget target;
  auto socks = StartMicrosocks("u", "p");
  if (!socks) GTEST_SKIP() << "microsocks cannot run here";
  LockedProxy locked(fmt::format("socks5h://u:p@127.0.0.1:{}", socks->port));
  auto router = providerProxyRouter::Create(home.agent_home());
  const std::string url = router->ensureStarted().value();
  ASSERT_FALSE(url.empty());
  PinnedEngine engine(home, url);
  for (const bool tunnel : {true, false}) {
    const auto fetched = engine.Fetch(target.server.url("/echo"), tunnel);
    EXPECT_EQ(fetched["status"], 200) << fetched.dump();
    EXPECT_EQ(fetched["body"], "echo:GET");
  }
  // The proxy really is in the path: with a wrong password nothing gets through.
  locked.Lock(fmt::format("socks5h://u:wrong@127.0.0.1:{}", socks->port));
  for (const bool tunnel : {true, false}) EXPECT_NE(engine.Fetch(target.server.url("/echo"), tunnel)["status"], 200);
  router->close();
}

}  // namespace
}  // namespace zolt::sidecar::providerproxy
