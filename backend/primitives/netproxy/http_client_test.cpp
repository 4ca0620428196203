#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "backend/primitives/netproxy/clients.h"
#include "backend/primitives/netproxy/proxy.h"
#include "backend/primitives/netproxy/testing/chain_for_test.h"
#include "backend/primitives/netproxy/testing/proxy_servers.h"
#include "testsupport/loopback_server.h"
#include "testsupport/temp_home.h"

namespace zolt::netproxy {
namespace {

using namespace std::chrono_literals;
using testing::IsolatedChain;
using testing::ProxiedRequest;
using testing::TestProxy;
using testsupport::LoopbackServer;
using testsupport::Reply;
using testsupport::Route;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.AddRoute({.path = "/", .prefix = true, .handler = [](const testsupport::HttpRequest& r) {
                        return Reply{.headers = {{"X-Path", r.Path()}}, .body = "path " + r.Path()};
                      }});
    ASSERT_TRUE(server_.Start().has_value());
  }

  std::string Url(std::string_view host, std::string_view path) const {
    return fmt::format("http://{}:{}{}", host, server_.port(), path);
  }

  // The body of a GET through `client`, or the error's text.
  static std::string Fetch(const Client& client, const std::string& url) {
    auto response = client.Get(ctx::Context::Background(), url);
    if (!response) return "error: " + response.error().Text();
    auto body = ReadAll(*response->body, 64 << 20);
    return body ? *body : "error: " + body.error().Text();
  }

  testsupport::TempHome home_;
  IsolatedChain chain_;
  LoopbackServer server_;
};

TEST_F(HttpClientTest, TransportSendsOnlyWhatTheRequestSays) {
  server_.AddRoute({.method = "POST", .path = "/echo", .handler = [](const testsupport::HttpRequest& r) {
                      return Reply{.status = 201, .headers = {{"X-Seen", r.body}}, .body = r.body + r.body};
                    }});
  Transport transport;
  Request request = *NewRequest(ctx::Context::Background(), "POST", Url("127.0.0.1", "/echo"), "abc");
  request.header.Set("X-Custom", "1");
  auto response = transport.RoundTrip(std::move(request));
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->header.Get("x-seen"), "abc");
  EXPECT_EQ(response->content_length, 6);
  EXPECT_EQ(ReadAll(*response->body, 100).value_or("?"), "abcabc");
  const auto seen = server_.requests().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, "abc");
  EXPECT_EQ(seen.Header("X-Custom"), "1");
  for (const char* absent : {"Content-Type", "Expect", "Accept"}) EXPECT_EQ(seen.Header(absent), "") << absent;
}

TEST_F(HttpClientTest, LargeBodiesStreamAndConnectionsAreReused) {
  const std::string big(5 << 20, 'z');
  server_.AddRoute({.path = "/big", .reply = {.body = big}});
  std::atomic<int> dials{0};
  auto transport = std::make_shared<Transport>();
  transport->options().dial = [&dials](const ctx::Context& c, std::string_view network, std::string_view address) {
    ++dials;
    return DefaultDialer().DialContext(c, network, address);
  };
  const Client client(transport);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Fetch(client, Url("localhost", "/big")).size(), big.size());
  EXPECT_EQ(dials.load(), 1) << "one pooled connection served all three";
  // A body closed early drops its connection; the next request still works.
  auto partial = client.Get(ctx::Context::Background(), Url("localhost", "/big"));
  ASSERT_TRUE(partial);
  char buf[100];
  EXPECT_EQ(partial->body->Read(buf).value_or(0), 100u);
  partial->body->Close();
  EXPECT_EQ(Fetch(client, Url("localhost", "/small")), "path /small");
}

TEST_F(HttpClientTest, ProxyVariablesAreNeverReadBehindTheChainsBack) {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) {
    chain_.SetEnv(name, "http://127.0.0.1:1");
  }
  chain_.SetEnv("NO_PROXY", "");
  // A transport without a proxy function goes direct whatever the environment says.
  EXPECT_EQ(Fetch(Client(std::make_shared<Transport>()), Url("localhost", "/direct")), "path /direct");
}

TEST_F(HttpClientTest, Socks5ProxySeesEveryRequestWithItsCredentials) {
  TestProxy socks(TestProxy::Kind::kSocks5,
                  {.user = "alice", .password = "s3cret", .hosts = {{"service.test", "127.0.0.1"}}});
  ASSERT_TRUE(socks.Start());
  const std::string proxy = fmt::format("socks5h://alice:s3cret@127.0.0.1:{}", socks.port());
  auto client = HTTPClient(proxy, 10s);
  ASSERT_TRUE(client) << client.error().Text();
  const std::string port = std::to_string(server_.port());
  // service.test resolves nowhere but at the proxy: names travel unresolved.
  EXPECT_EQ(Fetch(*client, Url("service.test", "/a")), "path /a");
  EXPECT_EQ(Fetch(*client, Url("127.0.0.1", "/b")), "path /b");
  EXPECT_EQ(Fetch(*client, Url("localhost", "/c")), "path /c");
  const std::vector<ProxiedRequest> seen = socks.requests();
  ASSERT_EQ(seen.size(), 3u);
  const char* targets[] = {"service.test:", "127.0.0.1:", "localhost:"};
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].target, targets[i] + port);
    EXPECT_EQ(seen[i].user, "alice");
    EXPECT_EQ(seen[i].password, "s3cret");
  }
  EXPECT_EQ(server_.requests().size(), 3u);

  // "socks5" is handled like "socks5h"; wrong credentials get nothing through.
  auto plain = HTTPClient(fmt::format("socks5://alice:s3cret@127.0.0.1:{}", socks.port()), 10s);
  ASSERT_TRUE(plain);
  EXPECT_EQ(Fetch(*plain, Url("service.test", "/d")), "path /d");
  auto wrong = HTTPClient(fmt::format("socks5://alice:nope@127.0.0.1:{}", socks.port()), 10s);
  ASSERT_TRUE(wrong);
  EXPECT_TRUE(Fetch(*wrong, Url("service.test", "/e")).starts_with("error: "));
  EXPECT_EQ(socks.refused_logins(), 1);
  EXPECT_EQ(server_.requests().size(), 4u);
}

TEST_F(HttpClientTest, HttpProxyCarriesEveryRequestEvenToLoopback) {
  TestProxy proxy(TestProxy::Kind::kHttp);
  ASSERT_TRUE(proxy.Start());
  auto client = HTTPClient(fmt::format("http://u:p@127.0.0.1:{}", proxy.port()), 10s);
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_EQ(Fetch(*client, Url("localhost", "/x")), "path /x");
  // An https target is tunnelled; the loopback server speaks no TLS, so the
  // exchange fails after the tunnel was asked for.
  EXPECT_TRUE(Fetch(*client, fmt::format("https://127.0.0.1:{}/secure", server_.port())).starts_with("error: "));
  const auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, "forward");
  EXPECT_EQ(seen[0].target, Url("localhost", "/x"));
  EXPECT_EQ(seen[0].proxy_authorization, "Basic dTpw");
  EXPECT_EQ(seen[1].kind, "connect");
  EXPECT_EQ(seen[1].target, fmt::format("127.0.0.1:{}", server_.port()));
  EXPECT_EQ(seen[1].proxy_authorization, "Basic dTpw");
}

TEST_F(HttpClientTest, ChainClientsFollowTheSystemProxyButNotForLoopback) {
  TestProxy proxy(TestProxy::Kind::kHttp, {.hosts = {{"example.test", "127.0.0.1"}}});
  ASSERT_TRUE(proxy.Start());
  chain_.SetSystem(InternetSettings{.ProxyEnable = 1, .ProxyServer = fmt::format("127.0.0.1:{}", proxy.port())});
  const Client client = ProxyResolverHTTPClient(10s);
  EXPECT_EQ(Fetch(client, Url("example.test", "/via")), "path /via");
  EXPECT_EQ(Fetch(client, Url("127.0.0.1", "/direct")), "path /direct");
  const auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, Url("example.test", "/via"));

  // The provider chain leaves out the user's proxy but keeps the system's.
  SetUserProxyResolver([] { return std::string("http://127.0.0.1:1"); });
  auto provider = ProviderHTTPClient("", 10s);
  ASSERT_TRUE(provider);
  EXPECT_EQ(Fetch(*provider, Url("example.test", "/provider")), "path /provider");
  EXPECT_EQ(proxy.requests().size(), 2u);
}

TEST_F(HttpClientTest, ExplicitProxyTextErrors) {
  EXPECT_EQ(HTTPClient("ftp://10.0.0.9:21", 0s).error().Text(), "unsupported proxy scheme: ftp");
  EXPECT_EQ(HTTPClient("socks5://127.0.0.1:99999", 0s).error().Text(), "invalid proxy url");
  EXPECT_EQ(HTTPClient("http://:1", 0s).error().Text(), "invalid proxy url");
  EXPECT_TRUE(HTTPClient("   ", 0s));
}

TEST_F(HttpClientTest, RedirectsAreFollowedThroughTheCheck) {
  server_.AddRoute({.path = "/r1", .reply = {.status = 302, .headers = {{"Location", "/r2?x=1"}}}});
  server_.AddRoute({.path = "/r2", .reply = {.status = 307, .headers = {{"Location", Url("localhost", "/final")}}}});
  server_.AddRoute({.path = "/loop", .reply = {.status = 302, .headers = {{"Location", "/loop"}}}});
  std::vector<std::string> checked;
  Client client(std::make_shared<Transport>(), 10s, [&](Request& next, std::span<const Request> via) -> Result<void> {
    checked.push_back(fmt::format("{} {} after {}", next.method, next.url.String(), via.size()));
    return Ok();
  });
  Request post = *NewRequest(ctx::Context::Background(), "POST", Url("127.0.0.1", "/r1"), "payload");
  auto response = client.Do(std::move(post));
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(ReadAll(*response->body, 100).value_or("?"), "path /final");
  EXPECT_EQ(response->request.url.String(), Url("localhost", "/final"));
  EXPECT_EQ(checked, (std::vector<std::string>{"GET " + Url("127.0.0.1", "/r2?x=1") + " after 1",
                                               "GET " + Url("localhost", "/final") + " after 2"}));
  const auto last = server_.requests().back();
  EXPECT_EQ(last.method, "GET") << "a 302 turns a POST into a GET";
  EXPECT_EQ(last.body, "");
  EXPECT_EQ(last.Header("Referer"), Url("127.0.0.1", "/r2?x=1"));

  // Without a check, ten redirects at most.
  auto looping = Client(std::make_shared<Transport>()).Get(ctx::Context::Background(), Url("127.0.0.1", "/loop"));
  ASSERT_FALSE(looping);
  EXPECT_EQ(looping.error().Text(), fmt::format("Get \"{}\": stopped after 10 redirects", Url("127.0.0.1", "/loop")));

  // A check may stop at the redirect itself.
  Client stop(std::make_shared<Transport>(), 0s,
              [](Request&, std::span<const Request>) -> Result<void> { return Fail(ErrUseLastResponse); });
  auto first = stop.Get(ctx::Context::Background(), Url("127.0.0.1", "/r1"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 302);
}

TEST_F(HttpClientTest, RequestsCarryingCredentialsNeverFollowRedirects) {
  server_.AddRoute({.path = "/moved", .reply = {.status = 301, .headers = {{"Location", "http://127.0.0.1:1/"}}}});
  const size_t before = server_.requests().size();
  Request request = *NewRequest(ctx::Context::Background(), "GET", Url("127.0.0.1", "/moved"));
  request.header.Set("Authorization", "Bearer token");
  auto response = Client(std::make_shared<Transport>()).Do(std::move(request));
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status, 301);
  EXPECT_EQ(server_.requests().size(), before + 1);
}

TEST_F(HttpClientTest, CredentialedRedirectsFollowedWhereTheCheckDecidesOnTheHeaders) {
  server_.AddRoute({.path = "/moved", .reply = {.status = 302, .headers = {{"Location", "/landed"}}}});
  Client client(std::make_shared<Transport>(), 10s, [](Request& next, std::span<const Request>) -> Result<void> {
    next.header.Del("Authorization");
    return Ok();
  });
  client.FollowCredentialedRedirects();
  Request request = *NewRequest(ctx::Context::Background(), "GET", Url("127.0.0.1", "/moved"));
  request.header.Set("Authorization", "Bearer token");
  auto response = client.Do(std::move(request));
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(ReadAll(*response->body, 100).value_or("?"), "path /landed");
  const auto requests = server_.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[requests.size() - 2].Header("Authorization"), "Bearer token");
  EXPECT_EQ(requests.back().Header("Authorization"), "");
}

TEST_F(HttpClientTest, TimeoutCoversHeadersAndBody) {
  server_.AddRoute({.path = "/hang", .action = testsupport::RouteAction::kHang});
  server_.AddRoute({.path = "/slow-body", .stream = [](const testsupport::HttpRequest&, testsupport::BodyStream& out) {
                      out.Begin(200, {{"Content-Length", "100"}});
                      out.Write("0123456789");
                      out.Pause(std::chrono::seconds(30));
                    }});
  const Client client(std::make_shared<Transport>(), 300ms);
  auto hung = client.Get(ctx::Context::Background(), Url("127.0.0.1", "/hang"));
  ASSERT_FALSE(hung);
  EXPECT_TRUE(errors::Is(hung.error(), ctx::ErrDeadlineExceeded)) << hung.error().Text();
  auto slow = client.Get(ctx::Context::Background(), Url("127.0.0.1", "/slow-body"));
  ASSERT_TRUE(slow) << slow.error().Text();
  auto body = ReadAll(*slow->body, 1000);
  ASSERT_FALSE(body);
  EXPECT_TRUE(errors::Is(body.error(), ctx::ErrDeadlineExceeded)) << body.error().Text();
}

TEST_F(HttpClientTest, ResponseHeaderTimeoutBoundsOnlyTheWaitForHeaders) {
  server_.AddRoute({.path = "/hang", .action = testsupport::RouteAction::kHang});
  server_.AddRoute({.path = "/slow-body", .stream = [](const testsupport::HttpRequest&, testsupport::BodyStream& out) {
                      out.Begin(200, {{"Content-Length", "20"}});
                      out.Write("0123456789");
                      out.Pause(std::chrono::milliseconds(900));
                      out.Write("0123456789");
                    }});
  auto transport = std::make_shared<Transport>();
  transport->options().response_header_timeout = 300ms;
  const Client client(transport);
  auto hung = client.Get(ctx::Context::Background(), Url("127.0.0.1", "/hang"));
  ASSERT_FALSE(hung);
  EXPECT_NE(hung.error().Text().find("timeout awaiting response headers"), std::string::npos) << hung.error().Text();
  // A body slower than the limit is not cut: the limit ends with the headers.
  EXPECT_EQ(Fetch(client, Url("127.0.0.1", "/slow-body")), "01234567890123456789");
}

TEST_F(HttpClientTest, CutBodyIsAnUnexpectedEOF) {
  server_.AddRoute({.path = "/cut", .stream = [](const testsupport::HttpRequest&, testsupport::BodyStream& out) {
                      out.Begin(200, {{"Content-Length", "100"}});
                      out.Write("0123456789");
                    }});
  auto response = Client(std::make_shared<Transport>()).Get(ctx::Context::Background(), Url("127.0.0.1", "/cut"));
  ASSERT_TRUE(response);
  auto body = ReadAll(*response->body, 1000);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().Text(), "unexpected EOF");
}

TEST_F(HttpClientTest, SharedClientsShareATransportPerEndpointSet) {
  ClearSharedTransportsForTest();
  const Client a = SharedHTTPClient(10s, {"https://Hub.Example/api", "http://other.example:8080"});
  const Client b = SharedHTTPClient(5s, {" HTTP://OTHER.example:8080/x", "https://hub.example", "::bad"});
  EXPECT_EQ(a.transport(), b.transport());
  EXPECT_EQ(SharedTransportCountForTest(), 1u);
  auto routes = sharedRoutes({"https://Hub.Example/api", "http://other.example:8080"});
  ASSERT_TRUE(routes);
  EXPECT_EQ(routes->key, "http://other.example:8080 https://hub.example");
  EXPECT_EQ(routes->label, "http://other.example:8080 via direct https://hub.example via direct");

  // A new route replaces the transport.
  chain_.SetSystem(InternetSettings{.ProxyEnable = 1, .ProxyServer = "10.0.0.5:8080"});
  const Client c = SharedHTTPClient(10s, {"https://hub.example", "http://other.example:8080"});
  EXPECT_NE(c.transport(), a.transport());
  EXPECT_EQ(sharedRoutes({"https://hub.example"})->label, "https://hub.example via http://10.0.0.5:8080");
  chain_.SetSystem(std::nullopt);

  // Nine different sets in a row leave one: the ninth.
  ClearSharedTransportsForTest();
  std::shared_ptr<RoundTripper> ninth;
  for (int i = 1; i <= 9; ++i) ninth = SharedHTTPClient(0s, {fmt::format("https://h{}.example", i)}).transport();
  EXPECT_EQ(SharedTransportCountForTest(), 1u);
  EXPECT_EQ(SharedHTTPClient(0s, {"https://h9.example"}).transport(), ninth);

  // Nothing usable: a working client that is not cached.
  const Client fresh = SharedHTTPClient(10s, {"", "not a url", "/relative"});
  EXPECT_EQ(SharedTransportCountForTest(), 1u);
  EXPECT_EQ(Fetch(fresh, Url("127.0.0.1", "/fresh")), "path /fresh");
  EXPECT_EQ(Fetch(SharedHTTPClient(10s, {Url("127.0.0.1", "/")}), Url("127.0.0.1", "/shared")), "path /shared");
}

}  // namespace
}  // namespace zolt::netproxy
