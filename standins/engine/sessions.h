#pragma once
// The session, timeline, session-import and plans routes the desktop's
// integration services and its page call, so that those can be exercised
// against a real process without a test scripting every route. Each answer
// is a minimal valid record: its lists empty unless the conversation store
// holds something for them, the identifiers of the request echoed where the
// record names them, and the member "standin":"canned" so that a reader can
// tell it from a real engine's (the command plane's answers, whose records
// are fixed, go without it).
// Scripted replies (scripted.h) win over these, as over every route.
//
// The conversations themselves live in the one store (conversations.h):
//   POST /api/agent/sessions                  creates one: 201 {session_id, creation_request_id,
//                                             request_id, surface, created, session_cursor,
//                                             capabilities, initial, schema_version, warnings};
//                                             a creation_request_id seen before answers 200 with
//                                             that conversation and created false.
//   POST /api/agent/sessions/{id}/commands    {command_id, request_id, frame:{type, ...}}: a frame
//                                             with a string text appends the user's event and the
//                                             canned reply, state "succeeded"; any other frame is
//                                             "accepted" and appends nothing. The same command_id
//                                             again answers the kept receipt with replayed true.
//                                             An unknown id is 404 session_not_found.
//   GET /api/sessions                         lists the store's conversations.
//   GET /api/sessions/{id}, .../snapshot, .../events?after=N, .../history
//                                             answer a stored conversation's events; any other id
//                                             reads as a conversation without events.
//
// GET /api/sessions carries the ETag SessionsETag(store revision); a request
// whose If-None-Match holds the current one gets 304 with it and no body.

#include <cstdint>
#include <string>

#include "standins/engine/conversations.h"
#include "standins/engine/routes.h"

namespace zolt::standin::engine {

std::string SessionsETag(std::uint64_t revision);

void RegisterSessionRoutes(RouteTable& table, ConversationStore& store);

}  // namespace zolt::standin::engine
