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
//   GET /api/sessions[?limit]                 lists the conversations outside the trash.
//   GET /api/sessions/rows                    one surface's rows (surface, default "chat";
//                                             archived=true for the archived ones; limit): a
//                                             "pinned" section in the page's pinned order, then
//                                             a "recent" one, newest first.
//   POST /api/sessions/search                 {query, limit, include_session_ids}: conversations
//                                             whose name ("title") or an event ("message") holds
//                                             the query.
//   PATCH /api/sessions/{id}                  pinned, archived, icon and name; answers {id, name}.
//   DELETE /api/sessions/{id}                 moves it into the trash; /duplicate copies it;
//                                             /read clears unread (a turn sets it); /surface sets it.
//   PUT /api/sessions/pinned-order, PUT /api/workspaces/pinned-order
//                                             keep the page's orders and echo them.
//   GET /api/session-storage, GET|DELETE /api/session-trash, DELETE /api/session-trash/{trash_id},
//   POST /api/session-trash/{trash_id}/restore
//                                             count, list, erase and restore from the trash.
//   GET /api/agent/sessions/{id}/snapshot?tail, .../events?after&limit&untilSeq (forwards),
//   .../history?before&limit (backwards, newest first cut, nextCursor when more)
//                                             answer a stored conversation's events; any other id
//                                             reads as a conversation without events.
//   POST /api/agent/sessions/{id}/open        body null or an object, else 400.
//   GET|PUT|DELETE /api/plans[/{id}]?cwd      plans per working directory; a PUT needs a text
//                                             content, counts the revision from 1 and refuses an
//                                             expected_revision other than the current one with
//                                             409 "revision_conflict"; a plan never written reads
//                                             as {id}.
//   GET /api/session-import/candidates        the behaviour's import_candidates, filtered by
//                                             sources (comma-separated), paged by limit and cursor
//                                             (an offset); POST /api/session-import makes one
//                                             conversation per known candidate ("imported", then
//                                             "already_imported"), "candidate_not_found" otherwise;
//                                             POST .../reconcile answers each publication id.
// Routes of one conversation answer an id the store does not hold as if the
// change were made, so a test can call them without creating one first.
//
// GET /api/sessions carries the ETag SessionsETag(store revision); a request
// whose If-None-Match holds the current one gets 304 with it and no body.

#include <cstdint>
#include <string>

#include "standins/engine/behaviour.h"
#include "standins/engine/conversations.h"
#include "standins/engine/routes.h"

namespace zolt::standin::engine {

std::string SessionsETag(std::uint64_t revision);

// `behaviour` (its import_candidates) is read at each request, so a live
// change is seen by the next one.
void RegisterSessionRoutes(RouteTable& table, ConversationStore& store, const Behaviour& behaviour);

}  // namespace zolt::standin::engine
