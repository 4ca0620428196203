#include "standins/officecli/mcp.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

extern char** environ;

namespace zolt::standin::officecli {
namespace {

void Append(const std::filesystem::path& file, const nlohmann::json& line) {
  std::ofstream(file, std::ios::app) << line.dump() << "\n" << std::flush;
}

void Send(const nlohmann::json& knobs, const nlohmann::json& message) {
  const std::string text = message.dump() + (knobs.value("mcp_no_newline", false) ? " " : "\n");
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

nlohmann::json Result(const nlohmann::json& id, nlohmann::json result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

}  // namespace

int ServeMCP(const nlohmann::json& knobs, const std::filesystem::path& state) {
  nlohmann::json env = nlohmann::json::array();
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  Append(state / "mcp-start.jsonl", {{"pid", ::getpid()}, {"env", env}});
  for (std::string line; std::getline(std::cin, line);) {
    const nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
    Append(state / "mcp.jsonl", message.is_discarded() ? nlohmann::json(line) : message);
    if (!message.is_object() || !message.contains("id")) continue;
    const nlohmann::json& id = message["id"];
    const std::string method = message.value("method", "");
    if (method == "initialize") {
      Send(knobs, Result(id, {{"protocolVersion", "2025-06-18"},
                              {"serverInfo", {{"name", "officecli (stand-in)"}, {"version", "1.0.149"}}},
                              {"capabilities", {{"tools", nlohmann::json::object()}}},
                              {"params_seen", message.value("params", nlohmann::json())}}));
    } else if (method == "tools/list") {
      Send(knobs, Result(id, {{"tools", {{{"name", "officecli_create"}}, {{"name", "officecli_view"}},
                                         {{"name", "officecli_slow"}}, {{"name", "officecli_crash"}}}}}));
    } else if (method == "tools/call") {
      const std::string tool = message.contains("params") ? message["params"].value("name", "") : "";
      if (knobs.value("mcp_hang", "") == tool) continue;
      if (knobs.value("mcp_exit", "") == tool) return 3;
      if (knobs.value("mcp_ask_parent", false)) {
        Send(knobs, {{"jsonrpc", "2.0"}, {"id", "child-1"}, {"method", "roots/list"}});
        Send(knobs, {{"jsonrpc", "2.0"}, {"method", "notifications/progress"}});
        std::string answer;
        std::getline(std::cin, answer);
        Append(state / "mcp-answers.jsonl", nlohmann::json::parse(answer, nullptr, false));
      }
      nlohmann::json out = Result(id, {{"content", {{{"type", "text"}, {"text", "canned stand-in result for " + tool}}}}});
      if (knobs.value("mcp_numeric_id", false)) out["id"] = 3;
      Send(knobs, out);
    } else {
      Send(knobs, {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "stand-in: no " + method}}}});
    }
  }
  return 0;
}

int DotnetMissing(const nlohmann::json& knobs, const std::string& command) {
  if (knobs.value("dotnet_missing", "") != command) return -1;
  std::printf("Unhandled exception. System.IO.FileNotFoundException: Could not load file or assembly "
              "'System.Runtime, Version=8.0.0.0' (stand-in)\n");
  return 1;
}

}  // namespace zolt::standin::officecli
