// The verified integration relay against the real supervisor running the
// engine stand-in, and against a stranger on the engine's port: who gets
// proven, what the engine receives, and how long a refusal holds.

#include "backend/modules/sidecar/relay/integration_relay.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/modules/sidecar/relay/relay_testing.h"
#include "testsupport/child_process.h"
#include "testsupport/loopback_server.h"

namespace zolt::sidecar::relay {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HasHeader;
using testing::ScopedAdapters;
using testing::StandinEngine;
using testing::Targets;
using testing::StrangerPort;

// The typed call every case makes; nothing else asks the engine for it.
constexpr std::string_view kTypedPath = "/api/sessions";

template <typename T>
std::string ErrText(const Result<T>& result) {
  return result ? "" : result.error().Text();
}

std::vector<json> Since(const std::vector<json>& all, std::size_t from) {
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
}

// No request of `requests` went to the typed path or carried a token.
void ExpectNothingTypedOrCredentialed(const std::vector<json>& requests) {
  for (const json& r : requests) {
    EXPECT_NE(r.value("target", ""), kTypedPath) << r.dump();
    EXPECT_FALSE(HasHeader(r, "Authorization")) << r.dump();
  }
}

const json kHonest = {{"healthz_pid", nullptr}, {"local_token", nullptr}, {"start_jump_ms", 0}};

TEST(IntegrationRelay, OnlyTheSupervisedEngineWithTheSameTokenIsProven) {
  ScopedAdapters adapters;
  StandinEngine engine;
  ASSERT_NO_FATAL_FAILURE(engine.Start());
  const struct {
    const char* name;
    json behaviour;
    bool proven;
  } cases[] = {
      {"the supervised engine", json::object(), true},
      {"another PID in /healthz", {{"healthz_pid", 1}}, false},
      {"another token", {{"local_token", "not-the-gateway-token"}}, false},
      {"start time jumps 3 s between the proofs", {{"start_jump_ms", 3000}}, false},
      {"start time moves 1.5 s between the proofs", {{"start_jump_ms", 1500}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json behaviour = kHonest;
    behaviour.update(c.behaviour);
    engine.Behave(behaviour);
    const std::size_t before = engine.Requests().size();

    auto relay = NewIntegrationRelay(&engine.supervisor());
    const auto answer = relay->Do(ctx::Context::Background(), "GET", kTypedPath, {}, "");
    const std::vector<json> sent = Since(engine.Requests(), before);
    std::vector<json> proofs;
    for (const json& r : sent) {
      if (r.value("target", "") != kTypedPath) proofs.push_back(r);
    }
    ExpectNothingTypedOrCredentialed(proofs);
    if (c.proven) {
      ASSERT_TRUE(answer.has_value()) << answer.error().Text();
      EXPECT_EQ(Targets(sent), (std::vector<std::string>{"/healthz", "/api/local-token", "/healthz",
                                                         std::string(kTypedPath)}));
      ASSERT_FALSE(sent.empty());
      const json& typed = sent.back();
      bool bearer = false;
      for (const auto& pair : typed.at("headers")) {
        bearer = bearer || (pair[0] == "Authorization" && pair[1] == "Bearer " + engine.Token());
      }
      EXPECT_TRUE(bearer) << typed.dump();
    } else {
      EXPECT_EQ(ErrText(answer), "gateway endpoint is not ready");
      ExpectNothingTypedOrCredentialed(sent);
    }
  }
  const VerifiedBase verified = VerifiedEndpoint(&engine.supervisor());
  EXPECT_TRUE(verified.ok);
  EXPECT_EQ(verified.base_url, engine.BaseURL());
  EXPECT_EQ(verified.token, engine.Token());
  EXPECT_FALSE(verified.token.empty());
}

TEST(IntegrationRelay, AStrangerOnTheEnginesPortGetsNeitherTheTokenNorATypedRequest) {
  const struct {
    const char* name;
    int token_status;
    std::string token_body;
  } cases[] = {
      {"no local token route", 404, "no such route"},
      {"another token", 200, R"({"token":"mine"})"},
      {"blank token", 200, R"({"token":"  "})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LoopbackServer stranger;
    const std::int64_t started_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    stranger.AddRoute({.path = "/", .prefix = true, .reply = {.status = 200, .body = "{}"}});
    stranger.AddRoute({.method = "GET", .path = "/healthz",
                       .reply = {.body = json{{"ok", true}, {"daemon_pid", 4242}, {"uptime_ms", 5},
                                              {"started_at", started_ms / 1000}, {"started_at_ms", started_ms}}
                                             .dump()}});
    stranger.AddRoute({.method = "GET", .path = "/api/local-token",
                       .reply = {.status = c.token_status, .body = c.token_body}});
    ASSERT_TRUE(stranger.Start().has_value());

    // The supervisor believes its engine (pid 4242) serves at the stranger's port.
    service::Status running;
    running.kind = service::kKindRunning;
    running.pid = 4242;
    auto port = std::make_shared<StrangerPort>(running, stranger.url());
    ScopedAdapters adapters(port);
    testsupport::TempHome home;
    auto supervisor = sidecar::Supervisor::New(home.agent_home());

    auto relay = NewIntegrationRelay(supervisor.get());
    EXPECT_EQ(ErrText(relay->Do(ctx::Context::Background(), "POST", kTypedPath, {}, "{}")),
              "gateway endpoint is not ready");
    EXPECT_FALSE(VerifiedEndpoint(supervisor.get()).ok);

    const auto got = stranger.requests();
    EXPECT_FALSE(got.empty()) << "the stranger was never asked";
    for (const auto& r : got) {
      EXPECT_TRUE(r.Path() == "/healthz" || r.Path() == "/api/local-token") << r.target;
      EXPECT_EQ(r.Header("Authorization"), "") << r.target;
      EXPECT_EQ(r.method, "GET");
      EXPECT_EQ(r.Header("Accept"), "application/json");
    }
  }
}

TEST(IntegrationRelay, ARefusalHoldsTwoSecondsUnlessTheSupervisorsStateChanges) {
  ScopedAdapters adapters;
  StandinEngine engine;
  ASSERT_NO_FATAL_FAILURE(engine.Start());
  clock::FakeClock clock(std::chrono::system_clock::now());
  auto relay = NewIntegrationRelayForTest(&engine.supervisor(), clock);

  engine.Behave({{"local_token", "not-the-gateway-token"}});
  EXPECT_EQ(ErrText(relay->Do(ctx::Context::Background(), "GET", kTypedPath, {}, "")),
            "gateway endpoint is not ready");
  const std::size_t after_first = engine.Requests().size();

  // Within the hold nothing reaches the engine.
  clock.Advance(1999ms);
  EXPECT_EQ(ErrText(relay->Do(ctx::Context::Background(), "GET", kTypedPath, {}, "")),
            "gateway endpoint is not ready");
  EXPECT_EQ(engine.Requests().size(), after_first);

  // After it, the engine is asked again (and still refused).
  clock.Advance(1ms);
  EXPECT_EQ(ErrText(relay->Do(ctx::Context::Background(), "GET", kTypedPath, {}, "")),
            "gateway endpoint is not ready");
  const std::vector<json> second_proof = Since(engine.Requests(), after_first);
  EXPECT_FALSE(second_proof.empty());
  ExpectNothingTypedOrCredentialed(second_proof);

  // A new engine is a new supervisor state: it is proven at once, hold or not.
  const pid_t old_engine = engine.EnginePid();
  ASSERT_TRUE(engine.supervisor().Restart().has_value());
  ASSERT_TRUE(engine.supervisor().WaitForRunning(60s));
  ASSERT_NE(engine.EnginePid(), old_engine);
  auto answer = relay->Do(ctx::Context::Background(), "GET", kTypedPath, {}, "");
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_EQ(Targets(engine.Requests()).back(), kTypedPath);
}

// Another desktop process: supervises an engine on the agent home in args[0]
// until its standard input ends.
ZOLT_CHILD_ROUTINE(RelayDesktopHoldingEngine) {
  auto supervisor = sidecar::Supervisor::New(args.at(0));
  if (!supervisor->Start()) return 3;
  if (!supervisor->WaitForRunning(60s)) return 4;
  testsupport::AnnounceForTest("running");
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  supervisor->Close();
  return 0;
}

TEST(IntegrationRelay, AnAdoptedEngineIsProvenWithoutThePidCheck) {
  ScopedAdapters adapters;
  StandinEngine engine;
  auto desktop = testsupport::SpawnChildRoutine("RelayDesktopHoldingEngine", {engine.home().agent_home().string()},
                                                {.pipe_stdin = true});
  ASSERT_TRUE(desktop.has_value()) << desktop.error().Text();
  ASSERT_TRUE(desktop->WaitAnnouncement("running").has_value());
  ASSERT_NO_FATAL_FAILURE(engine.Start());
  ASSERT_TRUE(std::holds_alternative<StatusRunningAdopted>(engine.supervisor().Status()))
      << StatusEventLabel(engine.supervisor().Status());

  // A PID the adopter cannot check against: accepted as long as the token matches.
  engine.Behave({{"healthz_pid", 1}});
  auto relay = NewIntegrationRelay(&engine.supervisor());
  auto answer = relay->Do(ctx::Context::Background(), "GET", kTypedPath, {}, "");
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_EQ(Targets(engine.Requests()).back(), kTypedPath);

  engine.Behave({{"local_token", "not-the-gateway-token"}});
  auto refused = NewIntegrationRelay(&engine.supervisor());
  EXPECT_EQ(ErrText(refused->Do(ctx::Context::Background(), "GET", kTypedPath, {}, "")),
            "gateway endpoint is not ready");
  EXPECT_FALSE(VerifiedEndpoint(&engine.supervisor()).ok);

  engine.supervisor().Close();
  desktop->CloseStdin();
  auto ended = desktop->Wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->code, 0) << ended->Text();
}

TEST(IntegrationRelay, WithoutASupervisorNothingIsProven) {
  ScopedAdapters adapters;
  EXPECT_FALSE(VerifiedEndpoint(nullptr).ok);
  auto relay = NewIntegrationRelay(nullptr);
  EXPECT_EQ(ErrText(relay->Do(ctx::Context::Background(), "GET", kTypedPath, {}, "")),
            "gateway endpoint is not ready");

  // Without registered adapters a supervisor cannot be reached either.
  service::SupervisorAdapters saved = service::RegisteredSupervisorAdapters();
  service::RegisterSupervisorAdapters({});
  testsupport::TempHome home;
  auto supervisor = sidecar::Supervisor::New(home.agent_home());
  EXPECT_FALSE(VerifiedEndpoint(supervisor.get()).ok);
  service::RegisterSupervisorAdapters(saved);
}

}  // namespace
}  // namespace zolt::sidecar::relay
