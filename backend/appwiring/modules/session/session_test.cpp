// The first chat turn through the whole root: the catalogue booted in this
// process over a temporary agent home whose supervisor runs the engine
// stand-in, the page's calls entering as "C" messages through the real
// dispatcher, the answers read as the page's callback JSON.

#include "backend/appwiring/modules/session/session.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/gatewayauth/gatewayauth.h"
#include "backend/appwiring/boot/integrationwire/integration_wire.h"
#include "backend/appwiring/modules/catalogue.h"
#include "backend/modules/session/api/session_command.h"
#include "backend/modules/session/metaapi/session_meta_api.h"
#include "backend/modules/sidecar/relay/relay_testing.h"
#include "backend/modulewiring/boot.h"
#include "backend/modulewiring/module_testing.h"
#include "shell/bindings/bindings.h"
#include "shell/dispatcher/dispatcher.h"
#include "shell/events/events.h"
#include "shell/pagesink/page_sink_testing.h"
#include "shell/runtime/frontend_testing.h"
#include "shell/shelllog/shelllog.h"

namespace zolt::appwiring::session {
namespace {

using nlohmann::json;
namespace relaytesting = sidecar::relay::testing;

constexpr std::string_view kSwitchFile = "desktop/pre_switches.json";
constexpr std::string_view kSwitchOn = R"({"version":1,"overrides":{"unified-session-event-stream":true}})";

// The requests `engine` recorded on the session command and timeline routes.
std::vector<std::string> SessionRoutes(const relaytesting::StandinEngine& engine) {
  std::vector<std::string> out;
  for (const auto& request : engine.Requests()) {
    const std::string target = request.value("target", "");
    if (target.starts_with("/api/agent/sessions")) out.push_back(request.value("method", "") + " " + target);
  }
  return out;
}

// A tunnel to a second engine: live while that engine serves.
class StandinTunnel final : public zolt::session::SessionCommandRemoteEndpoint {
 public:
  explicit StandinTunnel(const relaytesting::StandinEngine& remote) : remote_(remote) {}
  zolt::session::RemoteGateway CurrentEndpoint() const override {
    if (!up_.load()) return {};
    return {.base_url = remote_.BaseURL(), .token = remote_.Token(), .live = true};
  }
  // The far end went away, and the tunnel with it.
  void Down() { up_.store(false); }

 private:
  const relaytesting::StandinEngine& remote_;
  std::atomic<bool> up_{true};
};

class FirstChatTurn : public ::testing::Test {
 protected:
  // Boots the catalogue (and `extra`, a module of the test's own) over the
  // running engine and registers the bound objects for the page.
  void Boot(std::unique_ptr<const modulewiring::Module> extra = nullptr) {
    ASSERT_NO_FATAL_FAILURE(engine_.Start());
    deps_.version = "1.2.3";
    // Not owned: the engine fixture closes its supervisor after the runtime is gone.
    deps_.boot = {engine_.home().agent_home(),
                  std::shared_ptr<sidecar::Supervisor>(std::shared_ptr<void>(), &engine_.supervisor())};
    modulewiring::Modules modules = ModuleList();
    if (extra) modules.push_back(std::move(extra));
    modulewiring::Run(runtime_, modules, deps_);
    ASSERT_TRUE(runtime_.trace.Faults().empty());
    entries_ = modulewiring::Bindings(runtime_, modules);
    std::vector<shell::bindings::BoundObject> objects;
    for (const modulewiring::BoundEntry& entry : entries_) objects.push_back(entry.object);
    registry_.emplace(log_, std::move(objects), std::vector<shell::bindings::Exemption>{});
    dispatcher_.emplace(log_, *registry_, hub_, shell_ctx_);
  }

  void SwitchOn() { engine_.home().Write(std::string(kSwitchFile), std::string(kSwitchOn)); }

  // The page's callback for one call of `method` ("Type.Member") with `args`.
  json Call(const std::string& method, json args) {
    const std::string id = "cb" + std::to_string(++calls_);
    const std::string message =
        "C" + json{{"name", "bindings." + method}, {"args", std::move(args)}, {"callbackID", id}}.dump();
    const shell::dispatcher::Processed processed = dispatcher_->ProcessMessage(message, page_);
    // A call refused before its method ran is answered without the "c".
    const std::string_view text = processed.result;
    json answer = json::parse(text.starts_with("c") ? text.substr(1) : text, nullptr, false);
    EXPECT_EQ(answer.value("callbackid", ""), id) << processed.result;
    return answer;
  }

  // The code of the IntegrationError a callback carries ("" for none).
  static std::string ErrorCode(const json& answer) {
    if (!answer["error"].is_string()) return "";
    const json error = json::parse(answer["error"].get<std::string>(), nullptr, false);
    return error.is_object() ? error.value("code", "not an integration error") : answer["error"].get<std::string>();
  }

  static json Creation(std::string creation_id, std::optional<std::string> gateway_id = std::nullopt) {
    json request = {{"schema_version", 1}, {"creation_request_id", creation_id},
                    {"request_id", "r-" + creation_id}, {"surface", "chat"}};
    if (gateway_id) request["gateway_id"] = *gateway_id;
    return json::array({request});
  }

  static json Turn(const std::string& session_id, std::string command_id, const std::string& text,
                   std::optional<std::string> gateway_id = std::nullopt) {
    json request = {{"schema_version", 1}, {"command_id", command_id}, {"request_id", "r-" + command_id},
                    {"session_id", session_id},
                    {"frame_json", json{{"type", "user_message"}, {"text", text}}.dump()}};
    if (gateway_id) request["gateway_id"] = *gateway_id;
    return json::array({request});
  }

  relaytesting::ScopedAdapters adapters_;
  relaytesting::StandinEngine engine_;
  shell::shelllog::AppLogOutput output_;
  shell::shelllog::Logger log_{output_};
  shell::events::Events hub_{log_};
  shell::runtime::RecordingFrontend frontend_;
  const shell::runtime::Context shell_ctx_{&frontend_, &hub_, "production"};
  shell::pagesink::RecordingPage page_;
  modulewiring::Deps deps_;
  // Declared after the engine: the wire's relay goes before the supervisor.
  modulewiring::Runtime runtime_;
  std::vector<modulewiring::BoundEntry> entries_;
  std::optional<shell::bindings::Bindings> registry_;
  std::optional<shell::dispatcher::Dispatcher> dispatcher_;
  int calls_ = 0;
};

TEST_F(FirstChatTurn, CreateSubmitReadTheReplyAndListTheSession) {
  SwitchOn();
  ASSERT_NO_FATAL_FAILURE(Boot());

  const json created = Call("SessionCommandAPI.CreateSession", Creation("c1"));
  ASSERT_TRUE(created["error"].is_null()) << created.dump();
  const std::string session_id = created["result"].value("session_id", "");
  ASSERT_FALSE(session_id.empty()) << created.dump();
  EXPECT_EQ(created["result"].value("creation_request_id", ""), "c1");

  const json receipt = Call("SessionCommandAPI.Submit", Turn(session_id, "k1", "hello"));
  ASSERT_TRUE(receipt["error"].is_null()) << receipt.dump();
  EXPECT_EQ(receipt["result"].value("state", ""), "succeeded") << receipt.dump();
  EXPECT_EQ(receipt["result"].value("command_id", ""), "k1");

  // The turn as the page reads it back: the user's event, then the engine's reply.
  const json page = Call("SidecarAPI.SessionEvents", json::array({{{"session_id", session_id}, {"after", ""}}}));
  ASSERT_TRUE(page["error"].is_null()) << page.dump();
  std::vector<std::pair<std::string, std::string>> turn;
  for (const json& event : page["result"]["events"]) {
    EXPECT_EQ(event.value("sessionId", ""), session_id) << event.dump();
    const json& body = event.contains("body") ? event["body"] : json::object();
    turn.emplace_back(event.value("kind", ""), body.is_object() ? body.value("text", "") : "");
  }
  EXPECT_EQ(turn, (std::vector<std::pair<std::string, std::string>>{
                      {"user_message", "hello"},
                      {"assistant_message", "[zolt-cli stand-in] canned reply to: hello"},
                  }))
      << page.dump();

  // Exactly three session calls reached the engine, in this order.
  EXPECT_EQ(SessionRoutes(engine_), (std::vector<std::string>{
                                        "POST /api/agent/sessions",
                                        "POST /api/agent/sessions/" + session_id + "/commands",
                                        "GET /api/agent/sessions/" + session_id + "/events?after=",
                                    }));

  const json listed = Call("SidecarAPI.ListSessions", json::array({json::object()}));
  ASSERT_TRUE(listed["error"].is_null()) << listed.dump();
  std::vector<std::string> ids;
  for (const json& summary : listed["result"]["sessions"]) ids.push_back(summary.value("id", ""));
  EXPECT_EQ(ids, std::vector<std::string>{session_id}) << listed.dump();
}

TEST_F(FirstChatTurn, WithTheSwitchOffNothingReachesTheEngine) {
  const struct {
    const char* name;
    std::optional<std::string> file;
  } cases[] = {
      {"no file", std::nullopt},
      {"switched off", R"({"version":1,"overrides":{"unified-session-event-stream":false}})"},
      {"malformed file", R"({"version":1,"overrides":)"},
  };
  ASSERT_NO_FATAL_FAILURE(Boot());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file) engine_.home().Write(std::string(kSwitchFile), *c.file);
    const json created = Call("SessionCommandAPI.CreateSession", Creation("c1"));
    EXPECT_EQ(ErrorCode(created), "feature_disabled") << created.dump();
    EXPECT_EQ(ErrorCode(Call("SessionCommandAPI.Submit", Turn("s1", "k1", "hello"))), "feature_disabled");
    EXPECT_EQ(ErrorCode(Call("SessionCommandAPI.Status", json::array({"s1", "k1"}))), "feature_disabled");
    EXPECT_TRUE(SessionRoutes(engine_).empty());
  }
}

TEST_F(FirstChatTurn, BadPageInputNeverReachesTheEngine) {
  SwitchOn();
  ASSERT_NO_FATAL_FAILURE(Boot());
  const std::string created = Call("SessionCommandAPI.CreateSession", Creation("c1"))["result"].value("session_id", "");
  ASSERT_FALSE(created.empty());
  const std::size_t before = SessionRoutes(engine_).size();

  auto turn = [&](json change) {
    json args = Turn(created, "k1", "hello");
    args[0].update(change);
    return args;
  };
  const struct {
    const char* name;
    std::string method;
    json args;
    std::string code;  // "" : refused by the record codec, before the method runs.
  } cases[] = {
      {"blank session id", "Submit", turn({{"session_id", "  "}}), "invalid_argument"},
      {"blank command id", "Submit", turn({{"command_id", ""}}), "invalid_argument"},
      {"frame is an array", "Submit", turn({{"frame_json", "[1]"}}), "invalid_argument"},
      {"frame without a type", "Submit", turn({{"frame_json", R"({"text":"hello"})"}}), "invalid_argument"},
      {"frame over 4 MiB", "Submit",
       turn({{"frame_json", R"({"type":"user_message","text":")" + std::string(4 * 1024 * 1024, 'x') + R"("})"}}),
       "invalid_argument"},
      {"frame not a text", "Submit", turn({{"frame_json", json{{"type", "user_message"}}}}), ""},
      {"status of a blank command", "Status", json::array({created, " "}), "invalid_argument"},
      {"creation without a surface", "CreateSession", json::array({{{"creation_request_id", "c2"},
                                                                      {"request_id", "r2"}}}), "invalid_argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json answer = Call("SessionCommandAPI." + c.method, c.args);
    ASSERT_TRUE(answer["error"].is_string()) << answer.dump();
    if (c.code.empty()) {
      EXPECT_TRUE(answer["result"].is_null()) << answer.dump();
    } else {
      EXPECT_EQ(ErrorCode(answer), c.code) << answer.dump().substr(0, 400);
    }
  }
  EXPECT_EQ(SessionRoutes(engine_).size(), before);
}

TEST_F(FirstChatTurn, ASwitchTurnedOnAfterBootCountsAtTheNextCall) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  EXPECT_EQ(ErrorCode(Call("SessionCommandAPI.CreateSession", Creation("c1"))), "feature_disabled");

  SwitchOn();
  const json created = Call("SessionCommandAPI.CreateSession", Creation("c1"));
  ASSERT_TRUE(created["error"].is_null()) << created.dump();
  EXPECT_FALSE(created["result"].value("session_id", "").empty());
  EXPECT_EQ(SessionRoutes(engine_), std::vector<std::string>{"POST /api/agent/sessions"});
}

TEST_F(FirstChatTurn, ARemoteEngineKilledBeforeTheSubmitIsAnUnavailableGateway) {
  SwitchOn();
  relaytesting::StandinEngine remote;
  ASSERT_NO_FATAL_FAILURE(remote.Start());
  auto tunnel = std::make_shared<StandinTunnel>(remote);
  // The tunnel comes with a step long after the session step, as the SSH
  // tunnel does: the wire must read it at each call, not at boot.
  ASSERT_NO_FATAL_FAILURE(Boot(std::make_unique<modulewiring::TestModule>(
      "tunnel", std::vector<modulewiring::Step>{
                    {772, "ssh tunnel", [&](modulewiring::Context& ctx) { ctx.runtime.ssh_tunnel_endpoint.Set(tunnel); }}})));
  const std::string remote_id = gatewayauth::EndpointID(remote.BaseURL());

  const json created = Call("SessionCommandAPI.CreateSession", Creation("c1", remote_id));
  ASSERT_TRUE(created["error"].is_null()) << created.dump();
  const std::string session_id = created["result"].value("session_id", "");
  const json first = Call("SessionCommandAPI.Submit", Turn(session_id, "k1", "hello", remote_id));
  ASSERT_TRUE(first["error"].is_null()) << first.dump();
  EXPECT_EQ(first["result"].value("state", ""), "succeeded");
  const std::vector<std::string> remote_routes = SessionRoutes(remote);
  EXPECT_EQ(remote_routes.size(), 2u);

  remote.supervisor().Close();
  tunnel->Down();
  const json second = Call("SessionCommandAPI.Submit", Turn(session_id, "k2", "again", remote_id));
  EXPECT_EQ(ErrorCode(second), "gateway_unavailable") << second.dump();
  EXPECT_EQ(ErrorCode(Call("SessionCommandAPI.Status", json::array({session_id, "k1"}))), "gateway_unavailable");
  EXPECT_TRUE(SessionRoutes(engine_).empty());
}

TEST_F(FirstChatTurn, AfterTheRelayOwnerRanEveryCallFailsClosed) {
  SwitchOn();
  ASSERT_NO_FATAL_FAILURE(Boot());
  const std::vector<shutdown::Owner> owners = integrationwire::ShutdownOwners(runtime_.integration_wire.Get().get());
  ASSERT_EQ(owners.size(), 2u);
  EXPECT_EQ(owners[0].name, "session_title_relay");
  EXPECT_EQ(owners[1].name, "integration_relay");
  for (const shutdown::Owner& owner : owners) {
    EXPECT_FALSE(owner.critical) << owner.name;
    EXPECT_EQ(owner.run(ctx::Context::Background()), std::nullopt) << owner.name;
  }

  const json listed = Call("SidecarAPI.ListSessions", json::array({json::object()}));
  EXPECT_NE(listed["error"].dump().find("gateway HTTP relay is closed"), std::string::npos) << listed.dump();
  const json created = Call("SessionCommandAPI.CreateSession", Creation("c1"));
  EXPECT_NE(created["error"].dump().find("gateway HTTP relay is closed"), std::string::npos) << created.dump();
  EXPECT_TRUE(SessionRoutes(engine_).empty());
}

TEST_F(FirstChatTurn, TheSessionMetadataAnswersThePageAndKeepsItsRowsUnderTheAgentHome) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  const json empty = Call("SessionMetaAPI.All", json::array());
  EXPECT_EQ(empty["result"], json::object()) << empty.dump();
  const json pinned = Call("SessionMetaAPI.SetPinned", json::array({"s1", true}));
  EXPECT_TRUE(pinned["error"].is_null()) << pinned.dump();
  const json listed = Call("SessionMetaAPI.All", json::array());
  ASSERT_TRUE(listed["result"].contains("s1")) << listed.dump();
  EXPECT_FALSE(listed["result"].contains("s2")) << listed.dump();

  ASSERT_TRUE(runtime_.session_meta.Get()->Flush().has_value());
  const std::filesystem::path file = engine_.home().agent_home() / "desktop" / "session_meta.json";
  std::ifstream in(file);
  const json stored = json::parse(in, nullptr, false);
  ASSERT_TRUE(stored.is_object()) << file;
  EXPECT_TRUE(stored["entries"].contains("s1")) << stored.dump();
}

TEST_F(FirstChatTurn, ARenameFromThePageGoesToTheEngineThroughTheTitleMutation) {
  SwitchOn();
  ASSERT_NO_FATAL_FAILURE(Boot());
  const json created = Call("SessionCommandAPI.CreateSession", Creation("c1"));
  const std::string id = created["result"].value("session_id", "");
  ASSERT_FALSE(id.empty()) << created.dump();
  const json renamed = Call("SidecarAPI.RenameSession",
                            json::array({{{"session_id", id}, {"name", "Trip plans"}, {"request_id", "r-title"}}}));
  EXPECT_TRUE(renamed["error"].is_null()) << renamed.dump();
  std::vector<std::string> patches;
  for (const auto& request : engine_.Requests()) {
    if (request.value("method", "") == "PATCH") patches.push_back(request.value("target", ""));
  }
  ASSERT_EQ(patches.size(), 1u) << renamed.dump();
  EXPECT_TRUE(patches[0].starts_with("/api/sessions/" + id)) << patches[0];
  // The engine's title is mirrored into the desktop's session metadata.
  const json meta = Call("SessionMetaAPI.GetMeta", json::array({json::array({id})}));
  EXPECT_EQ(meta["result"][id].value("custom_name", ""), "Trip plans") << meta.dump() << renamed.dump();
}

}  // namespace
}  // namespace zolt::appwiring::session
