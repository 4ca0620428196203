#include "backend/modules/mcp/service/service.h"

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/contract/integration/integration_error.h"
#include "backend/modules/sidecar/managementrelay/call.h"
#include "backend/modules/sidecar/relay/relay_errors.h"
#include "backend/modules/sidecar/sessionrelay/route.h"

namespace zolt::mcp {
namespace {

using namespace std::chrono_literals;
using integration::Json;
using sidecar::managementrelay::Blank;
using sidecar::managementrelay::Guard;
using sidecar::managementrelay::InvalidArgument;
using sidecar::managementrelay::Relay;
using sidecar::sessionrelay::PathSegment;

constexpr std::string_view kLabel = "IntegrationMcpAPI.";

std::string ServerRoute(std::string_view name, std::string_view tail = "") {
  return "/api/mcp/servers/" + PathSegment(name) + std::string(tail);
}

Error CapExceeded(std::string_view request_id) {
  return sidecar::managementrelay::Refusal(integration::kUnsupported,
                                           "mcp tool call response exceeds the 16 MiB relay cap", request_id,
                                           integration::JsonObject(Json{{"cap_bytes", kToolCallCapBytes}}));
}

}  // namespace

Result<integration::McpEnterpriseStatusResponse> Service::GetEnterpriseMcpStatus(
    const integration::McpReadRequest& request) {
  return Guard<integration::McpEnterpriseStatusResponse>(kLabel, "GetEnterpriseMcpStatus", [&] {
    return Relay<integration::McpEnterpriseStatusResponse>(store_, request.request_id, 20s, "GET",
                                                           "/api/mcp/enterprise/status");
  });
}

Result<integration::McpReloadResponse> Service::ReloadMcp(const integration::McpReadRequest& request) {
  return Guard<integration::McpReloadResponse>(kLabel, "ReloadMcp", [&] {
    // Reconnecting every server can take minutes.
    return Relay<integration::McpReloadResponse>(store_, request.request_id, reload_limit_, "POST",
                                                 "/api/mcp/reload");
  });
}

Result<integration::McpListResponse> Service::ListMcpServers(const integration::McpReadRequest& request) {
  return Guard<integration::McpListResponse>(kLabel, "ListMcpServers", [&] {
    return Relay<integration::McpListResponse>(store_, request.request_id, 20s, "GET", "/api/mcp/servers");
  });
}

Result<integration::McpMutationResponse> Service::UpsertMcpServer(const integration::McpUpsertRequest& request) {
  return Guard<integration::McpMutationResponse>(kLabel, "UpsertMcpServer",
                                                 [&]() -> Result<integration::McpMutationResponse> {
    if (Blank(request.name)) return Fail(InvalidArgument("name is required", request.request_id));
    const Json body = {{"name", request.name}, {"config", request.config.Get()}};
    return Relay<integration::McpMutationResponse>(store_, request.request_id, 20s, "POST", "/api/mcp/servers",
                                                   integration::DumpJson(body));
  });
}

Result<integration::McpServerDetail> Service::GetMcpServer(const integration::McpServerRequest& request) {
  return Guard<integration::McpServerDetail>(kLabel, "GetMcpServer", [&]() -> Result<integration::McpServerDetail> {
    if (Blank(request.name)) return Fail(InvalidArgument("name is required", request.request_id));
    return Relay<integration::McpServerDetail>(store_, request.request_id, 20s, "GET", ServerRoute(request.name));
  });
}

Result<integration::McpMutationResponse> Service::DeleteMcpServer(const integration::McpServerRequest& request) {
  return Guard<integration::McpMutationResponse>(kLabel, "DeleteMcpServer",
                                                 [&]() -> Result<integration::McpMutationResponse> {
    if (Blank(request.name)) return Fail(InvalidArgument("name is required", request.request_id));
    return Relay<integration::McpMutationResponse>(store_, request.request_id, 20s, "DELETE",
                                                   ServerRoute(request.name));
  });
}

Result<integration::McpTestResult> Service::TestMcpServer(const integration::McpServerRequest& request) {
  return Guard<integration::McpTestResult>(kLabel, "TestMcpServer", [&]() -> Result<integration::McpTestResult> {
    if (Blank(request.name)) return Fail(InvalidArgument("name is required", request.request_id));
    return Relay<integration::McpTestResult>(store_, request.request_id, 30s, "POST",
                                             ServerRoute(request.name, "/test"));
  });
}

Result<integration::McpToolsResponse> Service::ListMcpServerTools(const integration::McpServerRequest& request) {
  return Guard<integration::McpToolsResponse>(kLabel, "ListMcpServerTools",
                                              [&]() -> Result<integration::McpToolsResponse> {
    if (Blank(request.name)) return Fail(InvalidArgument("name is required", request.request_id));
    return Relay<integration::McpToolsResponse>(store_, request.request_id, 20s, "GET",
                                                ServerRoute(request.name, "/tools"));
  });
}

Result<integration::McpToolCallResult> Service::CallMcpTool(const integration::McpToolCallRequest& request) {
  return Guard<integration::McpToolCallResult>(kLabel, "CallMcpTool", [&]() -> Result<integration::McpToolCallResult> {
    if (Blank(request.name)) return Fail(InvalidArgument("name is required", request.request_id));
    if (Blank(request.tool)) return Fail(InvalidArgument("tool is required", request.request_id));
    sidecar::kit::PendingRequest pending = store_.Begin(request.request_id, 30s);
    const std::string route = ServerRoute(request.name, "/tools/" + PathSegment(request.tool) + "/call");
    const Json body = {{"arguments", request.arguments.Get()}};
    // Not the store's plain call: the answer is measured before it is decoded.
    auto answer = sidecar::kit::RelayRequest(pending.context(), relay_, "POST", route, {}, integration::DumpJson(body));
    if (!answer) {
      if (errors::Is(answer.error(), sidecar::relay::ErrRelayResponseBodyTooLarge)) {
        return Fail(CapExceeded(request.request_id));
      }
      return Fail(sidecar::kit::IntegrationFailure(answer.error(), 0, "", request.request_id));
    }
    if (answer->status < 200 || answer->status > 299) {
      return Fail(sidecar::kit::IntegrationFailure(std::nullopt, answer->status, answer->body, request.request_id));
    }
    if (answer->body.size() > std::size_t(kToolCallCapBytes)) return Fail(CapExceeded(request.request_id));
    integration::McpToolCallResult result;
    if (auto decoded = sidecar::kit::DecodeBody(answer->body, result); !decoded) {
      return Fail(sidecar::kit::IntegrationFailure(decoded.error(), 0, "", request.request_id));
    }
    return result;
  });
}

Result<integration::Empty> Service::CancelRequests(const integration::CancelRequest& request) {
  return sidecar::managementrelay::Cancel(store_, kLabel, request);
}

}  // namespace zolt::mcp
