#include "backend/adapters/officecli/bridge.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"

namespace zolt::officecli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::vector<json> JSONLines(const fs::path& path) {
  std::vector<json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(json::parse(line));
  }
  return out;
}

// A bridge over the OfficeCLI stand-in's `mcp`, started by spawnManagedOffice.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(State()); }

  fs::path State() const { return home_.home() / ".officecli-standin"; }
  void SetKnobs(const json& knobs) const { std::ofstream(State() / "knobs.json") << knobs.dump(); }
  std::vector<json> Received() const { return JSONLines(State() / "mcp.jsonl"); }
  std::vector<json> Starts() const { return JSONLines(State() / "mcp-start.jsonl"); }

  // Calls of the tests that wait for a call to run out of time.
  void UseShortCallTimeout() { bridge_ = std::make_unique<MCPBridge>(spawnManagedOffice, 1500ms); }

  void UseStandIn(std::map<std::string, std::string> env = {}) {
    bridge_->SetCandidate("gen-1", ZOLT_OFFICECLI_STANDIN, std::move(env), "");
  }

  json Relay(const json& message) {
    Result<std::optional<std::string>> got = bridge_->Relay(ctx::Context::Background(), message.dump());
    EXPECT_TRUE(got.has_value()) << got.error().Text();
    if (!got.has_value() || !*got) return json();
    return json::parse(**got);
  }

  static json Call(const json& id, std::string_view tool) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", json::object()}}}};
  }

  testsupport::TempHome home_;
  std::unique_ptr<MCPBridge> bridge_ = std::make_unique<MCPBridge>(spawnManagedOffice, 60s);
};

TEST_F(BridgeTest, LocalAnswersNeedNoChild) {
  EXPECT_EQ(Relay({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}}),
            (json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", json::object()}}));
  const json refused = Relay({{"jsonrpc", "2.0"}, {"id", "r"}, {"method", "resources/list"}});
  EXPECT_EQ(refused["error"], (json{{"code", -32601}, {"message", "method not supported by the Zolt OfficeCLI bridge"}}));
  EXPECT_EQ(refused["id"], "r");
  Result<std::optional<std::string>> note =
      bridge_->Relay(ctx::Context::Background(), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  ASSERT_TRUE(note.has_value());
  EXPECT_FALSE(note->has_value());

  const std::string init = R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{}})";
  EXPECT_TRUE(errors::Is(bridge_->Relay(ctx::Context::Background(), init).error(), ErrBridgeNoCandidate));
  UseStandIn();
  bridge_->Quiesce();
  EXPECT_TRUE(errors::Is(bridge_->Relay(ctx::Context::Background(), init).error(), ErrBridgeQuiesced));
  EXPECT_EQ(Relay({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "ping"}})["result"], json::object());
  EXPECT_EQ(bridge_->Relay(ctx::Context::Background(), "[1]").error().Text().rfind("officecli bridge: invalid JSON-RPC: ", 0), 0u);
  EXPECT_FALSE(fs::exists(State() / "mcp-start.jsonl")) << "no child was started";
}

TEST_F(BridgeTest, RelaysUnderItsOwnIdsAndPutsTheCallersBack) {
  UseStandIn();
  const json params = {{"protocolVersion", "2025-06-18"}, {"clientInfo", {{"name", "engine"}}}};
  const json init = Relay({{"jsonrpc", "2.0"}, {"id", 7}, {"method", "initialize"}, {"params", params}});
  EXPECT_EQ(init["id"], 7);
  EXPECT_EQ(init["result"]["params_seen"], params);
  const json again = Relay({{"jsonrpc", "2.0"}, {"id", "x"}, {"method", "initialize"}, {"params", json::object()}});
  EXPECT_EQ(again["id"], "x");
  EXPECT_EQ(again["result"], init["result"]) << "a running child keeps its first answer";

  const json listed = Relay({{"jsonrpc", "2.0"}, {"id", "x"}, {"method", "tools/list"}});
  EXPECT_EQ(listed["id"], "x");
  EXPECT_EQ(listed["result"]["tools"].size(), 4u);
  const json called = Relay(Call(8, "officecli_create"));
  EXPECT_EQ(called["id"], 8);
  EXPECT_EQ(called["result"]["content"][0]["text"], "canned stand-in result for officecli_create");
  const json unknown = Relay(Call(9, "officecli_format_disk"));
  EXPECT_EQ(unknown["error"], (json{{"code", -32602}, {"message", "unknown tool for the Zolt OfficeCLI bridge"}}));

  std::vector<std::string> ids;
  for (const json& m : Received()) {
    if (m.contains("id")) ids.push_back(m["id"]);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"b1", "b2", "b3", "b4"}));
  EXPECT_EQ(Received()[0]["params"], params);
  EXPECT_EQ(Received()[1]["method"], "notifications/initialized");
  EXPECT_EQ(Starts().size(), 1u);
}

TEST_F(BridgeTest, AWedgedChildIsStoppedAndReplaced) {
  UseShortCallTimeout();
  SetKnobs({{"mcp_hang", "officecli_slow"}});
  UseStandIn();
  Result<std::optional<std::string>> hung = bridge_->Relay(ctx::Context::Background(), Call(1, "officecli_slow").dump());
  ASSERT_FALSE(hung.has_value());
  EXPECT_TRUE(errors::Is(hung.error(), ErrBridgeNoAnswer));
  const int pid = Starts().at(0)["pid"];
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (fs::exists(fs::path("/proc") / std::to_string(pid)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(fs::exists(fs::path("/proc") / std::to_string(pid)));

  const size_t seen = Received().size();
  EXPECT_EQ(Relay(Call(2, "officecli_view"))["id"], 2);
  ASSERT_EQ(Starts().size(), 2u);
  EXPECT_EQ(Received().at(seen)["id"], "b1") << "a new child counts from b1 again";
}

TEST_F(BridgeTest, ChildFaults) {
  struct Case {
    std::string name;
    json knobs;
    std::string tool;
    std::string want_error;  // Empty: answered.
    bool short_timeout = false;
  };
  const std::vector<Case> cases = {
      {"exits mid-call", {{"mcp_exit", "officecli_crash"}}, "officecli_crash",
       "officecli bridge: child exited before answering"},
      {"no line feeds between answers", {{"mcp_no_newline", true}}, "officecli_view", ""},
      {"asks the bridge something", {{"mcp_ask_parent", true}}, "officecli_view", ""},
      // Last: the calls after it would have the short limit too.
      {"answers under a numeric id", {{"mcp_numeric_id", true}}, "officecli_view", "officecli bridge: no answer in time",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bridge_->Stop();
    if (c.short_timeout) UseShortCallTimeout();
    SetKnobs(c.knobs);
    UseStandIn();
    Result<std::optional<std::string>> got = bridge_->Relay(ctx::Context::Background(), Call("q", c.tool).dump());
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(json::parse(**got)["id"], "q");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.want_error);
    }
  }
  const std::vector<json> answers = JSONLines(State() / "mcp-answers.jsonl");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], (json{{"jsonrpc", "2.0"},
                              {"id", "child-1"},
                              {"error", {{"code", -32601}, {"message", "not supported by the Zolt OfficeCLI bridge"}}}}));
}

TEST_F(BridgeTest, CandidateChangesAndTheChildsEnvironment) {
  testsupport::ScopedEnv env;
  env.Set("NODE_OPTIONS", "--require /tmp/evil.js");
  env.Set("LD_AUDIT", "/tmp/evil.so");
  env.Set("OFFICECLI_SKIP_UPDATE", "0");
  env.Set("ZOLT_BRIDGE_TEST_KEEP", "kept");
  UseStandIn({{"OFFICECLI_SKIP_UPDATE", "0"}, {"node_options", "x"}, {"LD_PRELOAD", "y"}, {"EXTRA", "1"}});
  ASSERT_EQ(Relay({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}})["id"], 1);
  std::vector<std::string> child_env = Starts().at(0)["env"];
  int skip_update = 0;
  for (const std::string& entry : child_env) {
    std::string name = entry.substr(0, entry.find('='));
    std::ranges::transform(name, name.begin(), ::toupper);
    EXPECT_NE(name, "NODE_OPTIONS") << entry;
    EXPECT_FALSE(name.starts_with("LD_")) << entry;
    if (name == "OFFICECLI_SKIP_UPDATE") {
      ++skip_update;
      EXPECT_EQ(entry, "OFFICECLI_SKIP_UPDATE=1");
    }
  }
  EXPECT_EQ(skip_update, 1);
  EXPECT_NE(std::ranges::find(child_env, "EXTRA=1"), child_env.end());
  EXPECT_NE(std::ranges::find(child_env, "ZOLT_BRIDGE_TEST_KEEP=kept"), child_env.end());

  // Only the environment changed: the child stays.
  bridge_->SetCandidate("gen-1", ZOLT_OFFICECLI_STANDIN, {{"EXTRA", "2"}}, "");
  Relay({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}});
  EXPECT_EQ(Starts().size(), 1u);
  // Another generation: a new child, with the new environment.
  bridge_->SetCandidate("gen-2", ZOLT_OFFICECLI_STANDIN, {{"EXTRA", "3"}}, "");
  EXPECT_EQ(bridge_->Candidate()->GenerationID, "gen-2");
  Relay({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/list"}});
  ASSERT_EQ(Starts().size(), 2u);
  const std::vector<std::string> second_env = Starts().at(1)["env"];
  EXPECT_NE(std::ranges::find(second_env, "EXTRA=3"), second_env.end());
}

TEST_F(BridgeTest, ACandidateChangeEndsAWaitingCall) {
  SetKnobs({{"mcp_hang", "officecli_slow"}});
  MCPBridge patient(spawnManagedOffice, 60s);
  patient.SetCandidate("gen-1", ZOLT_OFFICECLI_STANDIN, {}, "");
  std::optional<Result<std::optional<std::string>>> got;
  std::thread waiter([&] { got = patient.Relay(ctx::Context::Background(), Call(1, "officecli_slow").dump()); });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (Received().size() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  patient.SetCandidate("gen-2", ZOLT_OFFICECLI_STANDIN, {}, "");
  waiter.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().Text(), "officecli bridge: child exited before answering");
}

}  // namespace
}  // namespace zolt::officecli
