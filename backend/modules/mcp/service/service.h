#pragma once
// The engine's MCP server registry, relayed for the page: list, read, add or
// replace, delete and test servers, list and call a server's tools, reload
// them all, and the enterprise servers' status. Each operation refuses a
// blank server name ("name is required"; a tool call also a blank tool,
// "tool is required", after the name) before anything is sent, registers
// its request id in this domain's registry for its time limit (kReloadLimit for a
// reload, 30 s for a test or a tool call, 20 s otherwise), sends one call
// through the integration relay and decodes the answer. Names go into the
// route untrimmed, escaped as one path segment. Every failure is an
// IntegrationError carrying the trimmed request id. Each operation runs
// under the binding guard "IntegrationMcpAPI.<operation>".
//
//   mcp::Service servers(relay.get());
//   auto called = servers.CallMcpTool({.name = "files", .tool = "read", .arguments = args});
//
// A tool call's answer is held whole while it is measured: one over
// kToolCallCapBytes fails "unsupported" with details {"cap_bytes":16777216}.
//
// Thread-safety: any thread; calls block until answered, timed out or
// cancelled. The relay (null: every call fails "unavailable") outlives the
// service.

#include <chrono>
#include <cstdint>

#include "backend/contract/errors/result.h"
#include "backend/contract/integration/addon_records.h"
#include "backend/contract/integration/services.h"
#include "backend/modules/sidecar/kit/kit.h"
#include "backend/modules/sidecar/relay/gateway_http_relay.h"

namespace zolt::mcp {

// The largest tool-call answer that is decoded.
inline constexpr std::int64_t kToolCallCapBytes = 16 << 20;
// How long a reload of every server may take.
inline constexpr std::chrono::nanoseconds kReloadLimit = std::chrono::seconds(300);

class Service final : public integration::McpService {
 public:
  // `reload_limit` replaces kReloadLimit (tests shorten it).
  explicit Service(sidecar::relay::GatewayHTTPRelay* relay, std::chrono::nanoseconds reload_limit = kReloadLimit)
      : relay_(relay), reload_limit_(reload_limit), store_(relay) {}

  Result<integration::McpEnterpriseStatusResponse> GetEnterpriseMcpStatus(
      const integration::McpReadRequest& request) override;
  Result<integration::McpReloadResponse> ReloadMcp(const integration::McpReadRequest& request) override;
  Result<integration::McpListResponse> ListMcpServers(const integration::McpReadRequest& request) override;
  // Sends {"name","config"}, config null when the page gave none.
  Result<integration::McpMutationResponse> UpsertMcpServer(const integration::McpUpsertRequest& request) override;
  Result<integration::McpServerDetail> GetMcpServer(const integration::McpServerRequest& request) override;
  Result<integration::McpMutationResponse> DeleteMcpServer(const integration::McpServerRequest& request) override;
  // A failed test is an answer with ok false, not an error.
  Result<integration::McpTestResult> TestMcpServer(const integration::McpServerRequest& request) override;
  Result<integration::McpToolsResponse> ListMcpServerTools(const integration::McpServerRequest& request) override;
  // Sends {"arguments"}, null when the page gave none.
  Result<integration::McpToolCallResult> CallMcpTool(const integration::McpToolCallRequest& request) override;

  Result<integration::Empty> CancelRequests(const integration::CancelRequest& request) override;

 private:
  sidecar::relay::GatewayHTTPRelay* relay_;
  const std::chrono::nanoseconds reload_limit_;
  sidecar::kit::RelayStore store_;
};

}  // namespace zolt::mcp
