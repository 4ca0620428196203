// Requests, bounded answers and the clients, against a loopback server.

#include <atomic>

#include <gtest/gtest.h>

#include "backend/adapters/gatewayauth/gatewayauth.h"
#include "backend/adapters/gatewayauth/kernel_error.h"
#include "backend/adapters/sidecar/sidecar_testing.h"
#include "backend/primitives/boundedread/boundedread.h"
#include "testsupport/loopback_server.h"

namespace zolt::gatewayauth {
namespace {

using namespace std::chrono_literals;
using testsupport::BodyStream;
using testsupport::HttpRequest;
using testsupport::LoopbackServer;
using testsupport::Reply;
using testsupport::Route;

const ctx::Context kBackground = ctx::Context::Background();

// Serves `route` on a fresh loopback server.
std::unique_ptr<LoopbackServer> Serve(std::vector<Route> routes) {
  auto server = std::make_unique<LoopbackServer>();
  for (auto& route : routes) server->AddRoute(std::move(route));
  EXPECT_TRUE(server->Start().has_value());
  return server;
}

Response MustSend(const netproxy::Client& client, const LoopbackServer& server, std::string_view path,
                  std::int64_t limit, std::string_view token = "") {
  auto request = NewRequest(kBackground, server.url(), token, "GET", path, std::nullopt);
  EXPECT_TRUE(request.has_value()) << request.error().Text();
  auto response = Send(client, std::move(*request), limit);
  EXPECT_TRUE(response.has_value()) << response.error().Text();
  return response ? std::move(*response) : Response{};
}

// A route whose answer names the connection it came on: the loopback server
// serves each connection on a thread of its own.
Route ConnectionRoute(std::string path, std::atomic<int>& connections) {
  return {.path = std::move(path), .handler = [&connections](const HttpRequest&) {
            thread_local const int connection = ++connections;
            return Reply{.body = std::to_string(connection)};
          }};
}

TEST(GatewayRequest, HeadersFollowTheBodyAndTheTrimmedToken) {
  const struct {
    const char* name;
    std::string base_url;
    std::string token;
    std::optional<std::string> body;
    std::string url;
    std::string content_type;
    std::string authorization;
  } cases[] = {
      {"no body, token", "http://127.0.0.1:9700", "tok", std::nullopt, "http://127.0.0.1:9700/api/x", "",
       "Bearer tok"},
      {"empty body given", "http://127.0.0.1:9700", "", "", "http://127.0.0.1:9700/api/x", "application/json", ""},
      {"body, token trimmed", "http://127.0.0.1:9700//", "  tok \n", R"({"a":1})", "http://127.0.0.1:9700/api/x",
       "application/json", "Bearer tok"},
      {"token of spaces", "http://127.0.0.1:9700/", "   ", std::nullopt, "http://127.0.0.1:9700/api/x", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = NewRequest(kBackground, c.base_url, c.token, "POST", "/api/x", c.body);
    ASSERT_TRUE(request.has_value()) << request.error().Text();
    EXPECT_EQ(request->url.String(), c.url);
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->header.Values("Accept"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(request->header.Get("Content-Type"), c.content_type);
    EXPECT_EQ(request->header.Has("Content-Type"), c.body.has_value());
    EXPECT_EQ(request->header.Get("Authorization"), c.authorization);
    EXPECT_EQ(request->header.Has("Authorization"), !c.authorization.empty());
    EXPECT_EQ(request->body, c.body.value_or(""));
  }
}

TEST(GatewayRequest, PathIsSentExactlyAsGiven) {
  auto server = Serve({{.path = "/", .prefix = true, .reply = {.body = "{}"}}});
  const Response response = MustSend(NoProxyClient(10s), *server, "/api/a%2Fb/../c?x=1%20", 100, "secret");
  EXPECT_EQ(response.status_code, 200);
  ASSERT_EQ(server->requests().size(), 1u);
  const HttpRequest got = server->requests()[0];
  EXPECT_EQ(got.target, "/api/a%2Fb/../c?x=1%20");
  EXPECT_EQ(got.Header("Authorization"), "Bearer secret");
  EXPECT_EQ(got.Header("Accept"), "application/json");
}

TEST(GatewayRequest, JSONRequestEncodesTheValueAsItsBody) {
  auto request = NewJSONRequest(kBackground, "http://127.0.0.1:9700", "", "PUT", "/api/y", {{"k", "v"}});
  ASSERT_TRUE(request.has_value()) << request.error().Text();
  EXPECT_EQ(request->body, R"({"k":"v"})");
  EXPECT_EQ(request->header.Get("Content-Type"), "application/json");

  auto invalid = NewJSONRequest(kBackground, "http://127.0.0.1:9700", "", "PUT", "/api/y", "\xff");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_NE(invalid.error().Text().find("invalid UTF-8"), std::string::npos) << invalid.error().Text();
}

TEST(GatewayRequest, UnparsableURLIsTheRequestError) {
  auto request = NewRequest(kBackground, "http://[::1", "", "GET", "/x", std::nullopt);
  ASSERT_FALSE(request.has_value());
  EXPECT_NE(request.error().Text().find("parse"), std::string::npos) << request.error().Text();
}

TEST(GatewaySend, ReadsAtMostTheLimitAndMarksWhatWasCut) {
  const struct {
    const char* name;
    std::int64_t limit;
    int status;
    std::string body;
    std::string kept;
    bool truncated;
  } cases[] = {
      {"one byte over", 10, 200, "0123456789A", "0123456789", true},
      {"exactly the limit", 10, 200, "0123456789", "0123456789", false},
      {"under the limit", 10, 200, "0123", "0123", false},
      {"error status is an answer too", 100, 503, R"({"error":"down"})", R"({"error":"down"})", false},
      {"large body", 16, 200, std::string(1 << 20, 'z'), std::string(16, 'z'), true},
      {"empty body", 10, 204, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Serve({{.path = "/api/r", .reply = {.status = c.status, .body = c.body}}});
    const Response response = MustSend(NoProxyClient(10s), *server, "/api/r", c.limit);
    EXPECT_EQ(response.status_code, c.status);
    EXPECT_EQ(response.body, c.kept);
    EXPECT_EQ(response.truncated, c.truncated);
    EXPECT_EQ(response.limit, c.limit);
    EXPECT_FALSE(response.read_err.has_value());
    EXPECT_EQ(response.header.Get("Content-Length"), std::to_string(c.body.size()));

    auto usable = response.UsableBody("test answer");
    if (c.truncated) {
      ASSERT_FALSE(usable.has_value());
      EXPECT_EQ(usable.error().Text(),
                "test answer is too large or corrupt: exceeds " + std::to_string(c.limit) + " byte limit");
      EXPECT_NE(errors::As<boundedread::TooLargeError>(usable.error()), nullptr);
    } else {
      ASSERT_TRUE(usable.has_value()) << usable.error().Text();
      EXPECT_EQ(*usable, c.body);
    }
  }
}

TEST(GatewaySend, CutBodyKeepsWhatArrivedAndItsReadError) {
  auto server = Serve({{.path = "/api/cut", .stream = [](const HttpRequest&, BodyStream& out) {
                          out.Begin(500, {{"Content-Length", "100"}});
                          out.Write(R"({"error":"pa)");
                          out.CloseAfterHandler();
                        }}});
  const Response response = MustSend(NoProxyClient(10s), *server, "/api/cut", 1000);
  EXPECT_EQ(response.status_code, 500);
  EXPECT_EQ(response.body, R"({"error":"pa)");
  EXPECT_FALSE(response.truncated);
  ASSERT_TRUE(response.read_err.has_value());
  const std::string read_err = response.read_err->Text();

  auto usable = response.UsableBody("cut answer");
  ASSERT_FALSE(usable.has_value());
  EXPECT_EQ(usable.error().Text(), read_err);

  nlohmann::json target;
  auto decoded = response.Decode(target);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().Text(), read_err);

  // The body as read still feeds the engine's error, here as a legacy one.
  const Error failed = response.Fail("GET /api/cut -> HTTP {}", response.status_code);
  EXPECT_EQ(failed.Text(), "GET /api/cut -> HTTP 500");
  const auto* kernel = errors::As<KernelError>(failed);
  ASSERT_NE(kernel, nullptr);
  EXPECT_EQ(kernel->code, "legacy");
  EXPECT_EQ(kernel->message, "HTTP 500");
}

TEST(GatewaySend, NoAnswerIsTheClientsErrorAndNoResponse) {
  const int port = sidecar::testing::ClosedPort();
  auto request = NewRequest(kBackground, fmt::format("http://127.0.0.1:{}", port), "", "GET", "/api/x", std::nullopt);
  ASSERT_TRUE(request.has_value());
  auto refused = Send(NoProxyClient(10s), std::move(*request), 10);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find(fmt::format("127.0.0.1:{}", port)), std::string::npos)
      << refused.error().Text();

  auto server = Serve({{.path = "/api/hang", .action = testsupport::RouteAction::kHang}});
  ctx::Cancelable cancelable = ctx::WithCancel(kBackground);
  cancelable.cancel();
  auto cancelled = Send(NoProxyClient(10s),
                        NewRequest(cancelable.context, server->url(), "", "GET", "/api/hang", std::nullopt).value(), 10);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(errors::Is(cancelled.error(), ctx::ErrCanceled)) << cancelled.error().Text();
}

TEST(GatewaySend, DecodeTakesTheFirstValueAndIgnoresTheRest) {
  const struct {
    const char* name;
    std::string body;
    bool ok;
    nlohmann::json value;
  } cases[] = {
      {"one object", R"({"a":1})", true, {{"a", 1}}},
      {"trailing bytes", R"({"a":1} {"b":2} junk)", true, {{"a", 1}}},
      {"not JSON", "<html>", false, nullptr},
      {"empty", "", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response response{.status_code = 200, .body = c.body, .limit = 100};
    nlohmann::json target;
    auto decoded = response.Decode(target);
    EXPECT_EQ(decoded.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(target, c.value);
    }
  }
}

TEST(GatewaySend, FailCarriesTheEnginesErrorOnlyOutsideSuccess) {
  const struct {
    const char* name;
    int status;
    std::string body;
    bool kernel;
    std::string code;
  } cases[] = {
      {"204", 204, "", false, ""},
      {"200 with an error-like body", 200, R"({"code":"x","message":"m","retryable":true})", false, ""},
      {"404 standard", 404, R"({"code":"nope","message":"gone","retryable":false})", true, "nope"},
      {"199", 199, "", true, "legacy"},
      {"300", 300, "", true, "legacy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response response{.status_code = c.status, .body = c.body, .limit = 100};
    const Error failed = response.Fail("POST /api/complete -> HTTP {}", c.status);
    EXPECT_EQ(failed.Text(), fmt::format("POST /api/complete -> HTTP {}", c.status));
    const auto* kernel = errors::As<KernelError>(failed);
    ASSERT_EQ(kernel != nullptr, c.kernel);
    if (kernel != nullptr) {
      EXPECT_EQ(kernel->code, c.code);
      EXPECT_EQ(kernel->status_code, c.status);
    }
  }
}

TEST(GatewayClients, NeitherClientFollowsARedirect) {
  const struct {
    const char* name;
    bool loopback_only;
    std::string token;
  } cases[] = {
      {"loopback-only client with a token", true, "secret"},
      {"loopback-only client without a token", true, ""},
      {"no-proxy client with a token", false, "secret"},
      {"no-proxy client without a token", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = Serve({{.path = "/elsewhere", .reply = {.body = "followed"}}});
    auto server = Serve({{.path = "/api/moved",
                          .reply = {.status = 307, .headers = {{"Location", target->url("/elsewhere")}}, .body = "x"}}});
    const netproxy::Client client = c.loopback_only ? LoopbackOnlyClient(2s) : NoProxyClient(2s);
    const Response response = MustSend(client, *server, "/api/moved", 100, c.token);
    EXPECT_EQ(response.status_code, 307);
    EXPECT_EQ(response.header.Get("Location"), target->url("/elsewhere"));
    EXPECT_EQ(response.body, "x");
    EXPECT_TRUE(target->requests().empty()) << "the redirect was followed";
  }
}

TEST(GatewayClients, KeepAliveOffOpensAConnectionPerRequest) {
  const struct {
    const char* name;
    bool keep_alive;
    std::string second_connection;
  } cases[] = {
      {"keep-alive on reuses the connection", true, "1"},
      {"keep-alive off opens a fresh one", false, "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> connections{0};
    auto server = Serve({ConnectionRoute("/healthz", connections)});
    const netproxy::Client client = LoopbackOnlyClient(2s, {.keep_alive = c.keep_alive});
    EXPECT_EQ(MustSend(client, *server, "/healthz", 100).body, "1");
    EXPECT_EQ(MustSend(client, *server, "/healthz", 100).body, c.second_connection);
  }
}

TEST(GatewayClients, LoopbackOnlyClientsShareNoConnections) {
  std::atomic<int> connections{0};
  auto server = Serve({ConnectionRoute("/healthz", connections)});
  EXPECT_EQ(MustSend(LoopbackOnlyClient(2s), *server, "/healthz", 100).body, "1");
  EXPECT_EQ(MustSend(LoopbackOnlyClient(2s), *server, "/healthz", 100).body, "2");
}

TEST(GatewayClients, NoProxyClientsShareOnePool) {
  std::atomic<int> connections{0};
  auto server = Serve({ConnectionRoute("/healthz", connections)});
  EXPECT_EQ(MustSend(NoProxyClient(2s), *server, "/healthz", 100).body, "1");
  EXPECT_EQ(MustSend(NoProxyClient(5s), *server, "/healthz", 100).body, "1");
}

TEST(GatewaySend, AShortUnreadTailKeepsTheConnectionALongOneDropsIt) {
  const struct {
    const char* name;
    std::size_t body_bytes;
    std::string second_connection;
  } cases[] = {
      {"short tail", 2000, "1"},
      {"tail far beyond 64 KiB", 4 << 20, "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> connections{0};
    auto server = Serve({ConnectionRoute("/healthz", connections),
                         {.path = "/api/big", .reply = {.body = std::string(c.body_bytes, 'b')}}});
    const netproxy::Client client = LoopbackOnlyClient(10s);
    EXPECT_EQ(MustSend(client, *server, "/healthz", 100).body, "1");
    const Response big = MustSend(client, *server, "/api/big", 10);
    EXPECT_TRUE(big.truncated);
    EXPECT_EQ(MustSend(client, *server, "/healthz", 100).body, c.second_connection);
  }
}

}  // namespace
}  // namespace zolt::gatewayauth
