#include "backend/modules/sessionmcp/officebridge/officebridge.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "backend/adapters/mcpregistry/client/errors.h"
#include "backend/adapters/mcpregistry/client/registrar.h"
#include "backend/adapters/mcpregistry/testing/engine.h"
#include "backend/adapters/officecli/probe.h"
#include "backend/contract/clock/clock.h"
#include "backend/modules/managed-settings/impl/managed_settings.h"
#include "backend/modules/sessionmcp/server/server.h"
#include "testsupport/mcpclient/mcpclient.h"

namespace zolt::sessionmcp::officebridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using officecli::ManagedCandidate;
using officecli::ManagedRegistrationError;
using testsupport::McpClient;

// The process-tree keepers this test process started that are still alive.
int LiveKeepers() {
  int count = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // The kernel keeps 15 bytes of a command name.
    if (line.substr(open + 1, close - open - 1) == "zolt-tree-keepe" && ppid == ::getpid() && state != 'Z') ++count;
  }
  return count;
}

// Polls `done` for up to 20 s.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

ManagedCandidate Candidate(std::string generation = "gen-1", std::map<std::string, std::string> env = {}) {
  return {.GenerationID = std::move(generation),
          .Version = "1.0.149",
          .Command = ZOLT_TEST_MCP_STDIO,
          .Env = std::move(env),
          .SourceUsed = "mirror",
          .SmokeCheckedAt = std::chrono::system_clock::now()};
}

// The engine stand-in (whose temporary home is HOME), a session MCP server
// listening on loopback and the OfficeCLI bridge on both.
struct Rig {
  mcpregistry::testing::Engine engine;
  fs::path managed = engine.home().Write("managed-settings.json", "{}");
  clock::FakeClock clock{std::chrono::system_clock::now() + std::chrono::hours(1)};
  managedsettings::ManagedSettings policy{{.default_path = managed, .clock = &clock}};
  std::function<bool(std::string_view)> blocked = [](std::string_view) { return false; };
  mcpregistry::Registry registry{{.target = engine.source(), .blocked = [this](std::string_view n) { return blocked(n); }}};
  server::SessionMcpServer server{{.policy = &policy, .agent_dir = engine.home().agent_home()}};
  OfficeBridge office;

  explicit Rig(OfficeBridge::Deps deps = {})
      : office(server, [&] {
          deps.registry = &registry;
          return deps;
        }()) {
    auto started = server.Start(ctx::Context::Background());
    EXPECT_TRUE(started) << started.error().Text();
  }
  ~Rig() { server.Stop(); }

  McpClient Client() const { return McpClient(office.OfficeBridgeURL()); }
  int Reloads() const { return engine.State()["reloads"].get<int>(); }
};

std::string Call(std::string_view id, std::string_view method, const json& params = nullptr) {
  json request = {{"jsonrpc", "2.0"}, {"id", json::parse(id)}, {"method", method}};
  if (!params.is_null()) request["params"] = params;
  return request.dump();
}

TEST(OfficeBridgeRoute, URLFollowsTheListener) {
  Rig rig;
  const std::string url = rig.office.OfficeBridgeURL();
  const std::string prefix = "http://" + rig.server.URL().substr(7, rig.server.URL().find('/', 7) - 7) + "/mcp/zolt-officecli/";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  const std::string token = url.substr(prefix.size());
  EXPECT_EQ(token.size(), 32u) << url;
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << url;
  rig.server.CloseLocalServer();
  EXPECT_EQ(rig.office.OfficeBridgeURL(), "");
  ASSERT_TRUE(rig.server.Start(ctx::Context::Background()));
  EXPECT_EQ(rig.office.OfficeBridgeURL(), url) << "the token and address outlive a restart";
}

TEST(OfficeBridgeRoute, RouteTable) {
  Rig rig;
  const McpClient client = rig.Client();

  // Before any generation is registered.
  json answer = json::parse(client.Post(Call("3", "tools/list")).body);
  EXPECT_EQ(answer["error"], (json{{"code", -32603}, {"message", "OfficeCLI is not installed yet"}}));
  EXPECT_EQ(answer["id"], 3);

  rig.office.ArmOfficeBridge(*OfficeBridge::ManagedOfficeChildEnv(Candidate()), Candidate());
  const testsupport::McpReply get = client.Get();
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "");
  const testsupport::McpReply plain = client.Post(Call("1", "tools/list"), false, {{"Content-Type", "text/plain"}});
  EXPECT_EQ(plain.status, 415);

  struct Case {
    std::string name;
    std::string body;
    bool event_stream = false;
    int status = 200;
    json want;  // Null: no body.
  };
  const std::vector<Case> cases = {
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", false, 202, nullptr},
      {"bad jsonrpc", R"({"jsonrpc":"1.0","id":7,"method":"tools/list"})", false, 200,
       {{"jsonrpc", "2.0"}, {"id", 7}, {"error", {{"code", -32600}, {"message", "invalid JSON-RPC request"}}}}},
      {"blank method", R"({"jsonrpc":"2.0","id":"x","method":"  "})", false, 200,
       {{"jsonrpc", "2.0"}, {"id", "x"}, {"error", {{"code", -32600}, {"message", "invalid JSON-RPC request"}}}}},
      {"not JSON", "{", false, 200, {{"jsonrpc", "2.0"}, {"error", {{"code", -32700}, {"message", "invalid JSON"}}}}},
      {"tool call reaches the child", Call("\"c1\"", "tools/call", {{"name", "officecli"}, {"arguments", {{"a", 1}}}}),
       false, 200,
       {{"jsonrpc", "2.0"}, {"id", "c1"}, {"result", {{"content", json::array({{{"type", "text"}, {"text", R"({"a":1})"}}})}}}}},
      {"unknown tool refused by the bridge", Call("4", "tools/call", {{"name", "echo"}}), false, 200,
       {{"jsonrpc", "2.0"}, {"id", 4}, {"error", {{"code", -32602}, {"message", "unknown tool for the Zolt OfficeCLI bridge"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::McpReply reply = client.Post(c.body, c.event_stream);
    EXPECT_EQ(reply.status, c.status);
    if (c.want.is_null()) {
      EXPECT_EQ(reply.body, "");
    } else {
      EXPECT_EQ(json::parse(reply.body, nullptr, false), c.want) << reply.body;
    }
  }

  // An event-stream client gets the answer as one frame.
  const testsupport::McpReply framed = client.Post(Call("5", "tools/list"), true);
  EXPECT_EQ(framed.content_type, "text/event-stream");
  ASSERT_TRUE(framed.body.starts_with("data: ") && framed.body.ends_with("\n\n")) << framed.body;
  const json listed = json::parse(framed.body.substr(6));
  EXPECT_EQ(listed["id"], 5);
  EXPECT_EQ(listed["result"]["tools"][0]["name"], "officecli");

  rig.office.Bridge().Quiesce();
  answer = json::parse(client.Post(Call("8", "tools/list")).body);
  EXPECT_EQ(answer, (json{{"jsonrpc", "2.0"},
                          {"id", 8},
                          {"error", {{"code", -32603}, {"message", "OfficeCLI is being updated; try again shortly"}}}}));
  EXPECT_EQ(client.Post(R"({"jsonrpc":"2.0","method":"notifications/cancelled"})").status, 202);
}

TEST(OfficeBridgeRoute, AChildThatDiesFailsTheCallAndTheNextCallRestartsIt) {
  Rig rig;
  const McpClient client = rig.Client();
  rig.office.ArmOfficeBridge(*OfficeBridge::ManagedOfficeChildEnv(Candidate("gen-1", {{"ZOLT_TEST_MCP_STDIO_MODE", "exit-early"}})),
                             Candidate());
  const std::string call = Call("1", "tools/call", {{"name", "officecli"}, {"arguments", json::object()}});
  json answer = json::parse(client.Post(call).body);
  EXPECT_EQ(answer["error"], (json{{"code", -32603}, {"message", "OfficeCLI is unavailable"}})) << answer.dump();

  // Same generation and command: only the next start sees the new environment.
  rig.office.ArmOfficeBridge(*OfficeBridge::ManagedOfficeChildEnv(Candidate()), Candidate());
  answer = json::parse(client.Post(call).body);
  EXPECT_TRUE(answer.contains("result")) << answer.dump();
  EXPECT_TRUE(Eventually([] { return LiveKeepers() == 1; })) << LiveKeepers() << " keepers";

  // A child that dies in the middle of a call: the OfficeCLI stand-in ends at
  // the call of the tool its knob names.
  const fs::path knobs = rig.engine.home().home() / ".officecli-standin" / "knobs.json";
  fs::create_directories(knobs.parent_path());
  std::ofstream(knobs) << json{{"mcp_exit", "officecli_crash"}}.dump();
  ManagedCandidate standin = Candidate("gen-2");
  standin.Command = ZOLT_OFFICECLI_STANDIN;
  rig.office.ArmOfficeBridge(*OfficeBridge::ManagedOfficeChildEnv(standin), standin);
  answer = json::parse(client.Post(Call("2", "tools/call", {{"name", "officecli_crash"}})).body);
  EXPECT_EQ(answer["error"], (json{{"code", -32603}, {"message", "OfficeCLI is unavailable"}})) << answer.dump();
  answer = json::parse(client.Post(Call("3", "tools/call", {{"name", "officecli_view"}})).body);
  EXPECT_EQ(answer["result"]["content"][0]["text"], "canned stand-in result for officecli_view") << answer.dump();
  EXPECT_TRUE(Eventually([] { return LiveKeepers() == 1; })) << LiveKeepers() << " keepers";
  rig.office.Bridge().Stop();
  EXPECT_TRUE(Eventually([] { return LiveKeepers() == 0; })) << LiveKeepers() << " keepers";
}

TEST(OfficeBridgeRegistration, ANewGenerationIsWrittenAppliedAndTestedLive) {
  Rig rig;
  ASSERT_EQ(rig.office.OfficeBridgeHasCandidate(), false);
  const int reloads = rig.Reloads();
  auto registered = rig.office.RegisterManagedOffice(ctx::Context::Background(),
                                                     Candidate("gen-7", {{"OFFICE_LANG", "en"}}));
  ASSERT_TRUE(registered) << registered.error().Text();
  EXPECT_EQ(registered->Generation, "gen-7");
  EXPECT_EQ(registered->ConfigGeneration, 1u);
  EXPECT_EQ(registered->AppliedGeneration, 1u);
  EXPECT_NE(registered->LiveCheckedAt, std::chrono::system_clock::time_point{});
  EXPECT_EQ(rig.Reloads(), reloads + 1);
  EXPECT_EQ(rig.engine.Config("zolt-officecli"),
            (json{{"command", ZOLT_TEST_MCP_STDIO},
                  {"args", {"mcp"}},
                  {"env",
                   {{"OFFICE_LANG", "en"},
                    {"ZOLT_MANAGED_CONTRACT", "office-cli/v2"},
                    {"ZOLT_MANAGED_GENERATION_ID", "gen-7"}}},
                  {"connectionTimeoutMs", 120000},
                  {"autoApprove", {"officecli"}}}));
  const auto armed = rig.office.Bridge().Candidate();
  ASSERT_TRUE(armed);
  EXPECT_EQ(armed->GenerationID, "gen-7");
  EXPECT_EQ(armed->Env.at("ZOLT_MANAGED_GENERATION_ID"), "gen-7");

  // The next generation replaces the entry whole.
  registered = rig.office.RegisterManagedOffice(ctx::Context::Background(), Candidate("gen-8"));
  ASSERT_TRUE(registered) << registered.error().Text();
  EXPECT_EQ(registered->ConfigGeneration, 2u);
  EXPECT_EQ(rig.engine.Config("zolt-officecli")["env"],
            (json{{"ZOLT_MANAGED_CONTRACT", "office-cli/v2"}, {"ZOLT_MANAGED_GENERATION_ID", "gen-8"}}));
  EXPECT_EQ(rig.Reloads(), reloads + 2);
}

TEST(OfficeBridgeRegistration, RefusedBeforeAnyReload) {
  struct Case {
    std::string name;
    ManagedCandidate candidate;
    json readback;  // Scripted answer to the read-back; null: the engine's own.
    std::string want;
    bool writes = false;
  };
  ManagedCandidate incomplete = Candidate();
  incomplete.SmokeCheckedAt = {};
  ManagedCandidate blank = Candidate(" ");
  const auto stored = [](json env) {
    return json{{"summary", json::object()}, {"raw", {{"command", ZOLT_TEST_MCP_STDIO}, {"env", std::move(env)}}}};
  };
  const std::vector<Case> cases = {
      {"reserved key", Candidate("gen-1", {{"ZOLT_MANAGED_GENERATION_ID", "x"}}), nullptr,
       "managed Office candidate env collides with reserved key \"ZOLT_MANAGED_GENERATION_ID\""},
      {"no smoke check", incomplete, nullptr, "managed Office candidate is incomplete"},
      {"blank generation", blank, nullptr, "managed Office candidate is incomplete"},
      {"another generation stored", Candidate("gen-2"),
       stored({{"ZOLT_MANAGED_CONTRACT", "office-cli/v2"}, {"ZOLT_MANAGED_GENERATION_ID", "gen-1"}}),
       "managed Office config generation mismatch", true},
      {"another contract stored", Candidate("gen-2"),
       stored({{"ZOLT_MANAGED_CONTRACT", "office-cli/v1"}, {"ZOLT_MANAGED_GENERATION_ID", "gen-2"}}),
       "managed Office config generation mismatch", true},
      {"no env stored", Candidate("gen-2"), json{{"raw", {{"command", ZOLT_TEST_MCP_STDIO}}}},
       "managed Office config metadata missing", true},
      {"another command stored", Candidate("gen-2"), json{{"raw", {{"command", "/usr/bin/other"}}}},
       "managed Office config command mismatch", true},
  };
  Rig rig;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.engine.ClearScript();
    if (!c.readback.is_null()) {
      rig.engine.Script("GET", "/api/mcp/servers/zolt-officecli", json::array({{{"body", c.readback.dump()}}}));
    }
    const int writes = rig.engine.Count("POST", "/api/mcp/servers");
    const int reloads = rig.engine.Count("POST", "/api/mcp/reload");
    auto registered = rig.office.RegisterManagedOffice(ctx::Context::Background(), c.candidate);
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error().Text(), c.want);
    EXPECT_EQ(rig.engine.Count("POST", "/api/mcp/servers"), writes + (c.writes ? 1 : 0));
    EXPECT_EQ(rig.engine.Count("POST", "/api/mcp/reload"), reloads);
    EXPECT_EQ(rig.registry.ConfigGeneration(), 0u);
    EXPECT_FALSE(rig.office.OfficeBridgeHasCandidate());
  }
}

TEST(OfficeBridgeRegistration, LiveTestOutcomes) {
  struct Case {
    std::string name;
    json script;  // Replies of the live test route.
    std::string want_text;
    bool transient = false;
    bool disconnected = false;
    bool answered = true;  // The engine answered both attempts (a dropped connection may be retried by the client).
  };
  const std::vector<Case> cases = {
      {"no tools twice", json::array({{{"body", R"({"ok":true,"tools_count":0,"error":""})"}}}),
       "managed Office live test failed: HTTP 200 ok=true tools=0"},
      {"not ok", json::array({{{"body", R"({"ok":false,"tools_count":0,"error":"spawn failed"})"}}}),
       "managed Office live test failed: HTTP 200 ok=false tools=0", false, true},
      {"server error", json::array({{{"status", 500}, {"body", R"({"ok":false,"tools_count":0})"}}}),
       "managed Office live test failed: HTTP 500 ok=false tools=0"},
      {"unreadable twice", json::array({{{"body", "<html>"}}}), "managed Office live response: unexpected answer", true},
      {"dropped twice", json::array({{{"drop", true}}}), "", true, false, false},
      {"times out twice", json::array({{{"delay_ms", 3000}, {"body", R"({"ok":true,"tools_count":1})"}}}), "", true},
  };
  Rig rig({.gateway_timeout = 500ms});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.engine.ClearScript();
    rig.engine.Script("POST", "/api/mcp/servers/zolt-officecli/test", c.script);
    const int tests = rig.engine.Count("POST", "/api/mcp/servers/zolt-officecli/test");
    auto registered = rig.office.RegisterManagedOffice(ctx::Context::Background(), Candidate());
    ASSERT_FALSE(registered);
    const auto* staged = errors::As<ManagedRegistrationError>(registered.error());
    ASSERT_NE(staged, nullptr) << registered.error().Text();
    EXPECT_EQ(staged->Stage, "live");
    EXPECT_EQ(staged->Transient, c.transient);
    EXPECT_EQ(staged->Disconnected, c.disconnected);
    if (!c.want_text.empty()) {
      EXPECT_EQ(registered.error().Text(), c.want_text);
    }
    if (c.transient && c.want_text.empty()) {
      EXPECT_TRUE(mcpregistry::GatewayNotServingYet(registered.error())) << registered.error().Text();
    }
    if (c.answered) {
      EXPECT_EQ(rig.engine.Count("POST", "/api/mcp/servers/zolt-officecli/test"), tests + 2);
    } else {
      EXPECT_GE(rig.engine.Count("POST", "/api/mcp/servers/zolt-officecli/test"), tests + 2);
    }
  }
  // One good answer after a bad one is enough.
  rig.engine.Script("POST", "/api/mcp/servers/zolt-officecli/test",
                    json::array({{{"body", R"({"ok":true,"tools_count":0})"}}, {{"body", R"({"ok":true,"tools_count":3})"}}}));
  EXPECT_TRUE(rig.office.RegisterManagedOffice(ctx::Context::Background(), Candidate()));
}

TEST(OfficeBridgeRegistration, AReloadThatNeverSucceedsEndsWithTheBudget) {
  Rig rig;
  rig.server.SetOfficeApplyPolicy(300ms, 50ms, 0);
  rig.engine.Script("POST", "/api/mcp/reload",
                    json::array({{{"status", 503}, {"body", R"({"code":"booting","message":"starting"})"}}}));
  auto registered = rig.office.RegisterManagedOffice(ctx::Context::Background(), Candidate());
  ASSERT_FALSE(registered);
  EXPECT_TRUE(errors::Is(registered.error(), mcpregistry::ErrBootBudget)) << registered.error().Text();
  EXPECT_EQ(rig.engine.Count("POST", "/api/mcp/servers/zolt-officecli/test"), 0);
}

TEST(OfficeBridgeRegistration, EnterpriseScopeRegistersTheRouteInstead) {
  Rig rig({.enterprise_scope_active = [] { return true; }});
  rig.engine.Put("zolt-officecli", {{"command", "/opt/officecli"}, {"args", {"mcp"}}});
  auto registered = rig.office.RegisterManagedOffice(ctx::Context::Background(), Candidate("gen-3"));
  ASSERT_TRUE(registered) << registered.error().Text();
  EXPECT_EQ(registered->Generation, "gen-3");
  EXPECT_EQ(registered->ConfigGeneration, 1u);
  EXPECT_EQ(registered->AppliedGeneration, 1u);
  EXPECT_TRUE(rig.engine.Config("zolt-officecli").is_null()) << "the stdio entry is removed";
  const json builtin = rig.engine.State()["builtins"]["zolt-officecli"];
  EXPECT_EQ(builtin["url"], rig.office.OfficeBridgeURL()) << rig.engine.State().dump();

  // A child without the tool fails the live check before the engine hears of it.
  auto missing = rig.office.RegisterManagedOffice(ctx::Context::Background(),
                                                  Candidate("gen-4", {{"ZOLT_TEST_MCP_STDIO_MODE", "no-tool"}}));
  ASSERT_FALSE(missing);
  const auto* staged = errors::As<ManagedRegistrationError>(missing.error());
  ASSERT_NE(staged, nullptr);
  EXPECT_EQ(staged->Stage, "live");
  EXPECT_TRUE(staged->Transient);
  EXPECT_EQ(missing.error().Text(), "managed Office live check: officecli tool missing");
  EXPECT_EQ(rig.office.Registrations(), 1u);
}

TEST(OfficeBridgeQuiesce, QuiesceDisablesTheEntryAndResumeLiftsIt) {
  Rig rig;
  ASSERT_TRUE(rig.office.RegisterManagedOffice(ctx::Context::Background(), Candidate()));
  const int reloads = rig.Reloads();
  ASSERT_TRUE(rig.office.QuiesceManagedOffice(ctx::Context::Background()));
  json config = rig.engine.Config("zolt-officecli");
  EXPECT_EQ(config["disabled"], true);
  EXPECT_EQ(config["disabledSource"], "repair");
  EXPECT_EQ(rig.Reloads(), reloads + 1);
  const json refused = json::parse(rig.Client().Post(Call("1", "tools/list")).body);
  EXPECT_EQ(refused["error"]["message"], "OfficeCLI is being updated; try again shortly");

  ASSERT_TRUE(rig.office.ResumeManagedOffice(ctx::Context::Background()));
  config = rig.engine.Config("zolt-officecli");
  EXPECT_FALSE(config.contains("disabled"));
  EXPECT_FALSE(config.contains("disabledSource"));
  EXPECT_EQ(rig.Reloads(), reloads + 2);
  EXPECT_TRUE(json::parse(rig.Client().Post(Call("2", "tools/list")).body).contains("result"));
}

TEST(OfficeBridgeQuiesce, EdgeCases) {
  {
    SCOPED_TRACE("no entry: the child stops, nothing is written");
    Rig rig;
    rig.office.ArmOfficeBridge(*OfficeBridge::ManagedOfficeChildEnv(Candidate()), Candidate());
    const int writes = rig.engine.Count("POST", "/api/mcp/servers");
    ASSERT_TRUE(rig.office.QuiesceManagedOffice(ctx::Context::Background()));
    EXPECT_EQ(rig.engine.Count("POST", "/api/mcp/servers"), writes);
    auto relayed = rig.office.Bridge().Relay(ctx::Context::Background(), Call("1", "tools/list"));
    ASSERT_FALSE(relayed);
    EXPECT_TRUE(errors::Is(relayed.error(), officecli::ErrBridgeQuiesced));
  }
  {
    SCOPED_TRACE("the user's mark stays on resume");
    Rig rig;
    rig.engine.Put("zolt-officecli", {{"command", "/opt/officecli"}, {"disabled", true}, {"disabledSource", "user"}});
    const int writes = rig.engine.Count("POST", "/api/mcp/servers");
    ASSERT_TRUE(rig.office.ResumeManagedOffice(ctx::Context::Background()));
    EXPECT_EQ(rig.engine.Count("POST", "/api/mcp/servers"), writes);
    EXPECT_EQ(rig.engine.Config("zolt-officecli")["disabledSource"], "user");
  }
  {
    SCOPED_TRACE("an engine that stays connected");
    // Long enough for the disable to be written and applied on a loaded machine.
    Rig rig({.quiesce_timeout = 4s, .disconnect_poll = 50ms});
    rig.engine.Put("zolt-officecli", {{"command", "/opt/officecli"}, {"args", {"mcp"}}});
    rig.engine.Script("GET", "/api/mcp/servers",
                      json::array({{{"body", R"({"servers":[{"name":"zolt-officecli","status":" Connected\n"}]})"}}}));
    auto quiesced = rig.office.QuiesceManagedOffice(ctx::Context::Background());
    ASSERT_FALSE(quiesced);
    const auto* staged = errors::As<ManagedRegistrationError>(quiesced.error());
    ASSERT_NE(staged, nullptr);
    EXPECT_EQ(staged->Stage, "quiesce");
    EXPECT_TRUE(staged->Transient);
    EXPECT_TRUE(errors::Is(quiesced.error(), ctx::ErrDeadlineExceeded)) << quiesced.error().Text();
    EXPECT_NE(quiesced.error().Text().find("\nmanaged Office still connected after disable"), std::string::npos)
        << quiesced.error().Text();
  }
  {
    SCOPED_TRACE("a registry that cannot be read");
    Rig rig;
    rig.engine.Script("GET", "/api/mcp/servers/zolt-officecli", json::array({{{"status", 500}}}));
    for (const bool resume : {false, true}) {
      auto done = resume ? rig.office.ResumeManagedOffice(ctx::Context::Background())
                         : rig.office.QuiesceManagedOffice(ctx::Context::Background());
      ASSERT_FALSE(done);
      const auto* staged = errors::As<ManagedRegistrationError>(done.error());
      ASSERT_NE(staged, nullptr);
      EXPECT_EQ(staged->Stage, resume ? "resume" : "quiesce");
      EXPECT_TRUE(staged->Transient);
    }
  }
}

TEST(OfficeBridgeHeal, LegacyEntries) {
  struct Case {
    std::string name;
    bool recorded_exists = false;
    bool home_exists = false;
    json extra;  // Merged into the stored entry.
    json args = {"mcp"};
    bool blocked = false;
    json want;  // The entry after the heal, as a subset; null: unchanged.
  };
  const std::vector<Case> cases = {
      {"re-pointed at the home install", false, true, json::object(), {"mcp"}, false, {{"command", "<home>"}}},
      {"retired while neither exists", false, false, json::object(), {"mcp"}, false,
       {{"disabled", true}, {"disabledSource", "repair"}, {"repairRetiredCommand", "<recorded>"}}},
      {"already retired", false, false,
       {{"disabled", true}, {"disabledSource", "repair"}, {"repairRetiredCommand", "<recorded>"}}, {"mcp"}, false, nullptr},
      {"back again: lifted", true, false,
       {{"disabled", true}, {"disabledSource", "repair"}, {"repairRetiredCommand", "<recorded>"}}, {"mcp"}, false,
       {{"command", "<recorded>"}}},
      {"back again but the administrator blocks it", true, false,
       {{"disabled", true}, {"disabledSource", "policy"}, {"repairRetiredCommand", "<recorded>"}}, {"mcp"}, true, nullptr},
      {"back again, nothing of the heal's", true, false, json::object(), {"mcp"}, false, nullptr},
      {"other arguments", false, true, json::object(), {"mcp", "--stdio"}, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.blocked = [&](std::string_view name) { return c.blocked && name == "officecli"; };
    const fs::path recorded = rig.engine.home().root() / "old" / "officecli";
    const fs::path home = rig.engine.home().home() / ".officecli" / "bin" / "officecli";
    for (const auto& [path, exists] : {std::pair(recorded, c.recorded_exists), std::pair(home, c.home_exists)}) {
      if (!exists) continue;
      fs::create_directories(path.parent_path());
      std::ofstream(path) << "#!/bin/sh\n";
    }
    const auto fill = [&](json value) {
      for (auto& [key, item] : value.items()) {
        if (item == "<recorded>") item = recorded.string();
        if (item == "<home>") item = home.string();
      }
      return value;
    };
    json stored = {{"command", recorded.string()}, {"args", c.args}};
    stored.update(fill(c.extra));
    rig.engine.Put("officecli", stored);
    const int writes = rig.engine.Count("POST", "/api/mcp/servers");
    ASSERT_TRUE(rig.office.EnsureLegacyOfficecliCommandHealed(ctx::Context::Background()));
    const json after = rig.engine.Config("officecli");
    if (c.want.is_null()) {
      EXPECT_EQ(after, stored);
      EXPECT_EQ(rig.engine.Count("POST", "/api/mcp/servers"), writes);
      continue;
    }
    EXPECT_EQ(rig.engine.Count("POST", "/api/mcp/servers"), writes + 1);
    const json want = fill(c.want);
    for (const auto& [key, value] : want.items()) EXPECT_EQ(after[key], value) << key;
    EXPECT_EQ(after["args"], json::array({"mcp"}));
    if (!c.want.contains("repairRetiredCommand")) {
      EXPECT_FALSE(after.contains("repairRetiredCommand"));
      EXPECT_FALSE(after.contains("disabled"));
    }
    // A second round finds nothing to do.
    ASSERT_TRUE(rig.office.EnsureLegacyOfficecliCommandHealed(ctx::Context::Background()));
    EXPECT_EQ(rig.engine.Count("POST", "/api/mcp/servers"), writes + 1);
  }
}

}  // namespace
}  // namespace zolt::sessionmcp::officebridge
