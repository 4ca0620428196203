#pragma once
// Where the engine keeps its memory embeddings:
//   GET /api/memory/embedder   token: {"ok": true, "placement": "local"}
// Registering the route also announces the engine feature
// "memory_embedder_lock_v1" in the health answer, as an engine that can be
// asked this does. Tests change the answer (placement, ok, a delay) with
// scripted replies (scripted.h) on this path.

#include "standins/engine/routes.h"

namespace zolt::standin::engine {

void RegisterMemoryEmbedderRoute(RouteTable& table, GatewayState& state);

}  // namespace zolt::standin::engine
