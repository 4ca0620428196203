#include "standins/engine/mcp_registry.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "standins/engine/canned.h"
#include "standins/engine/mcp_call.h"

namespace zolt::standin::engine {
namespace {

using nlohmann::ordered_json;

struct Registry {
  std::vector<std::string> order;  // First write order.
  ordered_json servers = ordered_json::object();
  ordered_json builtins = ordered_json::object();
  std::int64_t reloads = 0;
  ordered_json officecli_test = {{"ok", true}, {"tools_count", 1}, {"error", ""}};

  void Erase(const std::string& name) {
    servers.erase(name);
    std::erase(order, name);
  }
};

std::string Text(const ordered_json& object, const char* key) {
  return object.is_object() && object.contains(key) && object[key].is_string() ? object[key].get<std::string>()
                                                                                : "";
}

ordered_json Listed(const std::string& name, const ordered_json& config) {
  const std::string url = Text(config, "url");
  return {{"name", name},
          {"url", url},
          {"command", Text(config, "command")},
          {"args", config.contains("args") && config["args"].is_array() ? config["args"] : ordered_json::array()},
          {"transport", Text(config, "transport").empty() ? (url.empty() ? "stdio" : "streamable-http")
                                                          : Text(config, "transport")},
          {"disabled", config.value("disabled", false)},
          {"status", url.empty() ? "stopped" : "connected"}};
}

Reply Json(const ordered_json& value) { return Reply::Json(200, value.dump()); }

}  // namespace

void RegisterMcpRegistryRoutes(RouteTable& table, bool test_switch) {
  auto state = std::make_shared<Registry>();
  table.Add({.method = "GET", .pattern = "/api/mcp/servers", .handler = [state](const Request&) {
               ordered_json list = ordered_json::array();
               for (const std::string& name : state->order) list.push_back(Listed(name, state->servers[name]));
               return Json({{"servers", std::move(list)}});
             }});
  table.Add({.method = "GET", .pattern = "/api/mcp/servers/{name}", .handler = [state](const Request& request) {
               const std::string name = Param(request, "name");
               // An absent entry reads as one without configuration (raw null).
               if (!state->servers.contains(name)) return Json({{"summary", Listed(name, ordered_json::object())}, {"raw", nullptr}});
               const ordered_json& config = state->servers[name];
               return Json({{"summary", Listed(name, config)}, {"raw", config}});
             }});
  table.Add({.method = "POST", .pattern = "/api/mcp/servers", .handler = [state](const Request& request) {
               const ordered_json body = Body(request);
               const std::string name = Text(body, "name");
               if (name.empty()) return Reply::Json(400, R"({"ok":false,"error":"name is required"})");
               if (!state->servers.contains(name)) state->order.push_back(name);
               const bool config = body.contains("config") && body["config"].is_object();
               state->servers[name] = config ? body["config"] : ordered_json::object();
               return Json({{"ok", true}});
             }});
  table.Add({.method = "DELETE", .pattern = "/api/mcp/servers/{name}", .handler = [state](const Request& request) {
               state->Erase(Param(request, "name"));
               return Json({{"ok", true}});
             }});
  table.Add({.method = "POST", .pattern = "/api/mcp/builtin/register", .handler = [state](const Request& request) {
               const ordered_json body = Body(request);
               const std::string id = Text(body, "builtin_type_id");
               if (id.empty()) return Reply::Json(400, R"({"ok":false,"error":"builtin_type_id is required"})");
               state->builtins[id] = {{"url", Text(body, "url")},
                                      {"instance_generation", Text(body, "instance_generation")}};
               return Json({{"ok", true}});
             }});
  table.Add({.method = "POST", .pattern = "/api/mcp/builtin/unregister", .handler = [state](const Request& request) {
               state->builtins.erase(Text(Body(request), "builtin_type_id"));
               return Json({{"ok", true}});
             }});
  table.Add({.method = "POST", .pattern = "/api/mcp/reload", .handler = [state](const Request&) {
               ++state->reloads;
               return Json({{"ok", true}});
             }});
  table.Add({.method = "POST", .pattern = "/api/mcp/servers/zolt-officecli/test", .handler = [state](const Request&) {
               return Json(state->officecli_test);
             }});
  if (!test_switch) return;
  table.Add({.method = "GET", .pattern = "/api/standin/mcp-state", .handler = [state](const Request&) {
               return Json({{"servers", state->servers},
                            {"order", state->order},
                            {"builtins", state->builtins},
                            {"reloads", state->reloads}});
             }});
  table.Add({.method = "PUT", .pattern = "/api/standin/mcp-state", .handler = [state](const Request& request) {
               const ordered_json body = Body(request);
               if (body.is_object() && body.contains("officecli_test") && body["officecli_test"].is_object()) {
                 state->officecli_test = body["officecli_test"];
               }
               return Json({{"ok", true}});
             }});
  table.Add({.method = "POST", .pattern = "/api/standin/mcp-call", .handler = [state](const Request& request) {
               ordered_json body = Body(request);
               const std::string server = Text(body, "server");
               if (server.empty() || body.contains("url")) return McpCall(request);
               const std::string url = state->servers.contains(server) ? Text(state->servers[server], "url") : "";
               if (url.empty()) return Reply::Error(404, "unknown_server", "no MCP registry entry for that server", false);
               body["url"] = url;
               Request resolved = request;
               resolved.body = body.dump();
               return McpCall(resolved);
             }});
}

}  // namespace zolt::standin::engine
