// The request kit: the registry's cancellation rules on real contexts, reply
// decoding, and whole calls through the verified integration relay to the
// engine stand-in, run by the real supervisor, with scripted replies.

#include "backend/modules/sidecar/kit/kit.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/contract/integration/session_records.h"
#include "backend/modules/sidecar/relay/integration_relay.h"
#include "backend/modules/sidecar/relay/relay_testing.h"

namespace zolt::sidecar::kit {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Steady = std::chrono::steady_clock;

template <typename T>
std::string ErrText(const Result<T>& result) {
  return result ? "" : result.error().Text();
}

TEST(RequestRegistry, ANewerRequestUnderTheSameIDCancelsTheOlderOnly) {
  RequestRegistry session;
  RequestRegistry timeline;
  auto first = session.Begin("r7", 60s);
  auto other_domain = timeline.Begin("r7", 60s);
  EXPECT_FALSE(first.context().Done());

  {
    auto second = session.Begin("r7", 60s);
    EXPECT_TRUE(first.context().Done());
    EXPECT_TRUE(errors::Is(*first.context().Err(), ctx::ErrCanceled));
    EXPECT_FALSE(second.context().Done());
    EXPECT_FALSE(other_domain.context().Done()) << "the same id in another domain was touched";

    // The older request's late release leaves the newer one registered.
    { PendingRequest late = std::move(first); }
    EXPECT_FALSE(second.context().Done());

    // A handle moved on keeps its request: the moved-from one ends nothing.
    RequestRegistry third_domain;
    ctx::Context moved = ctx::Context::Background();
    {
      auto original = third_domain.Begin("m", 60s);
      PendingRequest kept = std::move(original);
      moved = kept.context();
      { PendingRequest gone = std::move(original); }
      EXPECT_FALSE(moved.Done()) << "a moved-from handle ended the request";
    }
    EXPECT_TRUE(moved.Done());
    session.Cancel(" r7 ");
    EXPECT_TRUE(second.context().Done());
    EXPECT_FALSE(other_domain.context().Done());
  }
  timeline.Cancel("r7");
  EXPECT_TRUE(other_domain.context().Done());
}

TEST(RequestRegistry, BlankIDsRegisterNothingAndReleaseEndsTheContext) {
  RequestRegistry registry;
  auto blank = registry.Begin("   ", 60s);
  registry.Cancel("   ");
  registry.Cancel("");
  registry.Cancel("never-registered");
  EXPECT_FALSE(blank.context().Done()) << "a blank id was reachable";

  ctx::Context released = ctx::Context::Background();
  {
    auto pending = registry.Begin("r1", 60s);
    released = pending.context();
    EXPECT_FALSE(released.Done());
  }
  EXPECT_TRUE(released.Done());
  // Released: the id is free again, and cancelling it reaches nothing.
  auto again = registry.Begin("r1", 60s);
  registry.Cancel("other");
  EXPECT_FALSE(again.context().Done());
}

TEST(RequestRegistry, TheTimeLimitEndsTheContextWithItsDeadline) {
  RequestRegistry registry;
  auto pending = registry.Begin("r1", 1ms);
  ASSERT_TRUE(pending.context().WaitFor(60s));
  EXPECT_TRUE(errors::Is(*pending.context().Err(), ctx::ErrDeadlineExceeded));
  EXPECT_EQ(IntegrationFailure(*pending.context().Err(), 0, "", "r1").Text(),
            R"({"code":"deadline_exceeded","message":"operation timed out","retryable":true,"request_id":"r1"})");
}

TEST(DecodeBody, EmptyBodiesNullListsAndBadReplies) {
  integration::Empty empty;
  EXPECT_TRUE(DecodeBody("", empty).has_value());

  const struct {
    const char* name;
    std::string body;
    std::string result;  // Encoded reply, or the error's text.
  } cases[] = {
      {"empty where a record is expected", "",
       R"({"code":"internal","message":"integration response body is empty","retryable":false})"},
      {"null lists become empty ones", R"({"sections":null,"available_groups":null,"extra":1})",
       R"({"sections":[],"available_groups":[],"next_cursor":null})"},
      {"null body is the empty reply", "null", R"({"sections":[],"available_groups":[],"next_cursor":null})"},
      {"not JSON", "<html>",
       R"({"code":"internal","message":"integration response body is invalid: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: '<'","retryable":false})"},
      {"wrong kind", R"({"next_cursor":1})",
       R"({"code":"internal","message":"integration response body is invalid: cannot decode SessionRowsPage.next_cursor: expected a text, got an integer","retryable":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    integration::SessionRowsPage page;
    const auto decoded = DecodeBody(c.body, page);
    if (decoded) {
      EXPECT_EQ(integration::Encode(page), c.result);
    } else {
      ASSERT_NE(errors::As<integration::IntegrationError>(decoded.error()), nullptr);
      EXPECT_EQ(decoded.error().Text(), c.result);
    }
  }
}

class KitOverStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(engine_.Start());
    relay_ = relay::NewIntegrationRelay(&engine_.supervisor());
  }
  void TearDown() override { relay_->Close(); }

  void Script(const json& routes) {
    EXPECT_EQ(engine_.Call("PUT", "/api/standin/routes", json{{"routes", routes}}.dump()), 200) << routes.dump();
  }

  bool EngineHolds(std::string_view target) {
    return sidecar::testing::Eventually([&] {
      const auto targets = relay::testing::Targets(engine_.Requests());
      return !targets.empty() && targets.back() == target;
    });
  }

  relay::testing::ScopedAdapters adapters_;
  relay::testing::StandinEngine engine_;
  std::unique_ptr<relay::GatewayHTTPRelay> relay_;
};

TEST_F(KitOverStandin, CancelEndsAWaitingCallInItsDomainOnly) {
  Script(json::array({
      {{"method", "GET"}, {"path", "/api/sessions/s1"}, {"replies", {{{"delay_ms", 3000}, {"body", R"({"session_id":"s1"})"}}}}},
      {{"method", "GET"}, {"path", "/api/agent/sessions/s1/snapshot"}, {"replies", {{{"body", R"({"sessionId":"s1"})"}}}}},
  }));
  RelayStore session(relay_.get());
  RelayStore timeline(relay_.get());
  auto timeline_pending = timeline.Begin("r7", 60s);

  auto call = [&](const PendingRequest& pending) {
    return std::async(std::launch::async, [&] {
      return session.Call<integration::SessionReadResponse>(pending.context(), "GET", "/api/sessions/s1", std::nullopt,
                                                            "r7");
    });
  };
  auto first_pending = session.Begin("r7", 60s);
  auto first = call(first_pending);
  ASSERT_TRUE(EngineHolds("/api/sessions/s1"));

  // A second call under the same id cancels the first while the engine holds it.
  const auto superseded = Steady::now();
  auto second_pending = session.Begin("r7", 60s);
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  EXPECT_LT(Steady::now() - superseded, 2s) << "the first call waited for the engine's reply";
  EXPECT_EQ(ErrText(first.get()), R"({"code":"canceled","message":"operation canceled","retryable":false,"request_id":"r7"})");

  auto second = call(second_pending);
  ASSERT_TRUE(sidecar::testing::Eventually([&] {
    const auto targets = relay::testing::Targets(engine_.Requests());
    return std::count(targets.begin(), targets.end(), "/api/sessions/s1") == 2;
  }));
  const auto cancelled = Steady::now();
  session.Cancel("r7");
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  EXPECT_LT(Steady::now() - cancelled, 2s);
  EXPECT_EQ(ErrText(second.get()), R"({"code":"canceled","message":"operation canceled","retryable":false,"request_id":"r7"})");

  // The same id in the timeline domain was left alone and is served.
  EXPECT_FALSE(timeline_pending.context().Done());
  auto snapshot = timeline.Call<integration::SessionSnapshot>(timeline_pending.context(), "GET",
                                                              "/api/agent/sessions/s1/snapshot", std::nullopt, "r7");
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().Text();
  EXPECT_EQ(snapshot->session_id, "s1");
  EXPECT_TRUE(snapshot->events.has_value() && snapshot->events->empty()) << "absent list not filled";
}

TEST_F(KitOverStandin, AnswersBecomeRepliesOrIntegrationErrors) {
  Script(json::array({
      {{"method", "GET"}, {"path", "/api/sessions/slow"}, {"replies", {{{"delay_ms", 3000}, {"body", "{}"}}}}},
      {{"method", "GET"}, {"path", "/api/sessions/gone"},
       {"replies", {{{"status", 404}, {"body", R"({"error":{"code":"session_missing","message":"no such session"}})"}}}}},
      {{"method", "POST"}, {"path", "/api/sessions/s1/read"}, {"replies", {{{"status", 204}}}}},
      {{"method", "GET"}, {"path", "/api/sessions/plain"}, {"replies", {{{"status", 500}, {"body", "oops"}}}}},
  }));
  RelayStore store(relay_.get());

  const struct {
    const char* name;
    std::chrono::nanoseconds limit;
    const char* verb;
    std::string route;
    bool want_empty;
    std::string error;  // Empty: succeeds.
  } cases[] = {
      {"time limit reached", 200ms, "GET", "/api/sessions/slow", false,
       R"({"code":"deadline_exceeded","message":"operation timed out","retryable":true,"request_id":"q"})"},
      {"engine error body", 60s, "GET", "/api/sessions/gone", false,
       R"({"code":"not_found","message":"no such session","retryable":false,"request_id":"q","status":404,)"
       R"("kernel_code":"session_missing","details":{"error":{"code":"session_missing","message":"no such session"}}})"},
      {"204 to a call without a result", 60s, "POST", "/api/sessions/s1/read", true, ""},
      {"204 where a record is expected", 60s, "POST", "/api/sessions/s1/read", false,
       R"({"code":"internal","message":"integration response body is empty","retryable":false,"request_id":"q"})"},
      {"500 with a plain-text body", 60s, "GET", "/api/sessions/plain", false,
       R"({"code":"internal","message":"HTTP 500","retryable":true,"request_id":"q","status":500})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pending = store.Begin("q", c.limit);
    std::string error;
    if (c.want_empty) {
      error = ErrText(store.Call<integration::Empty>(pending.context(), c.verb, c.route, std::string("{}"), " q "));
    } else {
      error = ErrText(store.Call<integration::SessionSummary>(pending.context(), c.verb, c.route,
                                                              c.verb == std::string("POST") ? std::optional<std::string>("{}") : std::nullopt,
                                                              " q "));
    }
    EXPECT_EQ(error, c.error);
  }
  // The body went out with its one content type.
  bool seen = false;
  for (const auto& request : engine_.Requests()) {
    if (request.value("target", "") != "/api/sessions/s1/read") continue;
    seen = true;
    EXPECT_TRUE(relay::testing::HasHeader(request, "Content-Type"));
  }
  EXPECT_TRUE(seen);
}

TEST_F(KitOverStandin, RequestsTheRelayRefusesReachNoEngine) {
  RelayStore store(relay_.get());
  RelayStore unconfigured(nullptr);
  const std::size_t before = engine_.Requests().size();
  auto pending = store.Begin("big", 60s);
  EXPECT_EQ(ErrText(store.Call<integration::Empty>(pending.context(), "PUT", "/api/sessions/s1",
                                                   std::string((16 << 20) + 1, ' '), "big")),
            R"({"code":"invalid_argument","message":"integration request body exceeds the relay bound","retryable":false,"request_id":"big"})");
  EXPECT_EQ(ErrText(unconfigured.Call<integration::Empty>(pending.context(), "GET", "/api/sessions", std::nullopt, "n")),
            R"({"code":"unavailable","message":"integration relay is not configured","retryable":true,"request_id":"n"})");
  EXPECT_EQ(engine_.Requests().size(), before);
}

}  // namespace
}  // namespace zolt::sidecar::kit
