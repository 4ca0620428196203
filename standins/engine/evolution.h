#pragma once
// The evolution and auto-research routes the desktop's evolution relay
// service calls, each answering the minimal valid record of its operation
// (lists empty, nullable members null) with the member "standin":"canned";
// the runs of a conversation answer an empty list. Scripted replies
// (scripted.h) win over these.
//
//   GET /api/evolution, /api/evolution/{genes,capsules,events}   (the query, q, page and
//                                   limit, is only recorded: every page is empty),
//   DELETE /api/evolution/{genes,capsules}/{id}   {"deleted":true},
//   GET /api/evolution/{graph,asset-map,pack-advice,savings}, /api/evolution/by-session/{id},
//   /api/evolution/runs/{id}, POST /api/evolution/commands/{validate,execute},
//   GET /api/autoresearch/project[/capabilities|/{id}], POST /api/autoresearch/project,
//   GET /api/autoresearch/setup
// Identifiers taken from the path, and the operation of a command or a
// dispatch, are echoed (path ones percent-decoded).
//
// Thread-safety: none; the gateway touches the routes on its one I/O thread.

#include "standins/engine/routes.h"

namespace zolt::standin::engine {

void RegisterEvolutionRoutes(RouteTable& table);

}  // namespace zolt::standin::engine
