// The relay over the engine supervisor, against the engine stand-in and its
// scripted replies: refused requests never reach the engine, answers come
// back filtered, and requests in flight end with their generation.

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/modules/sidecar/relay/gateway_http_relay.h"
#include "backend/modules/sidecar/relay/relay_testing.h"

namespace zolt::sidecar::relay {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ScopedAdapters;
using testing::StandinEngine;
using testing::Targets;
using Steady = std::chrono::steady_clock;

template <typename T>
std::string ErrText(const Result<T>& result) {
  return result ? "" : result.error().Text();
}

class SupervisorRelay : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(engine_.Start()); }

  // Scripts the engine's replies (a list of route entries).
  void Script(const json& routes) {
    EXPECT_EQ(engine_.Call("PUT", "/api/standin/routes", json{{"routes", routes}}.dump()), 200) << routes.dump();
  }

  ScopedAdapters adapters_;
  StandinEngine engine_;
};

TEST_F(SupervisorRelay, RefusedRequestsNeverReachTheEngine) {
  auto relay = NewGatewayHTTPRelay(&engine_.supervisor(), {});
  ASSERT_TRUE(relay->Do(ctx::Context::Background(), "GET", "/api/health", {}, "").has_value());
  const std::size_t before = engine_.Requests().size();

  const struct {
    const char* name;
    const char* method;
    std::string path;
    HeaderMap headers;
    const char* error;
  } cases[] = {
      {"Cookie", "GET", "/api/health", {{"Cookie", {"session=1"}}}, "gateway relay request is invalid"},
      {"caller Authorization", "GET", "/api/health", {{"authorization", {"Bearer mine"}}},
       "gateway relay request is invalid"},
      {"/apix", "GET", "/apix", {}, "gateway relay request is invalid"},
      {"/api/../x", "GET", "/api/../x", {}, "gateway relay request is invalid"},
      {"/api/%252F", "GET", "/api/%252F", {}, "gateway relay request is invalid"},
      {"/api//x", "GET", "/api//x", {}, "gateway relay request is invalid"},
      {"8193-byte path", "GET", "/api/" + std::string(8188, 'p'), {}, "gateway relay request is invalid"},
      {"65 header values", "GET", "/api/health",
       {{"X-One", std::vector<std::string>(33, "1")}, {"X-Two", std::vector<std::string>(32, "2")}},
       "gateway relay headers are too large"},
      {"TRACE", "TRACE", "/api/health", {}, "gateway relay request is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrText(relay->Do(ctx::Context::Background(), c.method, c.path, c.headers, "")), c.error);
    EXPECT_EQ(engine_.Requests().size(), before) << "a refused request reached the engine";
  }

  auto answer = relay->Do(ctx::Context::Background(), "GET", "/api/health", {{"X-Trace", {"t"}}}, "");
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  const std::vector<json> after = engine_.Requests();
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_TRUE(testing::HasHeader(after.back(), "X-Trace"));
}

TEST_F(SupervisorRelay, AnswersLoseCookiesAndConnectionNamedHeadersAndBodylessOnesAreEmpty) {
  Script(json::array({
      {{"method", "GET"},
       {"path", "/api/scripted/cookies"},
       {"replies",
        {{{"headers", json::array({json::array({"Set-Cookie", "a=1"}), json::array({"Set-Cookie", "b=2"}),
                                   json::array({"Connection", "X-Secret, X-Other"}),
                                   json::array({"X-Secret", "s"}), json::array({"X-Other", "o"}),
                                   json::array({"X-Kept", "k"})})},
          {"body", "{\"ok\":true}"}}}}},
      {{"method", "HEAD"}, {"path", "/api/scripted/head"}, {"replies", {{{"body", "0123456789"}}}}},
      {{"method", "GET"},
       {"path", "/api/scripted/not-modified"},
       {"replies", {{{"status", 304}, {"declared_length", 10}}}}},
  }));
  auto relay = NewGatewayHTTPRelay(&engine_.supervisor(), {});

  auto cookies = relay->Do(ctx::Context::Background(), "GET", "/api/scripted/cookies", {}, "");
  ASSERT_TRUE(cookies.has_value()) << cookies.error().Text();
  EXPECT_EQ(cookies->body, "{\"ok\":true}");
  for (const char* dropped : {"Set-Cookie", "Connection", "X-Secret", "X-Other"}) {
    EXPECT_EQ(cookies->headers.count(dropped), 0u) << dropped;
  }
  EXPECT_EQ(cookies->headers.at("X-Kept"), std::vector<std::string>{"k"});

  // Bodyless answers whose Content-Length promises ten bytes: a reader that
  // believed it would run into this deadline.
  const struct {
    const char* method;
    const char* path;
    int status;
  } bodyless[] = {
      {"HEAD", "/api/scripted/head", 200},
      {"GET", "/api/scripted/not-modified", 304},
  };
  for (const auto& c : bodyless) {
    SCOPED_TRACE(c.path);
    auto bounded = ctx::WithTimeout(ctx::Context::Background(), 20s);
    auto answer = relay->Do(bounded.context, c.method, c.path, {}, "");
    ASSERT_TRUE(answer.has_value()) << answer.error().Text();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, "");
    EXPECT_EQ(answer->headers.at("Content-Length"), std::vector<std::string>{"10"});
  }
}

TEST_F(SupervisorRelay, InvalidateEndpointEndsASlowCallAtOnceAndCloseEndsTheRelay) {
  Script(json::array({{{"method", "GET"}, {"path", "/api/scripted/slow"}, {"replies", {{{"delay_ms", 5000}}}}}}));
  auto relay = NewGatewayHTTPRelay(&engine_.supervisor(), {});
  auto call = std::async(std::launch::async, [&] {
    return relay->Do(ctx::Context::Background(), "GET", "/api/scripted/slow", {}, "");
  });
  // Invalidated once the engine holds the request, well inside its 5 s.
  ASSERT_TRUE(sidecar::testing::Eventually([&] {
    const auto targets = Targets(engine_.Requests());
    return !targets.empty() && targets.back() == "/api/scripted/slow";
  }));
  const auto invalidated = Steady::now();
  relay->InvalidateEndpoint();
  ASSERT_EQ(call.wait_for(60s), std::future_status::ready);
  EXPECT_LT(Steady::now() - invalidated, 4s) << "the call waited for the engine's reply";
  EXPECT_EQ(ErrText(call.get()), "gateway endpoint is not ready");

  // The next call resolves the endpoint anew and is served.
  ASSERT_TRUE(relay->Do(ctx::Context::Background(), "GET", "/api/health", {}, "").has_value());
  relay->Close();
  EXPECT_EQ(ErrText(relay->Do(ctx::Context::Background(), "GET", "/api/health", {}, "")),
            "gateway HTTP relay is closed");
}

TEST_F(SupervisorRelay, AnEngineThatNoLongerServesIsNotReady) {
  auto relay = NewGatewayHTTPRelay(&engine_.supervisor(), {.ready_timeout = 300ms});
  ASSERT_TRUE(relay->Do(ctx::Context::Background(), "GET", "/api/health", {}, "").has_value());
  engine_.supervisor().Stop();
  // The cached endpoint is refused by the readiness test, a fresh one by
  // the wait for a running engine.
  EXPECT_EQ(ErrText(relay->Do(ctx::Context::Background(), "GET", "/api/health", {}, "")),
            "gateway endpoint is not ready");
  EXPECT_EQ(ErrText(relay->Do(ctx::Context::Background(), "GET", "/api/health", {}, "")),
            "gateway endpoint is not ready");

  auto without = NewGatewayHTTPRelay(nullptr, {});
  EXPECT_EQ(ErrText(without->Do(ctx::Context::Background(), "GET", "/api/health", {}, "")),
            "gateway endpoint is not ready");
}

}  // namespace
}  // namespace zolt::sidecar::relay
