#pragma once
// Test-only route through which a test makes the engine stand-in call the
// desktop's session MCP server as the engine would:
//   POST /api/standin/mcp-call {"url" | "server", "method", "params"?, "caller_session"?, "sign"?}
//     -> 200 {"status": <HTTP status or 0>, "body": "<answer body>", "signed": bool, "error": "..."}
// The stand-in POSTs {"jsonrpc":"2.0","id":1,"method","params"} to the URL.
// With "sign" on a "tools/call", it adds the caller identity envelope to
// "_meta", signed with ZOLT_DESKTOP_MCP_CALLER_IDENTITY_SECRET and
// ZOLT_DESKTOP_MCP_CALLER_IDENTITY_AUDIENCE of its own launch environment,
// for the session "caller_session" (default "standin-s1"). A "server" name
// needs an MCP registry entry with a URL (mcp_registry.h resolves it).

#include "standins/engine/routes.h"

namespace zolt::standin::engine {

void RegisterMcpCallRoutes(RouteTable& table);
// The route's handler, for a caller that resolved "server" to its "url" first.
Reply McpCall(const Request& request);

}  // namespace zolt::standin::engine
