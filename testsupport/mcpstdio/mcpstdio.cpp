// zolt_test_mcp_stdio [normal|slow|exit-early|no-tool]: a JSON-RPC server on
// standard input and output, one message per line, as a stdio MCP server
// speaks. "initialize" answers its server info, "tools/list" one tool "echo"
// (none with no-tool), "tools/call" of "echo" returns its arguments as text.
// slow waits a second before each answer; exit-early ends with status 3 at
// its first request. Notifications (no "id") get no answer.
//
// Started as a managed OfficeCLI ("zolt_test_mcp_stdio mcp") its one tool is
// "officecli" and the mode comes from ZOLT_TEST_MCP_STDIO_MODE (normal when unset).

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  using nlohmann::json;
  std::string mode = argc > 1 ? argv[1] : "normal";
  std::string tool = "echo";
  if (mode == "mcp") {
    const char* from_env = std::getenv("ZOLT_TEST_MCP_STDIO_MODE");
    mode = from_env != nullptr ? from_env : "normal";
    tool = "officecli";
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    const json request = json::parse(line, nullptr, false);
    if (!request.is_object()) continue;
    if (mode == "exit-early") return 3;
    if (!request.contains("id")) continue;
    if (mode == "slow") std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string method = request.value("method", "");
    json answer = {{"jsonrpc", "2.0"}, {"id", request["id"]}};
    if (method == "initialize") {
      answer["result"] = {{"protocolVersion", "2025-03-26"},
                          {"capabilities", {{"tools", json::object()}}},
                          {"serverInfo", {{"name", "zolt-test-mcp-stdio"}, {"version", "1"}}}};
    } else if (method == "tools/list") {
      json tools = json::array();
      if (mode != "no-tool") {
        tools.push_back({{"name", tool},
                         {"description", "Returns its arguments (test server)."},
                         {"inputSchema", {{"type", "object"}}}});
      }
      answer["result"] = {{"tools", tools}};
    } else if (method == "tools/call" && mode != "no-tool") {
      const json params = request.value("params", json::object());
      answer["result"] = {{"content", json::array({{{"type", "text"}, {"text", params.value("arguments", json()).dump()}}})}};
    } else {
      answer["error"] = {{"code", -32601}, {"message", "method not found"}};
    }
    std::cout << answer.dump() << '\n' << std::flush;
  }
  return 0;
}
