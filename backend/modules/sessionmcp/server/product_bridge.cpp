// The product bridge route: local programs other than the engine call the
// desktop's tools with a grant of the current boot, a fresh nonce per tool
// call, and the user's approval for tools that act on the user's behalf.

#include <memory>
#include <string>

#include "backend/modules/sessionmcp/productbridge/confirm.h"
#include "backend/modules/sessionmcp/productbridge/gate.h"
#include "backend/modules/sessionmcp/server/routes.h"
#include "backend/primitives/ascii/ascii.h"

namespace zolt::sessionmcp::server {

namespace {

RpcAnswer ToolError(std::string text) {
  return {.result = ResultJSON({.text = std::move(text), .is_error = true, .meta = {}})};
}

std::string Header(const mcphttp::Request& request, std::string_view name) {
  return std::string(ascii::TrimSpace(request.Header(name).value_or("")));
}

// These tools ask the user through confirmations of their own.
bool ConfirmsItself(std::string_view tool) {
  return tool == "generate_image" || tool == "transform_image" || tool == "edit_image" ||
         tool == "computer_use_start";
}

}  // namespace

RpcAnswer SessionMcpServer::Routes::DispatchProductBridge(const mcphttp::Request& request, std::string_view method,
                                                          const Json* params) {
  std::shared_ptr<productbridge::Gate> gate;
  {
    const std::lock_guard lock(server.mu_);
    gate = server.product_gate_;
  }
  Result<void> authenticated = gate ? gate->VerifyGrant(Header(request, "X-Zolt-Product-Bridge-Grant"))
                                    : Result<void>(Fail("product-bridge is not serving"));
  if (authenticated && method == "tools/call") {
    authenticated = gate->ConsumeNonce(Header(request, "X-Zolt-Product-Bridge-Nonce"));
  }
  if (!authenticated) return {.error = RpcError{-32600, authenticated.error().Text()}};

  if (method == "ping") return {.result = Json::object()};
  if (method == "initialize") {
    return {.result = Json{{"protocolVersion", "2025-03-26"},
                           {"capabilities", {{"tools", Json::object()}}},
                           {"serverInfo", {{"name", "zolt-product"}, {"title", "Zolt Product Tools"}, {"version", "1.0.0"}}}}};
  }
  if (method == "tools/list") {
    Json tools = Json::array();
    for (const char* profile : {"sessions", "computer-use", "chart-generation"}) {
      for (const ToolDescriptor& d : ListTools(profile)) {
        if (d.name != "zolt_control") tools.push_back(DescriptorJSON(d));
      }
    }
    return {.result = Json{{"tools", std::move(tools)}}};
  }
  if (method == "tools/call") return CallProductBridgeTool(params);
  return {.error = RpcError{-32601, "method not found: " + std::string(method)}};
}

RpcAnswer SessionMcpServer::Routes::CallProductBridgeTool(const Json* params) {
  if (params == nullptr || !params->is_object()) return {.error = RpcError{-32602, "invalid tool params"}};
  const auto name_it = params->find("name");
  if (name_it != params->end() && !name_it->is_null() && !name_it->is_string()) {
    return {.error = RpcError{-32602, "invalid tool params"}};
  }
  const std::string name = name_it == params->end() || name_it->is_null() ? "" : name_it->get<std::string>();
  if (name == "zolt_control") return ToolError("global assistant session required");
  const std::string profile(productbridge::ProfileOf(name));
  const gates::Gates& gates = server.gates_;
  // A refused tool never asks the user.
  if (auto refused = gates.RefuseWhileIMModuleOff(name)) return {.result = ResultJSON(*refused)};
  if (auto refused = gates.RefuseWhileComputerUseModuleOff(name, profile)) return {.result = ResultJSON(*refused)};
  if (auto refused = gates.RefuseWhileProfileModuleOff(name, profile, "")) return {.result = ResultJSON(*refused)};
  if (productbridge::Privilege(name) == "confirm") {
    std::shared_ptr<productbridge::Confirmations> confirmations;
    {
      const std::lock_guard lock(server.mu_);
      confirmations = server.product_confirmations_;
    }
    if (!confirmations || !confirmations->HasSurface()) return ToolError(std::string(productbridge::kNoSurface));
    if (!ConfirmsItself(name)) {
      const auto arguments = params->find("arguments");
      const std::string raw = arguments == params->end() ? std::string() : arguments->dump();
      if (auto approved = confirmations->Confirm(ctx::Context::Background(), name, raw); !approved) {
        return ToolError(approved.error().Text());
      }
    }
  }
  return CallTool(ctx::Context::Background(), params, profile);
}

}  // namespace zolt::sessionmcp::server
