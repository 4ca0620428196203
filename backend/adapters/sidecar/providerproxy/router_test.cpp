#include "backend/adapters/sidecar/providerproxy/router.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "backend/adapters/sidecar/providerproxy/proxy_test_util.h"
#include "backend/adapters/sidecar/providerproxy/upstream.h"
#include "backend/primitives/netproxy/testing/proxy_servers.h"
#include "testsupport/loopback_server.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar::providerproxy {
namespace {

using namespace testutil;
using netproxy::testing::HttpProxyBehaviour;
using netproxy::testing::ProxyOptions;
using netproxy::testing::TestProxy;
using testsupport::LoopbackServer;

std::string StatusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// Sends one request to the router on a new connection and reads the answer
// until the peer closes or the header and `body_marker` have arrived.
std::string Ask(std::uint16_t port, const std::string& request, std::string_view marker = "\r\n\r\n") {
  sys::UniqueFd fd = ConnectLoopback(port);
  EXPECT_TRUE(fd.valid());
  EXPECT_TRUE(SendAll(fd.get(), request));
  std::string buffer;
  ReadUntil(fd.get(), buffer, marker);
  return buffer;
}

struct Target {
  LoopbackServer server;
  Target() {
    server.AddRoute({.path = "/echo", .handler = [](const testsupport::HttpRequest& r) {
                       return testsupport::Reply{.body = "echo:" + r.method + ":" + r.body};
                     }});
    EXPECT_TRUE(server.Start().has_value());
  }
};

TEST(ProviderProxyRouter, RefusesWhatIsNotItsOwnBasicCredentials) {
  Target target;
  TestProxy upstream(TestProxy::Kind::kHttp);
  ASSERT_TRUE(upstream.Start().has_value());
  auto router = providerProxyRouter::newFixedProviderProxyRouter(fmt::format("127.0.0.1:{}", upstream.port()));
  const std::string url = router->ensureStarted().value();
  const RouterAddress address = SplitRouterURL(url);
  EXPECT_EQ(address.user, "zolt");
  EXPECT_EQ(address.password.size(), 43u);

  const std::string good = base64::Encode("zolt:" + address.password);
  const struct {
    const char* name;
    std::string header;  // Empty: none sent.
    bool admitted;
  } cases[] = {
      {"no header", "", false},
      {"digest scheme", "Digest " + good, false},
      {"undecodable base64", "Basic !!!not-base64!!!", false},
      {"no colon", "Basic " + base64::Encode("zolt" + address.password), false},
      {"wrong password", "Basic " + base64::Encode("zolt:" + std::string(43, 'A')), false},
      {"wrong user", "Basic " + base64::Encode("root:" + address.password), false},
      {"scheme word in lower case", "basic " + good, true},
      {"scheme word as sent usually", "Basic " + good, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n",
                                      target.server.url("/echo"));
    if (!c.header.empty()) request += "Proxy-Authorization: " + c.header + "\r\n";
    const std::string answer = Ask(address.port, request + "\r\n", c.admitted ? "echo:GET:" : "\n\n");
    if (c.admitted) {
      EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
      EXPECT_NE(answer.find("echo:GET:"), std::string::npos);
    } else {
      EXPECT_EQ(StatusLine(answer), "HTTP/1.1 407 Proxy Authentication Required");
      EXPECT_NE(answer.find("Proxy-Authenticate: Basic realm=\"zolt-provider-proxy\"\r\n"), std::string::npos);
      EXPECT_TRUE(answer.ends_with("\r\n\r\nproxy authentication required\n")) << answer;
    }
  }

  const std::string origin_form =
      Ask(address.port, "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nProxy-Authorization: Basic " +
                            good + "\r\n\r\n",
          "required\n");
  EXPECT_EQ(StatusLine(origin_form), "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(origin_form.ends_with("absolute proxy URL required\n")) << origin_form;
  router->close();
}

TEST(ProviderProxyRouter, ForwardedRequestsLoseHopByHopAndConnectionNamedHeaders) {
  Target target;
  TestProxy upstream(TestProxy::Kind::kHttp);
  ASSERT_TRUE(upstream.Start().has_value());
  auto router = providerProxyRouter::newFixedProviderProxyRouter(fmt::format("http://127.0.0.1:{}", upstream.port()));
  const RouterAddress address = SplitRouterURL(router->ensureStarted().value());
  const std::string answer = Ask(
      address.port,
      fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Authorization: {}\r\nConnection: close, X-Drop-Me\r\n"
                  "X-Drop-Me: secret\r\nX-Keep-Me: kept\r\nProxy-Connection: keep-alive\r\nTE: trailers\r\n"
                  "Content-Length: 5\r\n\r\nhello",
                  target.server.url("/echo"), address.authorization),
      "echo:POST:hello");
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
  const auto requests = target.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& seen = requests.front();
  EXPECT_EQ(seen.Header("X-Keep-Me"), "kept");
  for (const char* dropped : {"X-Drop-Me", "Proxy-Authorization", "Proxy-Connection", "TE"}) {
    EXPECT_EQ(seen.Header(dropped), "") << dropped;
  }
  // The upstream proxy was asked in absolute form without our credentials.
  const auto relayed = upstream.requests();
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed.front().kind, "forward");
  EXPECT_EQ(relayed.front().proxy_authorization, "");
  router->close();
}

TEST(ProviderProxyRouter, ProviderHostsTunnelThroughTheirProxyOthersGoDirect) {
  testsupport::TempHome home;
  Target target;
  // tinyproxy resolves nothing itself here: it hands every request on to a
  // recording proxy that maps the provider's name to loopback.
  TestProxy names(TestProxy::Kind::kHttp, ProxyOptions{.hosts = {{"api.anthropic.com", "127.0.0.1"}}});
  ASSERT_TRUE(names.Start().has_value());
  auto tiny = StartTinyproxy(home.root(), "u", "p", fmt::format("127.0.0.1:{}", names.port()));
  if (!tiny) GTEST_SKIP() << "tinyproxy cannot run here";
  home.Write("auth.yaml", fmt::format("anthropic:\n  type: api_key\n  key: k\n  proxy_url: http://u:p@127.0.0.1:{}\n",
                                      tiny->port));
  auto router = providerProxyRouter::Create(home.agent_home());
  const std::string url = router->ensureStarted().value();
  ASSERT_FALSE(url.empty());
  const RouterAddress address = SplitRouterURL(url);

  for (const std::string host : {"api.anthropic.com", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    sys::UniqueFd fd = ConnectLoopback(address.port);
    const std::string authority = fmt::format("{}:{}", host, target.server.port());
    ASSERT_TRUE(SendAll(fd.get(), fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\nProxy-Authorization: {}\r\n\r\n",
                                              authority, authority, address.authorization)));
    std::string buffer;
    ASSERT_TRUE(ReadUntil(fd.get(), buffer, "\r\n\r\n"));
    EXPECT_EQ(buffer, "HTTP/1.1 200 Connection Established\r\n\r\n");
    buffer.clear();
    ASSERT_TRUE(SendAll(fd.get(), "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(ReadUntil(fd.get(), buffer, "echo:GET:")) << buffer;
  }
  const std::string log = ReadFileText(tiny->log);
  EXPECT_NE(log.find("CONNECT api.anthropic.com:"), std::string::npos) << log;
  EXPECT_EQ(log.find("CONNECT 127.0.0.1:"), std::string::npos) << log;
  const auto named = names.requests();
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named.front().target, fmt::format("api.anthropic.com:{}", target.server.port()));
  for (const auto& seen : target.server.requests()) EXPECT_EQ(seen.Header("Proxy-Authorization"), "");
  router->close();
}

TEST(ProviderProxyRouter, SocksUpstreamWithLoginCarriesTunnelsAndPlainRequests) {
  Target target;
  auto socks = StartMicrosocks("u", "p");
  if (!socks) GTEST_SKIP() << "microsocks cannot run here";
  auto router = providerProxyRouter::newFixedProviderProxyRouter(fmt::format("socks5h://u:p@127.0.0.1:{}", socks->port));
  const RouterAddress address = SplitRouterURL(router->ensureStarted().value());

  sys::UniqueFd fd = ConnectLoopback(address.port);
  const std::string authority = fmt::format("127.0.0.1:{}", target.server.port());
  ASSERT_TRUE(SendAll(fd.get(), fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\nProxy-Authorization: {}\r\n\r\n"
                                            "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                            authority, authority, address.authorization)));
  std::string buffer;
  EXPECT_TRUE(ReadUntil(fd.get(), buffer, "echo:GET:")) << buffer;
  EXPECT_TRUE(buffer.starts_with("HTTP/1.1 200 Connection Established\r\n\r\n"));

  const std::string plain = Ask(address.port,
                                fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\nProxy-Authorization: "
                                            "{}\r\n\r\n",
                                            target.server.url("/echo"), address.authorization),
                                "echo:GET:");
  EXPECT_EQ(StatusLine(plain), "HTTP/1.1 200 OK");

  // A wrong password is refused by the proxy: the tunnel cannot be dialled.
  auto refused = providerProxyRouter::newFixedProviderProxyRouter(fmt::format("socks5://u:bad@127.0.0.1:{}", socks->port));
  const RouterAddress refused_address = SplitRouterURL(refused->ensureStarted().value());
  const std::string answer =
      Ask(refused_address.port, fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\nProxy-Authorization: {}\r\n\r\n",
                                            authority, authority, refused_address.authorization),
          "failed\n");
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 502 Bad Gateway");
  EXPECT_TRUE(answer.ends_with("proxy dial failed\n"));
  router->close();
  refused->close();
}

TEST(ProviderProxyRouter, EventStreamReachesTheClientWhileTheUpstreamHoldsItOpen) {
  std::mutex mu;
  std::condition_variable cv;
  bool first_seen = false;
  LoopbackServer server;
  server.AddRoute({.path = "/sse", .stream = [&](const testsupport::HttpRequest&, testsupport::BodyStream& out) {
                     out.Begin(200, {{"Content-Type", "text/event-stream"}});
                     out.Write("data: first\n\n");
                     std::unique_lock lock(mu);
                     // Holds the stream open until the client has the first event.
                     cv.wait_for(lock, std::chrono::seconds(60), [&] { return first_seen; });
                     out.Write("data: second\n\n");
                   }});
  ASSERT_TRUE(server.Start().has_value());
  auto router = providerProxyRouter::newFixedProviderProxyRouter("");
  // A fixed router with no upstream has nothing to serve.
  EXPECT_EQ(router->ensureStarted().value(), "");

  TestProxy upstream(TestProxy::Kind::kHttp);
  ASSERT_TRUE(upstream.Start().has_value());
  router = providerProxyRouter::newFixedProviderProxyRouter(fmt::format("127.0.0.1:{}", upstream.port()));
  const RouterAddress address = SplitRouterURL(router->ensureStarted().value());
  sys::UniqueFd fd = ConnectLoopback(address.port);
  ASSERT_TRUE(SendAll(fd.get(), fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nProxy-Authorization: {}\r\n\r\n",
                                            server.url("/sse"), address.authorization)));
  std::string buffer;
  const bool got_first = ReadUntil(fd.get(), buffer, "data: first\n\n");
  {
    const std::lock_guard lock(mu);
    first_seen = true;
  }
  cv.notify_all();
  ASSERT_TRUE(got_first) << buffer;
  EXPECT_EQ(buffer.find("data: second"), std::string::npos);
  EXPECT_TRUE(ReadUntil(fd.get(), buffer, "data: second\n\n")) << buffer;
  router->close();
}

TEST(ProviderProxyRouter, UpstreamFailuresAnswerBadGateway) {
  SetConnectHandshakeLimitForTest(std::chrono::milliseconds(200));
  const struct {
    const char* name;
    HttpProxyBehaviour behaviour;
    const char* dial_error;
  } cases[] = {
      {"accepts but never answers", HttpProxyBehaviour::kNeverAnswer, "i/o timeout"},
      {"answers 407", HttpProxyBehaviour::kAnswer407, "upstream proxy CONNECT failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestProxy upstream(TestProxy::Kind::kHttp, ProxyOptions{.behaviour = c.behaviour});
    ASSERT_TRUE(upstream.Start().has_value());
    const std::string upstream_url = fmt::format("http://127.0.0.1:{}", upstream.port());
    auto dialled = dialThroughProxy(ctx::Context::Background(), upstream_url, "example.test:443");
    ASSERT_FALSE(dialled.has_value());
    EXPECT_EQ(dialled.error().Text(), c.dial_error);

    auto router = providerProxyRouter::newFixedProviderProxyRouter(upstream_url);
    const RouterAddress address = SplitRouterURL(router->ensureStarted().value());
    const std::string answer = Ask(address.port,
                                   fmt::format("CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n"
                                               "Proxy-Authorization: {}\r\n\r\n",
                                               address.authorization),
                                   "failed\n");
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 502 Bad Gateway");
    EXPECT_TRUE(answer.ends_with("\r\n\r\nproxy dial failed\n")) << answer;
    router->close();
  }
  SetConnectHandshakeLimitForTest({});
}

TEST(ProviderProxyRouter, ContextEndingDuringTheHandshakeReturnsItsError) {
  TestProxy upstream(TestProxy::Kind::kHttp, ProxyOptions{.behaviour = HttpProxyBehaviour::kNeverAnswer});
  ASSERT_TRUE(upstream.Start().has_value());
  auto [context, cancel] = ctx::WithCancel(ctx::Context::Background());
  auto stop = ctx::AfterDelay(std::chrono::milliseconds(50), [cancel = cancel] { cancel(); });
  auto dialled = dialThroughProxy(context, fmt::format("http://127.0.0.1:{}", upstream.port()), "example.test:443");
  ASSERT_FALSE(dialled.has_value());
  EXPECT_TRUE(errors::Is(dialled.error(), ctx::ErrCanceled)) << dialled.error().Text();
}

TEST(ProviderProxyRouter, TheThirtyThirdUpstreamEmptiesTheTransportCache) {
  auto router = providerProxyRouter::Create({});
  std::shared_ptr<netproxy::Transport> first;
  for (int i = 1; i <= 32; ++i) {
    auto transport = router->transportForProxyURL(fmt::format("http://127.0.0.1:{}", 10000 + i));
    ASSERT_TRUE(transport.has_value());
    if (i == 1) first = *transport;
  }
  EXPECT_EQ(router->transportCacheSizeForTest(), 32u);
  EXPECT_EQ(router->transportForProxyURL("http://127.0.0.1:10001").value(), first);
  ASSERT_TRUE(router->transportForProxyURL("http://127.0.0.1:10033").has_value());
  EXPECT_EQ(router->transportCacheSizeForTest(), 1u);
  EXPECT_NE(router->transportForProxyURL("http://127.0.0.1:10001").value(), first);
  EXPECT_FALSE(router->transportForProxyURL("ftp://127.0.0.1:1").has_value());
  EXPECT_EQ(router->transportCacheSizeForTest(), 2u);
}

TEST(ProviderProxyRouter, KeepsItsURLWhileServingAndDrawsANewOneAfterClose) {
  TestProxy upstream(TestProxy::Kind::kHttp);
  ASSERT_TRUE(upstream.Start().has_value());
  auto router = providerProxyRouter::newFixedProviderProxyRouter(fmt::format("127.0.0.1:{}", upstream.port()));
  const std::string first = router->ensureStarted().value();
  EXPECT_EQ(router->ensureStarted().value(), first);
  EXPECT_TRUE(router->alive());
  router->close();
  EXPECT_EQ(router->handedOutURL(), "");
  EXPECT_FALSE(ConnectLoopback(SplitRouterURL(first).port).valid());
  const std::string second = router->ensureStarted().value();
  EXPECT_NE(second, first);
  EXPECT_NE(SplitRouterURL(second).password, SplitRouterURL(first).password);
  router->close();
}

TEST(ProviderProxyRouter, ProviderHostMatchesOnDotBoundaries) {
  const struct {
    const char* host;
    const char* provider;
  } cases[] = {
      {"api.anthropic.com", "anthropic"},
      {"API.Anthropic.com:443", "anthropic"},
      {"eu.api.anthropic.com", "anthropic"},
      {"https://api.openai.com/v1", "openai"},
      {"notapi.anthropic.com", ""},
      {"xapi.openai.com", ""},
      {"api.openai.com.evil.test", ""},
      {"[::1]:443", ""},
      {"127.0.0.1", ""},
      {"ark.cn-beijing.volces.com", "volcengine-ark"},
      {"api.ppinfra.com", "ppio"},
  };
  for (const auto& c : cases) EXPECT_EQ(providerForProxyHost(c.host), c.provider) << c.host;
}

TEST(ListenerGeneration, StoppedGenerationNeverGoesBack) {
  listenerGeneration g;
  EXPECT_FALSE(g.alive());
  const auto one = g.nextServeGeneration();
  EXPECT_TRUE(g.alive());
  const auto two = g.nextServeGeneration();
  EXPECT_TRUE(g.generationOver(one));
  g.markServeStopped(two);
  g.markServeStopped(one);  // A late task of the older listener.
  EXPECT_FALSE(g.alive());
  EXPECT_EQ(g.currentServeGeneration(), two);
  const auto three = g.nextServeGeneration();
  g.markServeStopped(two);
  EXPECT_TRUE(g.alive());
  EXPECT_FALSE(g.generationOver(three));
}

}  // namespace
}  // namespace zolt::sidecar::providerproxy
