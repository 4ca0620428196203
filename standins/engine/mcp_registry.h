#pragma once
// The engine's MCP registry, in memory: what the desktop writes there and
// reads back. The stand-in never starts a stdio server.
//   GET    /api/mcp/servers              {"servers": [{name, url, command, args, transport, disabled, status}]}
//                                        in the order the names were first written; status "connected" for
//                                        url entries, "stopped" for stdio ones.
//   GET    /api/mcp/servers/{name}       {"summary", "raw": <config>}; 404 "not_found" when absent.
//   POST   /api/mcp/servers              {"name", "config"} stores the config whole: {"ok":true}.
//   DELETE /api/mcp/servers/{name}       removes it: {"ok":true} (also when absent).
//   POST   /api/mcp/builtin/register     {"builtin_type_id","url","instance_generation"}: {"ok":true}.
//   POST   /api/mcp/builtin/unregister   {"builtin_type_id","instance_generation"}: {"ok":true}.
//   POST   /api/mcp/reload               {"ok":true} and one more reload counted.
//   POST   /api/mcp/servers/zolt-officecli/test   the "officecli_test" knob, default {ok:true, tools_count:1}.
// With the test switch:
//   GET    /api/standin/mcp-state        {"servers": {name: config}, "order": [...], "builtins": {...}, "reloads": n}
//   PUT    /api/standin/mcp-state        {"officecli_test": {...}} sets the knob.
//   POST   /api/standin/mcp-call         as mcp_call.h; a "server" is resolved to its entry's "url".
// Refusals (503, 403 capability_not_granted, 202 on delete, a dropped
// connection) are scripted with /api/standin/routes.

#include "standins/engine/routes.h"

namespace zolt::standin::engine {

// Registered before the canned management routes, which it shadows.
void RegisterMcpRegistryRoutes(RouteTable& table, bool test_switch);

}  // namespace zolt::standin::engine
