#include "backend/adapters/mcpregistry/round/round.h"

#include <gtest/gtest.h>

#include <thread>

#include "backend/adapters/mcphttp/mcphttp.h"
#include "backend/adapters/mcpregistry/profiles/profiles.h"
#include "backend/adapters/mcpregistry/sweep/sweep.h"
#include "backend/adapters/mcpregistry/testing/engine.h"

namespace zolt::mcpregistry {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const ctx::Context kCtx = ctx::Context::Background();

// The desktop's loopback profiles, served by a small JSON-RPC endpoint that
// answers "initialize" and "tools/list" on each profile path.
class FakeProfiles {
 public:
  FakeProfiles() {
    server_ = std::move(*mcphttp::Server::Listen("127.0.0.1:0", {}));
    for (const char* name : {"zolt-sessions", "computer-use", "chart-generation", "zolt-browser"}) {
      const std::string path = std::string("/mcp/") + name + "/token0123";
      urls_[name] = "http://" + server_->Address() + path;
      server_->Handle(path, [](mcphttp::Exchange& x) {
        const json request = json::parse(x.ReadBody().value_or(""), nullptr, false);
        json answer = {{"jsonrpc", "2.0"}, {"id", request.value("id", json(1))}};
        if (request.value("method", "") == "tools/list") {
          answer["result"] = {{"tools", json::array({{{"name", "list_sessions"}, {"inputSchema", {{"type", "object"}}}}})}};
        } else {
          answer["result"] = {{"protocolVersion", "2025-03-26"}, {"capabilities", json::object()}};
        }
        return mcphttp::Response{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = answer.dump()};
      });
    }
    serve_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~FakeProfiles() {
    server_->Close();
    serve_.join();
  }

  LocalProfiles Local() const {
    return {.url = [this](std::string_view name) {
              const auto it = urls_.find(std::string(name));
              return it == urls_.end() ? std::string() : it->second;
            },
            .self_check = [](const ctx::Context&, std::string_view) { return Ok(); },
            .sessions_auto_approve = [] { return std::vector<std::string>{"list_sessions"}; },
            .browser_auto_approve = [] { return std::vector<std::string>{"browser_snapshot"}; }};
  }
  std::string Url(const std::string& name) const { return urls_.at(name); }

 private:
  std::unique_ptr<mcphttp::Server> server_;
  std::thread serve_;
  std::map<std::string, std::string> urls_;
};

GatewayBootRegistrar Registrar() {
  return {.deadline = std::chrono::system_clock::now() + 300s, .interval = 1s, .hard_fail_attempts = 5,
          .wait = [](const ctx::Context&, std::chrono::nanoseconds) { return true; }};
}

TEST(RegistrationRound, LeavesTheRegistryInItsTargetState) {
  testing::Engine engine;
  FakeProfiles local;
  const auto blocked = [](std::string_view name) { return name == "blocked-tool" || name == "users-own"; };
  Registry registry({.target = engine.source(), .blocked = blocked});
  ProfileRegistrar profiles(registry, local.Local());
  PolicySweep sweep(registry, {}, [&](std::string_view name, const json& c) { return profiles.IsDesktopMinted(name, c); });

  // A failed list still writes "zolt-sessions", from an empty configuration.
  engine.Script("GET", "/api/mcp/servers", json::array({{{"status", 500}, {"body", "{}"}}}));
  ASSERT_TRUE(registry.EnsureApplied(kCtx, "session-mcp", [&] { return profiles.EnsureRegistered(kCtx); }));
  EXPECT_EQ(engine.Config("zolt-sessions"),
            (json{{"transport", "streamable-http"}, {"url", local.Url("zolt-sessions")}, {"autoApprove", {"list_sessions"}}}));
  engine.ClearScript();
  // A user-disabled entry, a blocked one, one disabled without a reason, and
  // a stale sessions entry missing an approved tool.
  engine.Put("users-own", {{"command", "/bin/x"}, {"disabled", true}, {"disabledSource", "user"}});
  engine.Put("blocked-tool", {{"command", "/bin/y"}});
  engine.Put("stale-mark", {{"command", "/bin/z"}, {"disabled", true}, {"disabledSource", "policy"}});
  engine.Put("zolt-sessions", {{"transport", "streamable-http"}, {"url", local.Url("zolt-sessions")},
                               {"autoApprove", json::array()}, {"connectionTimeoutMs", 5}});
  const int reloads_before = engine.State()["reloads"].get<int>();

  const RoundPlan plan{
      .groups = {{{"session-mcp", [&] { return profiles.EnsureRegistered(kCtx); }},
                  {"computer-use-mcp", [&] { return profiles.EnsureComputerUseRegistered(kCtx); }},
                  {"browser-pane-mcp", [&] { return profiles.EnsureBrowserPaneRegistered(kCtx); }},
                  {"image-generation-mcp", [&] { return profiles.EnsureImageGenerationUnregistered(kCtx); }},
                  {"chart-generation-mcp", [&] { return profiles.EnsureChartGenerationRegistered(kCtx); }}}},
      .sweep = LabelledStep{"mcp-policy-sweep", [&] { return sweep.EnsurePolicySweep(kCtx); }}};
  const RoundOutcome outcome = RunRegistrationRound(kCtx, registry, Registrar(), plan);
  EXPECT_FALSE(outcome.deferred);
  EXPECT_TRUE(outcome.failed.empty());

  const json state = engine.State();
  const json& servers = state["servers"];
  EXPECT_EQ(servers["users-own"], (json{{"command", "/bin/x"}, {"disabled", true}, {"disabledSource", "user"}}));
  EXPECT_EQ(servers["blocked-tool"], (json{{"command", "/bin/y"}, {"disabled", true}, {"disabledSource", "policy"}}));
  EXPECT_EQ(servers["stale-mark"], (json{{"command", "/bin/z"}}));
  // Rewritten with the full list; other keys kept.
  EXPECT_EQ(servers["zolt-sessions"]["autoApprove"], json::array({"list_sessions"}));
  EXPECT_EQ(servers["zolt-sessions"]["connectionTimeoutMs"], 5);
  EXPECT_EQ(servers["zolt-browser"]["autoApprove"], json::array({"browser_snapshot"}));
  EXPECT_EQ(servers["computer-use"]["url"], local.Url("computer-use"));
  EXPECT_FALSE(servers.contains("image-generation"));
  EXPECT_GT(state["reloads"].get<int>(), reloads_before);
  EXPECT_EQ(registry.AppliedGeneration(), registry.ConfigGeneration());

  // A second round finds everything current: nothing written, no reload.
  const int writes = engine.Count("POST", "/api/mcp/servers");
  const int reloads = engine.State()["reloads"].get<int>();
  (void)RunRegistrationRound(kCtx, registry, Registrar(), plan);
  EXPECT_EQ(engine.Count("POST", "/api/mcp/servers"), writes);
  EXPECT_EQ(engine.State()["reloads"].get<int>(), reloads);

  // The engine, as an MCP client of the registered entry, lists its tools.
  const json probe = engine.Call("POST", "/api/standin/mcp-call", json{{"server", "zolt-sessions"}, {"method", "tools/list"}}.dump());
  ASSERT_EQ(probe["status"], 200) << probe.dump();
  const json called = json::parse(probe["body"].get<std::string>());
  EXPECT_EQ(called["status"], 200) << called.dump();
  EXPECT_EQ(json::parse(called["body"].get<std::string>())["result"]["tools"][0]["name"], "list_sessions");
}

TEST(RegistrationRound, ACapabilityRefusalDefersTheRestAndSkipsTheSweep) {
  testing::Engine engine;
  FakeProfiles local;
  Registry registry({.target = engine.source()});
  ProfileRegistrar profiles(registry, local.Local());
  engine.Script("POST", "/api/mcp/servers",
                json::array({{{"status", 403}, {"body", R"({"code":"capability_not_granted","error":"grant"})"}}}));
  bool later_ran = false;
  bool swept = false;
  const RoundPlan plan{.groups = {{{"session-mcp", [&] { return profiles.EnsureRegistered(kCtx); }},
                                   {"later", [&] {
                                      later_ran = true;
                                      return Ok();
                                    }}}},
                       .sweep = LabelledStep{"mcp-policy-sweep", [&] {
                                               swept = true;
                                               return Ok();
                                             }}};
  const RoundOutcome outcome = RunRegistrationRound(kCtx, registry, Registrar(), plan);
  EXPECT_TRUE(outcome.deferred);
  EXPECT_FALSE(later_ran);
  EXPECT_FALSE(swept);
  EXPECT_EQ(engine.Count("POST", "/api/mcp/servers"), 1);  // Not retried.
  EXPECT_TRUE(outcome.failed.empty());
}

}  // namespace
}  // namespace zolt::mcpregistry
