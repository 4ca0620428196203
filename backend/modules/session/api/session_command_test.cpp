// The command plane against the engine stand-in run by the real supervisor
// (and a second one standing for a tunnelled remote engine): what reaches the
// engine, what comes back, and the checks that keep a request from going out.

#include "backend/modules/session/api/session_command.h"

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/gatewayauth/gatewayauth.h"
#include "backend/contract/clock/clock.h"
#include "backend/contract/integration/integration_error.h"
#include "backend/modules/session/impl/pre_switches.h"
#include "backend/modules/sidecar/relay/integration_relay.h"
#include "backend/modules/sidecar/relay/relay_testing.h"

namespace zolt::session {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace relaytesting = sidecar::relay::testing;

constexpr std::string_view kSwitchFile = "desktop/pre_switches.json";
constexpr std::string_view kSwitchOn = R"({"version":1,"overrides":{"unified-session-event-stream":true}})";

const integration::IntegrationError* AsIntegration(const Error& error) {
  return errors::As<integration::IntegrationError>(error);
}

template <typename T>
std::string CodeOf(const Result<T>& result) {
  if (result) return "";
  const auto* record = AsIntegration(result.error());
  return record != nullptr ? record->code : "not an integration error: " + result.error().Text();
}

template <typename T>
std::string MessageOf(const Result<T>& result) {
  if (result) return "";
  const auto* record = AsIntegration(result.error());
  return record != nullptr ? record->message : result.error().Text();
}

// The recorded requests whose target is one of the session routes.
std::vector<std::string> SessionRoutes(const relaytesting::StandinEngine& engine) {
  std::vector<std::string> out;
  for (const auto& request : engine.Requests()) {
    const std::string target = request.value("target", "");
    if (target.starts_with("/api/agent/sessions")) out.push_back(request.value("method", "") + " " + target);
  }
  return out;
}

// A GET to the engine with its token; the body.
json Get(const relaytesting::StandinEngine& engine, const std::string& path) {
  auto request = gatewayauth::NewRequest(ctx::Context::Background(), engine.BaseURL(), engine.Token(), "GET", path,
                                         std::nullopt);
  EXPECT_TRUE(request.has_value());
  auto response = gatewayauth::Send(gatewayauth::NoProxyClient(10s), std::move(*request), 1 << 20);
  EXPECT_TRUE(response.has_value());
  return response ? json::parse(response->body, nullptr, false) : json();
}

SessionCommandRequestDto Turn(std::string session_id, std::string command_id, std::string text) {
  SessionCommandRequestDto request;
  request.schema_version = 1;
  request.command_id = std::move(command_id);
  request.request_id = "r-" + request.command_id;
  request.session_id = std::move(session_id);
  request.frame_json = json{{"type", "user_message"}, {"text", std::move(text)}}.dump();
  return request;
}

SessionCreateRequestDto Creation(std::string creation_id) {
  SessionCreateRequestDto request;
  request.creation_request_id = std::move(creation_id);
  request.request_id = "r-" + request.creation_request_id;
  request.surface = "chat";
  return request;
}

class CommandPlaneOverStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(engine_.Start());
    relay_ = sidecar::relay::NewIntegrationRelay(&engine_.supervisor());
    switches_.emplace(PreSwitches::Options{.file = engine_.home().agent_home() / kSwitchFile,
                                           .overrides_honoured = true});
    api_.emplace(SessionCommandAPI::Options{
        .relay = relay_.get(),
        .enabled = [this] { return switches_->Enabled(kUnifiedSessionEventStream, false); },
        .ports = {.local_id = [this] { return gatewayauth::EndpointID(engine_.BaseURL()); },
                  .remote = [this] { return remote_(); }},
    });
  }
  void TearDown() override { relay_->Close(); }

  void SwitchOn() { engine_.home().Write(kSwitchFile, kSwitchOn); }

  relaytesting::ScopedAdapters adapters_;
  relaytesting::StandinEngine engine_;
  std::unique_ptr<sidecar::relay::GatewayHTTPRelay> relay_;
  std::optional<PreSwitches> switches_;
  std::function<RemoteGateway()> remote_ = [] { return RemoteGateway{}; };
  std::optional<SessionCommandAPI> api_;
};

TEST_F(CommandPlaneOverStandin, FirstTurnCreatesSubmitsAndTheEngineHoldsTheReply) {
  SwitchOn();
  auto created = api_->CreateSession(Creation("c1"));
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_FALSE(created->session_id.empty());
  EXPECT_EQ(created->creation_request_id, "c1");

  auto receipt = api_->Submit(Turn(created->session_id, "k1", "hello"));
  ASSERT_TRUE(receipt) << receipt.error().Text();
  EXPECT_EQ(receipt->state, "succeeded");
  EXPECT_EQ(receipt->command_id, "k1");
  EXPECT_FALSE(receipt->replayed);

  const std::string events = "/api/agent/sessions/" + created->session_id + "/events?after=";
  json stream = Get(engine_, events);
  EXPECT_NE(stream.dump().find("[zolt-cli stand-in] canned reply to: hello"), std::string::npos) << stream.dump();
  EXPECT_EQ(SessionRoutes(engine_),
            (std::vector<std::string>{"POST /api/agent/sessions",
                                      "POST /api/agent/sessions/" + created->session_id + "/commands",
                                      "GET " + events}));

  // The same command again is the engine's replay, passed through.
  auto again = api_->Submit(Turn(created->session_id, "k1", "hello"));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->replayed);

  // The body the engine got: the frame as an object, version 1.
  json sent;
  for (const auto& request : engine_.Requests()) {
    if (request.value("target", "").ends_with("/commands")) sent = json::parse(request.value("body", "null"));
  }
  EXPECT_EQ(sent, json::parse(R"({"schema_version":1,"command_id":"k1","request_id":"r-k1","session_id":")" +
                              created->session_id + R"(","frame":{"type":"user_message","text":"hello"}})"));
}

TEST_F(CommandPlaneOverStandin, SwitchedOffRefusesEverythingWithoutARequest) {
  const std::string base = "standin-s1";
  EXPECT_EQ(CodeOf(api_->CreateSession(Creation("c1"))), "feature_disabled");
  EXPECT_EQ(CodeOf(api_->Submit(Turn(base, "k1", "hello"))), "feature_disabled");
  EXPECT_EQ(CodeOf(api_->Status(base, "k1")), "feature_disabled");
  EXPECT_EQ(CodeOf(api_->Cancel(base, "k1")), "feature_disabled");
  EXPECT_EQ(MessageOf(api_->Submit(Turn(base, "k1", "hello"))), "session command plane is disabled");
  EXPECT_EQ(api_->RememberedRoutes(), 0u);
  EXPECT_TRUE(SessionRoutes(engine_).empty());

  // Turned on after start, it is seen at the next call.
  SwitchOn();
  EXPECT_TRUE(api_->CreateSession(Creation("c2")).has_value());
}

TEST_F(CommandPlaneOverStandin, StatusAndCancelFollowTheCommand) {
  SwitchOn();
  auto created = api_->CreateSession(Creation("c1"));
  ASSERT_TRUE(created) << created.error().Text();
  const std::string id = created->session_id;
  ASSERT_TRUE(api_->Submit(Turn(id, "k/1", "hello")));
  EXPECT_EQ(engine_.Call("PUT", "/api/standin/routes",
                         json{{"routes", json::array({{{"method", "GET"},
                                                       {"path", "/api/agent/sessions/" + id + "/commands/k%2F1"},
                                                       {"replies", {{{"status", 200},
                                                                     {"body", R"({"state":"succeeded","replayed":true})"}}}}},
                                                      {{"method", "POST"},
                                                       {"path", "/api/agent/sessions/" + id + "/commands/k%2F1/cancel"},
                                                       {"replies", {{{"status", 409},
                                                                     {"body", R"({"state":"rejected"})"}}}}}})}}
                             .dump()),
            200);
  auto status = api_->Status(id, " k/1 ");
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->state, "succeeded");
  EXPECT_EQ(status->command_id, "k/1");
  auto cancel = api_->Cancel(id, "k/1");
  ASSERT_TRUE(cancel) << cancel.error().Text();
  EXPECT_EQ(cancel->state, "rejected");
  const auto routes = SessionRoutes(engine_);
  ASSERT_GE(routes.size(), 2u);
  EXPECT_EQ(routes[routes.size() - 2], "GET /api/agent/sessions/" + id + "/commands/k%2F1");
  EXPECT_EQ(routes.back(), "POST /api/agent/sessions/" + id + "/commands/k%2F1/cancel");
  EXPECT_EQ(json::parse(engine_.Requests().back().value("body", "null")), json::object());

  // A gateway without command routes.
  auto unknown = api_->Status(id, "never-sent");
  EXPECT_EQ(CodeOf(unknown), "unsupported_command_plane") << MessageOf(unknown);
}

TEST_F(CommandPlaneOverStandin, RemoteGatewayIsReachedOnlyWhileLiveAndOnLoopback) {
  SwitchOn();
  relaytesting::StandinEngine remote;
  ASSERT_NO_FATAL_FAILURE(remote.Start());
  std::atomic<bool> live{true};
  std::string remote_base = remote.BaseURL();
  remote_ = [&] { return RemoteGateway{.base_url = remote_base, .token = remote.Token(), .live = live.load()}; };
  const std::string remote_id = gatewayauth::EndpointID(remote_base);

  auto creation = Creation("c1");
  creation.gateway_id = remote_id;
  auto created = api_->CreateSession(creation);
  ASSERT_TRUE(created) << created.error().Text();
  auto turn = Turn(created->session_id, "k1", "hello");
  turn.gateway_id = remote_id;
  auto receipt = api_->Submit(turn);
  ASSERT_TRUE(receipt) << receipt.error().Text();
  EXPECT_EQ(receipt->state, "succeeded");
  EXPECT_EQ(SessionRoutes(remote).size(), 2u);
  EXPECT_TRUE(SessionRoutes(engine_).empty());

  // A command never seen while a remote is live: the local engine is not
  // taken on a guess.
  auto lost = api_->Status("other-session", "k9");
  EXPECT_EQ(CodeOf(lost), "gateway_unavailable");
  EXPECT_EQ(MessageOf(lost), "session command route is no longer known; refusing the legacy local gateway");

  // An id that is neither gateway.
  auto stranger = turn;
  stranger.gateway_id = "10.1.2.3:9";
  EXPECT_EQ(CodeOf(api_->Submit(stranger)), "gateway_unavailable");

  // A tunnel that is not on loopback never gets the token.
  remote_base = "http://192.0.2.1:" + remote_base.substr(remote_base.rfind(':') + 1);
  auto off_machine = turn;
  off_machine.gateway_id = gatewayauth::EndpointID(remote_base);
  off_machine.command_id = "k2";
  EXPECT_EQ(CodeOf(api_->Submit(off_machine)), "gateway_unavailable");
  remote_base = remote.BaseURL();

  // The tunnel goes away: the remembered gateway is no longer live.
  live = false;
  turn.command_id = "k3";
  auto gone = api_->Submit(turn);
  EXPECT_EQ(CodeOf(gone), "gateway_unavailable");
  EXPECT_EQ(CodeOf(api_->Status(created->session_id, "k1")), "gateway_unavailable");
  EXPECT_EQ(SessionRoutes(remote).size(), 2u);
}

TEST_F(CommandPlaneOverStandin, ASecondSubmitUnderTheSameRequestIdCancelsTheFirst) {
  SwitchOn();
  EXPECT_EQ(engine_.Call("PUT", "/api/standin/routes",
                         json{{"routes", json::array({{{"method", "POST"},
                                                       {"path", "/api/agent/sessions/slow/commands"},
                                                       {"replies", {{{"delay_ms", 30000},
                                                                     {"body", R"({"state":"succeeded"})"}}}}}})}}
                             .dump()),
            200);
  auto first_turn = Turn("slow", "k1", "hello");
  first_turn.request_id = "shared";
  auto first = std::async(std::launch::async, [&] { return api_->Submit(first_turn); });
  ASSERT_TRUE(sidecar::testing::Eventually([&] {
    const auto routes = SessionRoutes(engine_);
    return !routes.empty() && routes.back() == "POST /api/agent/sessions/slow/commands";
  }));
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  auto second_turn = Turn("other", "k2", "hello");
  second_turn.request_id = "shared";
  (void)api_->Submit(second_turn);
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready) << "the second call did not cancel the first";
  auto ended = first.get();
  EXPECT_EQ(CodeOf(ended), "canceled");
  ASSERT_FALSE(ended);
  EXPECT_EQ(AsIntegration(ended.error())->request_id, "shared");
}

// Admission and route memory need no engine: the relay is absent, so a call
// that gets past the checks fails as not configured.
class CommandPlaneChecks : public ::testing::Test {
 protected:
  clock::FakeClock clock_{std::chrono::system_clock::now()};
  std::string remote_base_{};
  SessionCommandAPI api_{{.relay = nullptr,
                          .enabled = [] { return true; },
                          .ports = {.local_id = [] { return std::string("127.0.0.1:4000"); },
                                    .remote = [this] {
                                      return RemoteGateway{.base_url = remote_base_, .live = !remote_base_.empty()};
                                    }},
                          .clock = &clock_}};
};

TEST_F(CommandPlaneChecks, BadPageInputIsRefusedBeforeAnything) {
  const std::string frame4m = "{\"type\":\"x\",\"p\":\"" + std::string(kCommandFrameLimit - 19, 'a') + "\"}";
  ASSERT_EQ(frame4m.size(), kCommandFrameLimit);
  struct Case {
    const char* name;
    std::function<void(SessionCommandRequestDto&)> change;
    std::string message;  // "" when admission passes.
  };
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"schema 0", [](auto& r) { r.schema_version = 0; }, ""},
      {"schema 2", [](auto& r) { r.schema_version = 2; }, "unsupported session command schema_version"},
      {"schema -1", [](auto& r) { r.schema_version = -1; }, "unsupported session command schema_version"},
      {"session id 128", [](auto& r) { r.session_id = std::string(128, 's'); }, ""},
      {"session id 129", [](auto& r) { r.session_id = std::string(129, 's'); },
       "invalid session id for the command plane"},
      {"session id ?", [](auto& r) { r.session_id = "a?b"; }, "invalid session id for the command plane"},
      {"session id /", [](auto& r) { r.session_id = "a/b"; }, "invalid session id for the command plane"},
      {"blank session id", [](auto& r) { r.session_id = "  "; }, "invalid session id for the command plane"},
      {"command id /", [](auto& r) { r.command_id = "a/b"; }, ""},
      {"command id 129", [](auto& r) { r.command_id = std::string(129, 'c'); }, "invalid session command_id"},
      {"command id CR", [](auto& r) { r.command_id = "a\rb"; }, "invalid session command_id"},
      {"command id bad UTF-8", [](auto& r) { r.command_id = "a\xff"; }, "invalid session command_id"},
      {"blank frame", [](auto& r) { r.frame_json = " \n"; }, "session command frame is empty"},
      {"frame array", [](auto& r) { r.frame_json = "[1]"; }, "session command frame is not a JSON object with a type"},
      {"frame null", [](auto& r) { r.frame_json = "null"; }, "session command frame is not a JSON object with a type"},
      {"type a number", [](auto& r) { r.frame_json = R"({"type":1})"; },
       "session command frame is not a JSON object with a type"},
      {"type blank", [](auto& r) { r.frame_json = R"({"type":"  "})"; },
       "session command frame is not a JSON object with a type"},
      {"no type", [](auto& r) { r.frame_json = R"({"text":"x"})"; },
       "session command frame is not a JSON object with a type"},
      {"frame of exactly 4 MiB", [&](auto& r) { r.frame_json = frame4m; }, ""},
      {"padded frame within 4 MiB", [&](auto& r) { r.frame_json = "  \n" + frame4m + "  "; }, ""},
      {"frame over 4 MiB", [&](auto& r) { r.frame_json = frame4m + " " + "x"; },
       "session command frame exceeds the 4 MiB bound"},
      {"gateway neither local nor remote", [](auto& r) { r.gateway_id = "127.0.0.1:5"; },
       "session command gateway is not one of this desktop's live endpoints"},
      {"the local gateway's own id", [](auto& r) { r.gateway_id = " 127.0.0.1:4000 "; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = Turn("s1", "k1", "hi");
    c.change(request);
    auto result = api_.Submit(request);
    ASSERT_FALSE(result);
    const auto* error = AsIntegration(result.error());
    ASSERT_NE(error, nullptr) << result.error().Text();
    if (c.message.empty()) {
      // Past the checks: the absent relay is the failure.
      EXPECT_EQ(error->code, "unavailable") << error->Text();
    } else {
      EXPECT_EQ(error->message, c.message);
      EXPECT_EQ(error->request_id, "r-k1");
      EXPECT_FALSE(error->retryable);
    }
  }
}

TEST_F(CommandPlaneChecks, CreationChecks) {
  struct Case {
    const char* name;
    std::function<void(SessionCreateRequestDto&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"creation id /", [](auto& r) { r.creation_request_id = "a/b"; }, "invalid session creation_request_id"},
      {"creation id 129", [](auto& r) { r.creation_request_id = std::string(129, 'c'); },
       "invalid session creation_request_id"},
      {"creation id LF", [](auto& r) { r.creation_request_id = "a\nb"; }, "invalid session creation_request_id"},
      {"schema 2", [](auto& r) { r.schema_version = 2; }, "unsupported session create schema_version"},
      {"blank request id", [](auto& r) { r.request_id = " "; }, "invalid session create request_id"},
      {"request id 256", [](auto& r) { r.request_id = std::string(256, 'r'); }, ""},
      {"request id 257", [](auto& r) { r.request_id = std::string(257, 'r'); }, "invalid session create request_id"},
      {"blank surface", [](auto& r) { r.surface = " "; }, "session create needs a surface"},
      {"surface 65", [](auto& r) { r.surface = std::string(65, 's'); }, "session create needs a surface"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = Creation("c1");
    c.change(request);
    auto result = api_.CreateSession(request);
    ASSERT_FALSE(result);
    const auto* error = AsIntegration(result.error());
    ASSERT_NE(error, nullptr) << result.error().Text();
    if (c.message.empty()) {
      EXPECT_EQ(error->code, "unavailable") << error->Text();
    } else {
      EXPECT_EQ(error->code, "invalid_argument");
      EXPECT_EQ(error->message, c.message);
    }
  }
}

TEST_F(CommandPlaneChecks, RouteMemoryIsBoundedAndPrunedByAge) {
  for (int i = 0; i < 300; ++i) (void)api_.Submit(Turn("s1", "old-" + std::to_string(i), "x"));
  clock_.Advance(301s);
  for (int i = 0; i < 212; ++i) (void)api_.Submit(Turn("s1", "new-" + std::to_string(i), "x"));
  EXPECT_EQ(api_.RememberedRoutes(), 512u);
  // The 513th: everything older than 300 s goes.
  (void)api_.Submit(Turn("s1", "new-212", "x"));
  EXPECT_EQ(api_.RememberedRoutes(), 213u);

  // With none old, only the single oldest goes.
  for (int i = 213; i < 512; ++i) (void)api_.Submit(Turn("s1", "new-" + std::to_string(i), "x"));
  EXPECT_EQ(api_.RememberedRoutes(), 512u);
  (void)api_.Submit(Turn("s1", "newest", "x"));
  EXPECT_EQ(api_.RememberedRoutes(), 512u);
}

TEST_F(CommandPlaneChecks, StatusFollowsTheOriginAfterTheRouteAges) {
  remote_base_ = "http://127.0.0.1:4001";
  auto turn = Turn("s1", "k1", "x");
  turn.gateway_id = "127.0.0.1:4001";
  (void)api_.Submit(turn);
  remote_base_.clear();
  // The remembered remote gateway is gone.
  EXPECT_EQ(MessageOf(api_.Status("s1", "k1")),
            "session command gateway is not one of this desktop's live endpoints");
  clock_.Advance(301s);
  // The route aged out; the session's origin still names the remote.
  EXPECT_EQ(CodeOf(api_.Status("s1", "k1")), "gateway_unavailable");
  // Nothing known and no remote live: the local engine (the absent relay).
  EXPECT_EQ(CodeOf(api_.Status("s2", "k1")), "unavailable");
}

}  // namespace
}  // namespace zolt::session
