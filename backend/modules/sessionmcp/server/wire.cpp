// The JSON-RPC wire of the profile routes: one POST, one answer, as JSON or
// as one server-sent event.

#include <fmt/format.h>

#include "backend/adapters/loopbackhttp/loopbackhttp.h"
#include "backend/modules/sessionmcp/server/profiles.h"
#include "backend/modules/sessionmcp/server/routes.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/canonjson/decode.h"
#include "backend/primitives/canonjson/encode.h"

namespace zolt::sessionmcp::server {
namespace {

// The profile's table row; a name not in the table answers as "sessions".
const ProfileRow& InfoOf(std::string_view profile) {
  for (const ProfileRow& row : kProfileTable) {
    if (profile == row.profile) return row;
  }
  return kProfileTable[0];
}

mcphttp::Response Write(const mcphttp::Request& request, const std::optional<Json>& id, const RpcAnswer& answer) {
  if (!answer.result && !answer.error && !answer.raw) return {.status = 202};
  std::optional<std::string> encoded = answer.raw;
  if (!encoded) {
    Json response = {{"jsonrpc", "2.0"}};
    if (id) response["id"] = *id;
    if (answer.result) response["result"] = *answer.result;
    if (answer.error) response["error"] = {{"code", answer.error->code}, {"message", answer.error->message}};
    auto written = canonjson::Encode(response);
    if (!written) return {.status = 500};
    encoded = std::move(*written);
  }
  const std::string accept = request.Header("Accept").value_or("");
  if (accept.find("text/event-stream") != std::string::npos) {
    return {.status = 200,
            .headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-store"}},
            .body = "data: " + *encoded + "\n\n"};
  }
  return {.status = 200,
          .headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
          .body = std::move(*encoded)};
}

RpcAnswer Error(int code, std::string message) { return {.error = RpcError{code, std::move(message)}}; }

// A member that must be text when present; nullopt when it is another kind.
std::optional<std::string> TextMember(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}


}  // namespace

Json DescriptorJSON(const ToolDescriptor& d) {
  Json schema = Json::parse(d.input_schema, nullptr, false);
  if (!schema.is_object()) schema = Json::object();
  Json out = {{"name", d.name}, {"description", d.description}, {"inputSchema", std::move(schema)}};
  Json annotations = Json::object();
  if (!d.title.empty()) annotations["title"] = d.title;
  if (d.read_only) annotations["readOnlyHint"] = true;
  if (d.destructive) annotations["destructiveHint"] = true;
  if (d.open_world) annotations["openWorldHint"] = true;
  if (!annotations.empty()) out["annotations"] = std::move(annotations);
  return out;
}

mcphttp::Response SessionMcpServer::Routes::HandleProfileRPC(mcphttp::Exchange& exchange, std::string_view profile) {
  return ServeRPC(exchange, [&](const mcphttp::Request&, std::string_view method, const Json* params, std::string_view) {
    return Dispatch(ctx::Context::Background(), profile, method, params);
  });
}

mcphttp::Response SessionMcpServer::Routes::HandleRelayRPC(mcphttp::Exchange& exchange,
                                                           const std::function<RelayAnswer(std::string_view)>& relay) {
  return ServeRPC(exchange, [&](const mcphttp::Request&, std::string_view, const Json*, std::string_view body) {
    RelayAnswer answer = relay(body);
    if (answer.rpc_code != 0) return Error(answer.rpc_code, std::move(answer.rpc_message));
    if (answer.raw.empty()) return RpcAnswer{};
    return RpcAnswer{.raw = std::move(answer.raw)};
  });
}

mcphttp::Response SessionMcpServer::Routes::HandleProductBridgeRPC(mcphttp::Exchange& exchange) {
  return ServeRPC(exchange, [&](const mcphttp::Request& request, std::string_view method, const Json* params,
                                std::string_view) {
    return DispatchProductBridge(request, method, params);
  });
}

mcphttp::Response SessionMcpServer::Routes::ServeRPC(mcphttp::Exchange& exchange, const Dispatcher& dispatch) {
  const mcphttp::Request& request = exchange.request();
  const auto header = [&](std::string_view name) { return request.Header(name).value_or(""); };
  const std::string host = header("Host"), fetch_site = header("Sec-Fetch-Site"),
                    private_network = header("Access-Control-Request-Private-Network"),
                    content_type = header("Content-Type");
  const std::optional<std::string> origin = request.Header("Origin");
  const loopbackhttp::BoundaryRequest boundary{
      .method = request.method,
      .host = host,
      .origin = origin ? std::optional<std::string_view>(*origin) : std::nullopt,
      .sec_fetch_site = fetch_site,
      .access_control_request_private_network = private_network,
      .content_type = content_type};
  if (auto refusal = loopbackhttp::JSONRPCBoundaryRefusal(boundary, true)) {
    return {.status = refusal->status,
            .headers = {{"Content-Type", std::string(loopbackhttp::kRefusalContentType)},
                        {"X-Content-Type-Options", "nosniff"}},
            .body = std::move(refusal->body)};
  }
  if (request.method != "POST") return {.status = 405};

  const auto body = exchange.ReadBody();
  if (!body) return Write(request, std::nullopt, Error(-32700, "request too large or unreadable"));
  auto decoded = canonjson::DecodeStrict(*body, {.keep_number_literals = true});
  if (!decoded || !decoded->is_object()) return Write(request, std::nullopt, Error(-32700, "invalid JSON"));
  const Json& rpc = *decoded;
  const auto jsonrpc = TextMember(rpc, "jsonrpc");
  const auto method = TextMember(rpc, "method");
  if (!jsonrpc || !method) return Write(request, std::nullopt, Error(-32700, "invalid JSON"));
  std::optional<Json> id;
  if (const auto it = rpc.find("id"); it != rpc.end()) id = *it;
  if (*jsonrpc != "2.0" || ascii::TrimSpace(*method).empty()) {
    return Write(request, id, Error(-32600, "invalid JSON-RPC request"));
  }
  // A notification: acknowledged, nothing runs.
  if (!id) return {.status = 202};
  const auto params = rpc.find("params");
  return Write(request, id, dispatch(request, *method, params == rpc.end() ? nullptr : &*params, *body));
}

RpcAnswer SessionMcpServer::Routes::Dispatch(const ctx::Context& call, std::string_view profile,
                                             std::string_view method, const Json* params) {
  if (method == "initialize") {
    const ProfileRow& info = InfoOf(profile);
    return {.result = Json{{"protocolVersion", "2025-03-26"},
                           {"capabilities", {{"tools", Json::object()}}},
                           {"serverInfo",
                            {{"name", info.server_name}, {"title", info.title}, {"version", "1.0.0"}}}}};
  }
  if (method == "ping") return {.result = Json::object()};
  if (method == "tools/list") {
    Json tools = Json::array();
    if (!server.gates_.ProfileListingClosed(profile)) {
      for (const ToolDescriptor& d : ListTools(profile)) tools.push_back(DescriptorJSON(d));
    }
    return {.result = Json{{"tools", std::move(tools)}}};
  }
  if (method == "tools/call") return CallTool(call, params, profile);
  return Error(-32601, "method not found: " + std::string(method));
}

std::vector<ToolDescriptor> SessionMcpServer::Routes::ListTools(std::string_view profile) {
  std::function<std::vector<ToolDescriptor>()> catalogue;
  std::vector<InjectedTool> injected_now;
  {
    const std::lock_guard lock(mu);
    if (const auto it = catalogues.find(profile); it != catalogues.end()) catalogue = it->second;
    if (profile == "sessions") injected_now = injected;
  }
  std::vector<ToolDescriptor> tools = catalogue ? catalogue() : std::vector<ToolDescriptor>{};
  if (profile == "sessions") {
    // Injected tools follow "zolt_list_nodes", or close the list without it.
    auto at = std::find_if(tools.begin(), tools.end(), [](const auto& d) { return d.name == "zolt_list_nodes"; });
    at = at == tools.end() ? tools.end() : at + 1;
    std::vector<ToolDescriptor> extra;
    for (const InjectedTool& tool : injected_now) extra.push_back(tool.descriptor);
    tools.insert(at, extra.begin(), extra.end());
    std::erase_if(tools, [&](const ToolDescriptor& d) { return server.gates_.IMModuleToolOff(d.name); });
  }
  if (profile == "computer-use") {
    std::erase_if(tools, [&](const ToolDescriptor& d) { return server.gates_.ComputerUseModuleToolOff(d.name); });
  }
  return tools;
}

}  // namespace zolt::sessionmcp::server
