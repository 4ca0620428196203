#include "backend/adapters/mcpregistry/testing/engine.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "standins/engine/standin_process.h"

namespace zolt::mcpregistry::testing {

namespace standin = standin::engine::testing;
using nlohmann::json;

Engine::Engine() {
  child_ = std::make_unique<standin::ChildProcess>(standin::SpawnOptions{
      .program = ZOLT_ENGINE_STANDIN,
      .args = {"gateway", "start", "--foreground"},
      .env = standin::StandinEnv(home_.home(), home_.agent_home(), {"ZOLT_GATEWAY_BIND=127.0.0.1:0"}),
      .cwd = home_.home()});
  if (!child_->WaitForOutput("zolt gateway: listening on ")) ADD_FAILURE() << child_->Output();
  const auto endpoint = testsupport::TempHome::Read(home_.agent_home() / "gateway.endpoint.json");
  const auto token = testsupport::TempHome::Read(home_.agent_home() / "gateway.token");
  if (!endpoint || !token) {
    ADD_FAILURE() << "no endpoint or token file";
    return;
  }
  target_.base_url = json::parse(*endpoint)["http_base"].get<std::string>();
  target_.token = *token;
  while (!target_.token.empty() && (target_.token.back() == '\n' || target_.token.back() == ' ')) {
    target_.token.pop_back();
  }
}

Engine::~Engine() {
  child_->Signal(SIGTERM);
  (void)child_->Wait();
}

json Engine::Call(std::string_view method, std::string_view path, const std::string& body) const {
  standin::Headers headers = {{"Authorization", "Bearer " + target_.token}};
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  const standin::HttpResult result = standin::HttpCall(target_.base_url, method, path, headers, body, std::chrono::seconds(20));
  return {{"status", result.status}, {"body", result.body}, {"error", result.error}};
}

json Engine::State() const {
  const json answer = Call("GET", "/api/standin/mcp-state");
  return json::parse(answer["body"].get<std::string>(), nullptr, false);
}

json Engine::Config(std::string_view name) const {
  const json state = State();
  if (!state.is_object() || !state["servers"].contains(std::string(name))) return nullptr;
  return state["servers"][std::string(name)];
}

void Engine::Put(std::string_view name, const json& config) const {
  const json answer = Call("POST", "/api/mcp/servers", json{{"name", name}, {"config", config}}.dump());
  EXPECT_EQ(answer["status"], 200) << answer.dump();
}

void Engine::Script(std::string_view method, std::string_view path, const json& replies) const {
  const json body = {{"routes", {{{"method", method}, {"path", path}, {"replies", replies}}}}};
  const json answer = Call("PUT", "/api/standin/routes", body.dump());
  EXPECT_EQ(answer["status"], 200) << answer.dump();
}

void Engine::ClearScript() const { (void)Call("DELETE", "/api/standin/routes"); }

int Engine::Count(std::string_view method, std::string_view path) const {
  std::ifstream in(home_.agent_home() / "standin-engine" / "runs" / std::to_string(child_->pid()) / "requests.jsonl");
  int count = 0;
  std::string line;
  while (std::getline(in, line)) {
    const json record = json::parse(line, nullptr, false);
    if (!record.is_object()) continue;
    const std::string target = record.value("target", record.value("path", ""));
    if (record.value("method", "") == method && target == path) ++count;
  }
  return count;
}

}  // namespace zolt::mcpregistry::testing

namespace zolt::mcpregistry::testing {

int Engine::Requests() const {
  std::ifstream in(home_.agent_home() / "standin-engine" / "runs" / std::to_string(child_->pid()) / "requests.jsonl");
  int count = 0;
  std::string line;
  while (std::getline(in, line)) count += line.empty() ? 0 : 1;
  return count;
}

}  // namespace zolt::mcpregistry::testing
