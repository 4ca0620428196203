#pragma once
// The engine's global event stream and its test script.
//
//   GET /api/agent/events[?after=<stream>:<gen>:<seq>&limit=<n>]
//     text/event-stream. Without a script: one "stream_hello" for the stream
//     "standin" (generation 1, nothing retained, heartbeat 15 s), then the
//     connection stays open with a comment line every 15 s; the stand-in
//     publishes no events of its own.
//   With the test switch only:
//   PUT /api/standin/events
//     {"connections": [<connection>, ...]}: what the next connections are
//     served, one entry per connection in order, the last one repeating;
//     answers 200 {"connections": <n>}, 400 "bad_events" for a body it
//     refuses (then nothing changes). It also forgets the recorded
//     connections. A connection is an object of
//       status        (default 200) and content_type (default
//                     "text/event-stream"); a status other than 200 is
//                     answered with an error body and nothing more.
//       steps         a list, each an object with one key:
//         hello       the hello's fields over the defaults above (streamId,
//                     generation, newestSeq, heartbeatMs, capabilities, ...);
//         event       {streamId, generation, seq, eventId?, line_bytes?}:
//                     a "stream_event" block with an "id" line (eventId, else
//                     stream:generation:seq); line_bytes pads the envelope so
//                     that its whole "data:" line, line feed included, is
//                     exactly that long;
//         gap         the gap's fields as the "stream_gap" block's data;
//         comment     a comment line with that text;
//         raw         these bytes as they are;
//         pause_ms    wait that long before the next step.
//       end           "close" (default) or "hold": keep the connection open,
//                     silent, until the client leaves.
//   GET /api/standin/events
//     {"connections": [{"after", "limit", "authorization"}, ...]}: every
//     stream connection since the last PUT, oldest first, with its query
//     values ("" when absent) and whether it carried a bearer token.

#include "standins/engine/routes.h"

namespace zolt::standin::engine {

void RegisterEventStreamRoutes(RouteTable& table, bool test_switch);

}  // namespace zolt::standin::engine
