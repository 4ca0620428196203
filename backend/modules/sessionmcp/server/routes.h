#pragma once
// The request side of the session MCP server: the JSON-RPC wire of the
// profiles and the routing of tool calls. Private to the server's .cpp files.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/adapters/mcphttp/mcphttp.h"
#include "backend/modules/sessionmcp/server/server.h"

namespace zolt::sessionmcp::server {

using Json = nlohmann::ordered_json;

struct RpcError {
  int code = 0;
  std::string message{};
};

// Exactly one of result, error and raw is set, or none: nothing to answer (202).
struct RpcAnswer {
  std::optional<Json> result{};
  std::optional<RpcError> error{};
  std::optional<std::string> raw{};  // A whole answer, written as it came.
};

// A tool result as JSON-RPC result members.
Json ResultJSON(const gates::ToolResult& result);
Json DescriptorJSON(const ToolDescriptor& d);

struct SessionMcpServer::Routes {
  explicit Routes(SessionMcpServer& owner) : server(owner) {}

  using Dispatcher = std::function<RpcAnswer(const mcphttp::Request& request, std::string_view method,
                                             const Json* params, std::string_view body)>;
  // The loopback boundary, body read, decoding and answer of a JSON-RPC route.
  mcphttp::Response ServeRPC(mcphttp::Exchange& exchange, const Dispatcher& dispatch);
  // The HTTP handler of one JSON-RPC profile route.
  mcphttp::Response HandleProfileRPC(mcphttp::Exchange& exchange, std::string_view profile);
  // The handler of a relay route.
  mcphttp::Response HandleRelayRPC(mcphttp::Exchange& exchange, const std::function<RelayAnswer(std::string_view)>& relay);
  // The product bridge: grant and nonce checks, the user's confirmation, then
  // the tool's own profile (product_bridge.cpp).
  mcphttp::Response HandleProductBridgeRPC(mcphttp::Exchange& exchange);
  RpcAnswer DispatchProductBridge(const mcphttp::Request& request, std::string_view method, const Json* params);
  RpcAnswer CallProductBridgeTool(const Json* params);
  RpcAnswer Dispatch(const ctx::Context& call, std::string_view profile, std::string_view method,
                     const Json* params);
  RpcAnswer CallTool(const ctx::Context& call, const Json* params, std::string_view profile);
  std::vector<ToolDescriptor> ListTools(std::string_view profile);
  // The verified caller, else the conversation the page has open.
  std::string CallerSessionID(const ctx::Context& call) const;
  // `text` with every profile token replaced, for log lines.
  std::string Redacted(std::string text) const;

  SessionMcpServer& server;
  std::mutex mu;  // Guards the tables below; never held while a handler runs.
  std::map<std::string, std::function<std::vector<ToolDescriptor>()>, std::less<>> catalogues;
  std::map<std::pair<std::string, std::string>, ToolHandler, std::less<>> handlers;
  std::vector<InjectedTool> injected;
  std::map<std::string, ProfileCall, std::less<>> profile_calls;  // Guarded by mu.
};

}  // namespace zolt::sessionmcp::server
