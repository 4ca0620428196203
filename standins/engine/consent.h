#pragma once
// The engine's swarm consent with a managed lock file:
//   GET /api/swarm/consent   token: the five consent switches as booleans,
//     "write_semantics" and, when ZOLT_MANAGED_CONSENT_FILE names a lock
//     file, "managed": {"source", "locked": {field: true}, "locked_values":
//     {field: value}} from its last reading. A locked switch shows its locked
//     value; the others are off (the stand-in's user never consented).
// The `[locked]` table is read at start and again whenever `swarm.toml` in
// the agent home has a new modification time when the route is asked, which
// is how the desktop makes the engine reload. Test knob (behaviour.h):
// consent_ignore_reload (read at start only).

#include "standins/engine/routes.h"

namespace zolt::standin::engine {

void RegisterSwarmConsentRoute(RouteTable& table, const GatewayState& state);

}  // namespace zolt::standin::engine
