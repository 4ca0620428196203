#pragma once
// The management routes the desktop's models, MCP, extensions, skills,
// miscellany, swarm and messaging relay services call, so that those can be
// exercised against a real process without a test scripting every route.
// Each answer is a minimal valid record (lists empty, the names of the
// request echoed where the record names them) carrying the member
// "standin":"canned", which no record of the desktop lists; a list answer
// (GET /api/swarm/tasks) is an empty list. Scripted replies (scripted.h) win
// over these, as over every route.
//
//   GET /api/config                 {"entries":[{key,value,source,env_var,redacted}],"config_path"}
//                                   from an in-memory table holding "model" at first; a redacted
//                                   key reads with value null.
//   PUT /api/config                 {key, value|null}: sets the key, or unsets it for null;
//                                   {ok,key,action:"set"|"unset"}. While locked: 403
//                                   {"code":"policy_locked"}; a body without a text key: 400.
//   GET /api/models, POST /api/models/reload, GET /api/engines[?refresh=1]
//   GET|PUT /api/settings/router    the router settings; a PUT merges the patch's members
//                                   into them and answers {ok, settings}.
//   /api/mcp/servers[/{name}[/test|/tools|/tools/{tool}/call]], POST /api/mcp/reload,
//   GET /api/mcp/enterprise/status  a tool call answers {ok, result, latency_ms}; when its
//                                   arguments hold "body_bytes": N (N >= 64), the result is padded
//                                   so that the whole body is exactly N bytes.
//   /api/extensions[/{name}[/reload|/settings]], POST /api/extensions/_actions/bulk-disable
//   /api/skills[/{id}]
//   POST /api/complete              {"text":"stand-in: canned completion, no model","stop_reason":"canned"}
//   GET /api/agent/tasks/running?session, /api/agent/transcript/recovery, /api/scheduled-tasks,
//   /api/system-browser/instances
//   /api/autonomy-backlog, /api/swarm, /api/swarm/{consent,emergence,tasks,tasks/dispatch},
//   /api/swarm/lan[/rescan|/pairing[/approve|/reject|/cancel]|/trusted/{cell}]
//   /api/im/proactive/{test,records}, /api/im/stickers[/{id}[/image]],
//   POST /api/im/instances/{channel}/{id}/purge?mode[&dryRun=1]
//                                   a sticker image is a 1x1 PNG.
//   With the test switch only:
//   PUT /api/standin/config         {"locked": bool, "redacted": [key, ...]}: the configuration
//                                   knobs, each member replacing its knob when present.
// Names taken from the path are echoed percent-decoded.
//
// Thread-safety: none; the gateway touches the routes on its one I/O thread.

#include "standins/engine/routes.h"

namespace zolt::standin::engine {

// `test_switch`: also register the knob route.
void RegisterManagementRoutes(RouteTable& table, bool test_switch);

}  // namespace zolt::standin::engine
