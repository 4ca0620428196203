// One-shot completion and the feature probe: against the engine stand-in run
// by the real supervisor (scripted replies for the engine's misbehaviour),
// and against a plain loopback server where the engine's own health route
// must not be disturbed.

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/gatewayauth/gatewayauth.h"
#include "backend/adapters/gatewayauth/kernel_error.h"
#include "backend/modules/sidecar/oneshot/complete.h"
#include "backend/modules/sidecar/oneshot/health.h"
#include "backend/modules/sidecar/oneshot/oneshot_testing.h"
#include "testsupport/loopback_server.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar::oneshot {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

template <typename T>
std::string ErrText(const Result<T>& result) {
  return result ? "" : result.error().Text();
}

class Completion : public testing::SharedEngineTest {};

TEST_F(Completion, AsksTheEngineWithTheBudgetAndAnEmptySystemText) {
  const CompletionFunc complete = KernelOneShotCompleteWithBudget(supervisor(), 1200);
  const auto answer = complete(ctx::Context::Background(), "", "summarise this");
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_EQ(*answer, "stand-in: canned completion, no model");

  const auto calls = Calls("/api/complete");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(json::parse(calls[0]["body"].get<std::string>()),
            json({{"prompt", "summarise this"}, {"system", ""}, {"max_tokens", 1200}}))
      << "the empty system text must still be sent";
  EXPECT_EQ(testing::HeaderValue(calls[0], "Authorization"), "Bearer " + engine().Token());
}

TEST_F(Completion, AnswersOtherThanATextBecomeTheirErrors) {
  const CompletionFunc complete = KernelOneShotCompleteWithBudget(supervisor(), 8000);
  const struct {
    const char* name;
    json reply;
    std::string answer;  // On success.
    std::string error;
  } cases[] = {
      {"no text is the empty answer", {{"body", R"({"stop_reason":"canned"})"}}, "", ""},
      {"not JSON", {{"body", "<html>busy</html>"}}, "", "POST /api/complete: unreadable reply"},
      {"text of another kind", {{"body", R"({"text":7})"}}, "", "POST /api/complete: unreadable reply"},
      {"cut at 1 MiB", {{"body_bytes", (1 << 20) + 1}}, "", "POST /api/complete: unreadable reply"},
      {"engine error", {{"status", 503}, {"body", R"({"code":"engine.busy","message":"busy","retryable":true})"}},
       "", "POST /api/complete -> HTTP 503"},
      {"no answer", {{"drop", true}}, "", "POST /api/complete failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script(json::array({{{"method", "POST"}, {"path", "/api/complete"}, {"replies", json::array({c.reply})}}}));
    const auto answer = complete(ctx::Context::Background(), "be brief", "hello");
    EXPECT_EQ(ErrText(answer), c.error);
    if (answer) {
      EXPECT_EQ(*answer, c.answer);
    }
  }

  // The engine's error stays reachable under the message.
  Script(json::array({{{"method", "POST"},
                       {"path", "/api/complete"},
                       {"replies", {{{"status", 503}, {"body", R"({"code":"engine.busy","message":"busy","retryable":true})"}}}}}}));
  const auto failed = complete(ctx::Context::Background(), "", "hello");
  ASSERT_FALSE(failed.has_value());
  const auto* kernel = errors::As<gatewayauth::KernelError>(failed.error());
  ASSERT_NE(kernel, nullptr);
  EXPECT_EQ(kernel->code, "engine.busy");
  EXPECT_TRUE(kernel->retryable);
}

TEST_F(Completion, ACancelledCallFailsWithoutTheTransportsText) {
  Script(json::array({{{"method", "POST"}, {"path", "/api/complete"}, {"replies", {{{"delay_ms", 30000}}}}}}));
  const CompletionFunc complete = KernelOneShotCompleteWithBudget(supervisor(), 1200);
  auto cancelable = ctx::WithCancel(ctx::Context::Background());
  auto stop = ctx::AfterDelay(300ms, [cancel = cancelable.cancel] { cancel(); });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrText(complete(cancelable.context, "", "hello")), "POST /api/complete failed");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "the cancelled call waited for the engine";
}

TEST(CompletionTarget, AnEndpointThatIsNotPlainLoopbackGetsNothing) {
  testsupport::LoopbackServer stranger;
  stranger.AddRoute({.path = "/", .prefix = true, .reply = {.body = R"({"text":"leaked"})"}});
  ASSERT_TRUE(stranger.Start().has_value());
  const std::string port = std::to_string(stranger.port());
  const char* endpoints[] = {"http://localhost.example:", "http://127.0.0.1:{}/prefix", "http://user@127.0.0.1:"};
  for (const std::string pattern : endpoints) {
    SCOPED_TRACE(pattern);
    std::string endpoint = pattern;
    if (const auto at = endpoint.find("{}"); at != std::string::npos) {
      endpoint.replace(at, 2, port);
    } else {
      endpoint += port;
    }
    testsupport::TempHome home;
    auto supervisor = sidecar::Supervisor::New(home.agent_home());
    sidecar::testing::SetReportedEndpoint(*supervisor, endpoint);
    const CompletionFunc complete = KernelOneShotCompleteWithBudget(supervisor.get(), 1200);
    EXPECT_EQ(ErrText(complete(ctx::Context::Background(), "", "secret prompt")), "kernel gateway is not loopback");
  }
  EXPECT_TRUE(stranger.requests().empty());

  const CompletionFunc orphan = KernelOneShotCompleteWithBudget(nullptr, 1200);
  EXPECT_EQ(ErrText(orphan(ctx::Context::Background(), "", "hello")), "kernel unavailable");
}

TEST(HealthFeatures, ReadsTheFeatureListOrSaysWhyNot) {
  testsupport::LoopbackServer server;
  ASSERT_TRUE(server.Start().has_value());
  const netproxy::Client client = gatewayauth::LoopbackOnlyClient(10s);
  const struct {
    const char* name;
    testsupport::Reply reply;
    std::string features;  // Joined with ","; on success.
    std::string error;
  } cases[] = {
      {"features", {.body = R"({"features":["a","b"],"version":"1"})"}, "a,b", ""},
      {"no features", {.body = R"({"version":"1"})"}, "", ""},
      {"not 200", {.status = 204}, "", "GET /api/health -> HTTP 204"},
      {"engine error", {.status = 503, .body = R"({"error":"booting"})"}, "", "GET /api/health -> HTTP 503"},
      {"not JSON", {.body = "ok"}, "", "GET /api/health: unreadable answer"},
      {"features not a list", {.body = R"({"features":"a"})"}, "", "GET /api/health: unreadable answer"},
      {"a feature not a text", {.body = R"({"features":[1]})"}, "", "GET /api/health: unreadable answer"},
      {"over 64 KiB", {.body = R"({"features":[")" + std::string(70000, 'x') + R"("]})"}, "",
       "GET /api/health: unreadable answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.AddRoute({.method = "GET", .path = "/api/health", .reply = c.reply});
    const auto features = kernelHealthFeatures(ctx::Context::Background(), client, server.url(""), "tok");
    EXPECT_EQ(ErrText(features), c.error);
    if (features) {
      std::string joined;
      for (const auto& f : *features) joined += (joined.empty() ? "" : ",") + f;
      EXPECT_EQ(joined, c.features);
    }
  }
  EXPECT_EQ(server.requests().back().Header("Authorization"), "Bearer tok");

  EXPECT_EQ(ErrText(kernelHealthFeatures(ctx::Context::Background(), client, "http://[::1", "")),
            "GET /api/health: bad endpoint");
  server.Stop();
  EXPECT_EQ(ErrText(kernelHealthFeatures(ctx::Context::Background(), client, server.url(""), "")),
            "GET /api/health failed");
}

}  // namespace
}  // namespace zolt::sidecar::oneshot
