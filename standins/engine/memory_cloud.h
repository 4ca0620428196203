#pragma once
// The engine's account memory cloud, memory deletion and governance overlay
// routes, in memory:
//   GET  /api/memory/cloud                  {"schema":"zolt.memory.cloud_local_state.v1","readOnlyCache",
//                                           "cachedVersion" (the last installed version),"outbox":[]}
//   POST /api/memory/cloud/snapshot/export  the installed snapshot's bytes (a canned one before any
//                                           install), "X-Zolt-Memory-Content-Digest": their SHA-256
//   POST /api/memory/cloud/seed             {"schema":"zolt.memory.cloud_seed.v1","localDigest" (of the
//                                           body),"cloudDigest" (of the snapshot),"entries":[],"unseedable":0}
//   POST /api/memory/cloud/apply            {"ok":true}
//   PUT  /api/memory/cloud/snapshot         keeps the body as the snapshot and "X-Zolt-Memory-Version"
//                                           as the cached version; 400 without a decimal version
//   POST /api/memory/cloud/outbox/ack       {"ok":true,"acked":<number of ids>}
//   POST /api/memory/delete-all             {operationId} -> {"ok":true,"receipt":{"schema":
//                                           "zolt.memory.deletion_receipt.v1","status":"deleted",
//                                           "operationId",...}}
//   PUT  /api/memory/governance-overlay     an overlay whose "revision" is above the stored one
//                                           becomes the stored one: {"ok":true,"revision"}; else 409
//                                           {"code":"memory.version_conflict",...,"details":{"storedRevision"}}
// Registering them announces the features "memory_cloud_cache_v1",
// "memory_cloud_sync_v2", "memory_delete_all_v1" and
// "memory_governance_overlay_v1" in the health answer. The answers are canned:
// nothing is remembered but the snapshot, its version and the overlay's
// revision. Scripted replies (scripted.h) win over these routes.

#include "standins/engine/routes.h"

namespace zolt::standin::engine {

void RegisterMemoryCloudRoutes(RouteTable& table, GatewayState& state);

}  // namespace zolt::standin::engine
