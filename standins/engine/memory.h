#pragma once
// The agent-memory routes the desktop's memory relay service calls, each
// answering the minimal valid record of its operation (lists empty, nullable
// members null) with the member "standin":"canned"; the list operations
// answer an empty list. Scripted replies (scripted.h) win over these.
//
//   POST /api/memory, GET /api/memory/{events,highlights[?pins=all],recall},
//   GET|PUT /api/memory/profile, POST /api/memory/scope,
//   GET /api/memory/recycle-bin, POST /api/memory/recycle-bin/{id}/restore,
//   DELETE /api/memory/recycle-bin/{id},
//   POST /api/memory-import/jobs, GET /api/memory-import/jobs/{id},
//   POST /api/memory-import/jobs/{id}/cancel,
//   GET /api/recall, GET /api/recall/governance,
//   GET /api/governance-cockpit/v1/snapshot
// Identifiers taken from the path are echoed percent-decoded. Every route is
// exact: other paths under /api/memory belong to their own routes
// (memory_embedder.h for /api/memory/embedder).
//
// Thread-safety: none; the gateway touches the routes on its one I/O thread.

#include "standins/engine/routes.h"

namespace zolt::standin::engine {

void RegisterMemoryRoutes(RouteTable& table);

}  // namespace zolt::standin::engine
