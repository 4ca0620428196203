// The relay against a real loopback server: what reaches the engine, what
// comes back, the endpoint cache and its generations, and closing.

#include "backend/modules/sidecar/relay/gateway_http_relay.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/contract/errors/panic.h"
#include "backend/modules/sidecar/relay/scope_fence.h"
#include "testsupport/loopback_server.h"

namespace zolt::sidecar::relay {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpRequest;
using testsupport::LoopbackServer;
using testsupport::Reply;
using testsupport::Route;
using testsupport::RouteAction;
using Steady = std::chrono::steady_clock;

template <typename T>
std::string ErrText(const Result<T>& result) {
  return result ? "" : result.error().Text();
}

// Counts resolutions and gives the endpoint the test sets.
class Resolver {
 public:
  explicit Resolver(service::Endpoint endpoint) : endpoint_(std::move(endpoint)) {}
  EndpointResolver Func() {
    return [this] {
      calls_.fetch_add(1);
      const std::lock_guard lock(mu_);
      return endpoint_;
    };
  }
  void Set(service::Endpoint endpoint) {
    const std::lock_guard lock(mu_);
    endpoint_ = std::move(endpoint);
  }
  int calls() const { return calls_.load(); }

 private:
  std::mutex mu_;
  service::Endpoint endpoint_;
  std::atomic<int> calls_{0};
};

service::Endpoint Base(std::string url, std::optional<std::string> token) {
  return {.http_base = std::move(url), .ws_url = "", .token = std::move(token), .cache_scope = ""};
}

service::Endpoint At(const LoopbackServer& server, std::optional<std::string> token = "tok") {
  return Base(server.url(), std::move(token));
}

class GatewayRelayTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start().has_value()); }

  std::unique_ptr<GatewayHTTPRelay> NewRelay(EndpointResolver endpoint, ReadinessTest ready = nullptr,
                                             GatewayHTTPRelayConfig config = {}) {
    return NewGatewayHTTPRelayWithEndpointAndReadiness(std::move(endpoint), std::move(ready), config);
  }

  static Result<RelayResponse> Get(GatewayHTTPRelay& relay, std::string_view path,
                                   const ctx::Context& context = ctx::Context::Background()) {
    return relay.Do(context, "GET", path, {}, "");
  }

  LoopbackServer server_;
};

TEST_F(GatewayRelayTest, SendsTheTokenAndCallerHeadersAndReturnsTheFilteredAnswer) {
  server_.AddRoute({.method = "POST",
                    .path = "/api/sessions",
                    .reply = {.status = 201,
                              .headers = {{"Content-Type", "application/json"},
                                          {"Set-Cookie", "a=1"},
                                          {"set-cookie", "b=2"},
                                          {"Connection", "X-Secret"},
                                          {"X-Secret", "hidden"},
                                          {"X-Kept", "1"},
                                          {"X-Kept", "2"}},
                              .body = R"({"ok":true})"}});
  Resolver resolver(At(server_, " tok \n"));
  auto relay = NewRelay(resolver.Func());

  auto answer = relay->Do(ctx::Context::Background(), " post ", "/api/sessions?x=1&y=%2F",
                          {{"content-type", {"application/json"}}, {"X-Request-Id", {"r1"}}}, R"({"a":1})");
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, R"({"ok":true})");
  EXPECT_EQ(answer->headers.count("Set-Cookie"), 0u);
  EXPECT_EQ(answer->headers.count("Connection"), 0u);
  EXPECT_EQ(answer->headers.count("X-Secret"), 0u);
  EXPECT_EQ(answer->headers.at("X-Kept"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(answer->headers.at("Content-Length"), std::vector<std::string>{"11"});

  const std::vector<HttpRequest> got = server_.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/api/sessions?x=1&y=%2F");
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Header("X-Request-Id"), "r1");
  EXPECT_EQ(got[0].Header("Cookie"), "");
  EXPECT_EQ(got[0].body, R"({"a":1})");
}

TEST_F(GatewayRelayTest, AnEngineWithoutAuthenticationGetsNoAuthorizationHeader) {
  server_.AddRoute({.path = "/api/health", .reply = {.body = "{}"}});
  Resolver resolver(At(server_, ""));
  auto relay = NewRelay(resolver.Func());
  ASSERT_TRUE(Get(*relay, "/api/health").has_value());
  const std::vector<HttpRequest> got = server_.requests();
  ASSERT_EQ(got.size(), 1u);
  for (const auto& [name, value] : got[0].headers) EXPECT_NE(name, "Authorization");
}

TEST_F(GatewayRelayTest, HeadAndAnswersWithoutBodyAreEmptyWhateverContentLengthSays) {
  const struct {
    const char* name;
    const char* method;
    int status;
  } cases[] = {
      {"HEAD", "HEAD", 200},
      {"304", "GET", 304},
      {"204", "GET", 204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/api/bodyless/") + c.name;
    server_.AddRoute({.path = path, .reply = {.status = c.status, .headers = {{"Content-Length", "10"}}}});
    Resolver resolver(At(server_));
    auto relay = NewRelay(resolver.Func());
    // A reader that waited for the ten bytes would run into this deadline.
    auto bounded = ctx::WithTimeout(ctx::Context::Background(), 20s);
    auto answer = relay->Do(bounded.context, c.method, path, {}, "");
    ASSERT_TRUE(answer.has_value()) << answer.error().Text();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, "");
    EXPECT_EQ(answer->headers.at("Content-Length"), std::vector<std::string>{"10"});
  }
}

TEST_F(GatewayRelayTest, RefusedRequestsSendNothing) {
  server_.AddRoute({.path = "/api/", .prefix = true, .reply = {.body = "{}"}});
  Resolver resolver(At(server_));
  auto relay = NewRelay(resolver.Func(), nullptr, {.max_request_bytes = 8});
  const struct {
    const char* name;
    const char* method;
    std::string path;
    HeaderMap headers;
    std::string body;
    const char* error;
  } cases[] = {
      {"Cookie", "GET", "/api/x", {{"Cookie", {"a=b"}}}, "", "gateway relay request is invalid"},
      {"caller Authorization", "GET", "/api/x", {{"Authorization", {"Bearer stolen"}}}, "",
       "gateway relay request is invalid"},
      {"/apix", "GET", "/apix", {}, "", "gateway relay request is invalid"},
      {"/api/../x", "GET", "/api/../x", {}, "", "gateway relay request is invalid"},
      {"/api/%252F", "GET", "/api/%252F", {}, "", "gateway relay request is invalid"},
      {"/api//x", "GET", "/api//x", {}, "", "gateway relay request is invalid"},
      {"8193-byte path", "GET", "/api/" + std::string(8188, 'a'), {}, "", "gateway relay request is invalid"},
      {"65 header values", "GET", "/api/x", {{"X-Many", std::vector<std::string>(65, "v")}}, "",
       "gateway relay headers are too large"},
      {"TRACE", "TRACE", "/api/x", {}, "", "gateway relay request is invalid"},
      {"body over the limit", "POST", "/api/x", {}, "123456789", "gateway relay request body is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrText(relay->Do(ctx::Context::Background(), c.method, c.path, c.headers, c.body)), c.error);
  }
  EXPECT_TRUE(server_.requests().empty());

  // A fence that says no stops the request after its endpoint was resolved.
  const ctx::Context fenced = WithOperationScopeFence(ctx::Context::Background(), [] { return false; });
  EXPECT_EQ(ErrText(Get(*relay, "/api/x", fenced)), "mutation owner scope changed before dispatch");
  EXPECT_TRUE(server_.requests().empty());

  // A caller whose context has ended gets its error before anything else.
  auto ended = ctx::WithCancel(ctx::Context::Background());
  ended.cancel();
  EXPECT_EQ(ErrText(Get(*relay, "/api/x", ended.context)), "context canceled");
  EXPECT_TRUE(server_.requests().empty());

  ASSERT_TRUE(Get(*relay, "/api/x").has_value());
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(GatewayRelayTest, UnusableEndpointsAreRefusedAndTheRelayStaysUsable) {
  server_.AddRoute({.path = "/api/x", .reply = {.body = "ok"}});
  std::atomic<int> calls{0};
  std::mutex mu;
  std::function<service::Endpoint()> next;
  auto relay = NewRelay([&] {
    calls.fetch_add(1);
    const std::lock_guard lock(mu);
    return next();
  });
  auto set = [&](std::function<service::Endpoint()> fn) {
    const std::lock_guard lock(mu);
    next = std::move(fn);
  };
  const struct {
    const char* name;
    std::function<service::Endpoint()> resolve;
    const char* error;
  } cases[] = {
      {"token expected but unreadable", [&] { return At(server_, std::nullopt); }, "gateway endpoint is not ready"},
      {"empty endpoint", [] { return service::Endpoint{}; }, "gateway endpoint is not ready"},
      {"resolver panics", []() -> service::Endpoint { throw Panic("resolver broke"); },
       "gateway endpoint is not ready"},
      {"not loopback", [] { return Base("http://192.0.2.1:9700", "t"); },
       "gateway endpoint is not trusted loopback"},
      {"base with a path",
       [&] { return Base(server_.url("/api"), "t"); },
       "gateway endpoint is not trusted loopback"},
      {"usable", [&] { return At(server_); }, ""},
  };
  int expected_calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set(c.resolve);
    EXPECT_EQ(ErrText(Get(*relay, "/api/x")), c.error);
    EXPECT_EQ(calls.load(), ++expected_calls) << "a refused endpoint must not be cached";
  }
  EXPECT_EQ(server_.requests().size(), 1u);

  auto none = NewRelay(nullptr);
  EXPECT_EQ(ErrText(Get(*none, "/api/x")), "gateway endpoint is not ready");
}

TEST_F(GatewayRelayTest, TheEndpointIsCachedForItsTimeToLiveWhileTheReadinessTestAgrees) {
  server_.AddRoute({.path = "/api/x", .reply = {.body = "ok"}});
  clock::FakeClock clock(clock::WallTime{} + 1000h);
  Resolver resolver(At(server_));
  std::atomic<bool> ready{true};
  auto relay = NewRelay(resolver.Func(), [&] { return ready.load(); },
                        {.endpoint_ttl = 2s, .clock = &clock});

  ASSERT_TRUE(Get(*relay, "/api/x").has_value());
  clock.Advance(1999ms);
  ASSERT_TRUE(Get(*relay, "/api/x").has_value());
  EXPECT_EQ(resolver.calls(), 1);
  clock.Advance(1ms);
  ASSERT_TRUE(Get(*relay, "/api/x").has_value());
  EXPECT_EQ(resolver.calls(), 2);

  // A readiness test that says no fails the call without resolving, and
  // drops the cached endpoint for when the engine serves again.
  ready = false;
  EXPECT_EQ(ErrText(Get(*relay, "/api/x")), "gateway endpoint is not ready");
  EXPECT_EQ(resolver.calls(), 2);
  ready = true;
  ASSERT_TRUE(Get(*relay, "/api/x").has_value());
  EXPECT_EQ(resolver.calls(), 3);

  // A readiness test that panics counts as no.
  auto panicking = NewRelay(resolver.Func(), []() -> bool { throw Panic("readiness broke"); });
  EXPECT_EQ(ErrText(Get(*panicking, "/api/x")), "gateway endpoint is not ready");

  // InvalidateEndpoint drops the cache at once.
  relay->InvalidateEndpoint();
  ASSERT_TRUE(Get(*relay, "/api/x").has_value());
  EXPECT_EQ(resolver.calls(), 5);
  EXPECT_EQ(server_.requests().size(), 5u);
}

TEST_F(GatewayRelayTest, InvalidateEndpointAndCloseEndRequestsInFlight) {
  server_.AddRoute({.path = "/api/slow", .action = RouteAction::kHang});
  server_.AddRoute({.path = "/api/fast", .reply = {.body = "ok"}});
  Resolver resolver(At(server_));
  auto relay = NewRelay(resolver.Func());

  const struct {
    const char* name;
    bool close;
    const char* error;
  } cases[] = {
      {"invalidated", false, "gateway endpoint is not ready"},
      {"closed", true, "gateway HTTP relay is closed"},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = std::async(std::launch::async, [&] { return Get(*relay, "/api/slow"); });
    ASSERT_TRUE(server_.WaitForRequests(++sent));
    const auto start = Steady::now();
    if (c.close) {
      relay->Close();
    } else {
      relay->InvalidateEndpoint();
    }
    ASSERT_EQ(call.wait_for(60s), std::future_status::ready);
    EXPECT_LT(Steady::now() - start, 30s);
    EXPECT_EQ(ErrText(call.get()), c.error);
    if (!c.close) {
      // The next call resolves anew.
      ASSERT_TRUE(Get(*relay, "/api/fast").has_value());
      ++sent;
      EXPECT_EQ(resolver.calls(), 2);
    }
  }
  EXPECT_EQ(ErrText(Get(*relay, "/api/fast")), "gateway HTTP relay is closed");
  relay->Close();
  relay->InvalidateEndpoint();
  EXPECT_EQ(ErrText(Get(*relay, "/api/fast")), "gateway HTTP relay is closed");
  EXPECT_EQ(server_.requests().size(), sent);
}

// A resolver that blocks until released and records how many run at once.
class BlockingResolver {
 public:
  EndpointResolver Func(service::Endpoint endpoint) {
    return [this, endpoint] {
      {
        std::unique_lock lock(mu_);
        ++running_;
        ++calls_;
        most_at_once_ = std::max(most_at_once_, running_);
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
        --running_;
        cv_.notify_all();
      }
      return endpoint;
    };
  }
  void WaitForCalls(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 60s, [&] { return calls_ >= n; }));
  }
  void Release() {
    const std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until no resolution is inside the resolver: one the relay no longer
  // waits for may still be finishing on its own task, and must not outlive
  // this object.
  void WaitIdle() {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 60s, [&] { return running_ == 0; }));
  }
  int calls() {
    const std::lock_guard lock(mu_);
    return calls_;
  }
  int most_at_once() {
    const std::lock_guard lock(mu_);
    return most_at_once_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  int calls_ = 0;
  int most_at_once_ = 0;
  bool released_ = false;
};

TEST_F(GatewayRelayTest, OneResolutionRunsAtATimeAndCallersGiveUpWithTheirContext) {
  server_.AddRoute({.path = "/api/x", .reply = {.body = "ok"}});
  BlockingResolver resolver;
  auto relay = NewRelay(resolver.Func(At(server_)));

  // The first caller gives up while its resolution is stuck.
  auto impatient = ctx::WithCancel(ctx::Context::Background());
  auto first = std::async(std::launch::async, [&] { return Get(*relay, "/api/x", impatient.context); });
  resolver.WaitForCalls(1);
  impatient.cancel();
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(ErrText(first.get()), "context canceled");

  // Later callers wait for the permit the stuck resolution still holds.
  std::vector<std::future<Result<RelayResponse>>> callers;
  for (int i = 0; i < 8; ++i) {
    callers.push_back(std::async(std::launch::async, [&] { return Get(*relay, "/api/x"); }));
  }
  resolver.Release();
  for (auto& caller : callers) {
    ASSERT_EQ(caller.wait_for(60s), std::future_status::ready);
    auto answer = caller.get();
    ASSERT_TRUE(answer.has_value()) << answer.error().Text();
    EXPECT_EQ(answer->body, "ok");
  }
  EXPECT_EQ(resolver.most_at_once(), 1);
  // The stuck resolution's result went to nobody; one more served all eight.
  EXPECT_EQ(resolver.calls(), 2);

  // Close wakes a caller waiting for a resolution.
  BlockingResolver stuck;
  auto closing = NewRelay(stuck.Func(At(server_)));
  auto waiting = std::async(std::launch::async, [&] { return Get(*closing, "/api/x"); });
  stuck.WaitForCalls(1);
  closing->Close();
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(ErrText(waiting.get()), "gateway HTTP relay is closed");
  stuck.Release();
  stuck.WaitIdle();
  resolver.WaitIdle();
}

TEST_F(GatewayRelayTest, RedirectsAreReturnedNotFollowed) {
  server_.AddRoute({.path = "/api/moved", .reply = {.status = 302, .headers = {{"Location", "/api/target"}}}});
  server_.AddRoute({.path = "/api/target", .reply = {.body = "followed"}});
  Resolver resolver(At(server_));
  auto relay = NewRelay(resolver.Func());
  auto answer = Get(*relay, "/api/moved");
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(answer->headers.at("Location"), std::vector<std::string>{"/api/target"});
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(GatewayRelayTest, AnswerBodiesOverTheLimitFail) {
  server_.AddRoute({.path = "/api/declared", .reply = {.body = std::string(101, 'x')}});
  server_.AddRoute({.path = "/api/at-limit", .reply = {.body = std::string(100, 'x')}});
  server_.AddRoute({.path = "/api/undeclared", .stream = [](const HttpRequest&, testsupport::BodyStream& out) {
                      out.Begin(200, {});
                      for (int i = 0; i < 20; ++i) out.Write(std::string(10, 'y'));
                    }});
  Resolver resolver(At(server_));
  auto relay = NewRelay(resolver.Func(), nullptr, {.max_response_bytes = 100});
  EXPECT_EQ(ErrText(Get(*relay, "/api/declared")), "gateway relay response body is too large");
  EXPECT_EQ(ErrText(Get(*relay, "/api/undeclared")), "gateway relay response body is too large");
  auto at_limit = Get(*relay, "/api/at-limit");
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().Text();
  EXPECT_EQ(at_limit->body.size(), 100u);
}

}  // namespace
}  // namespace zolt::sidecar::relay
