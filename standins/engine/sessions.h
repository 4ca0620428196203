#pragma once
// Canned answers for the session, timeline, session-import and plans routes
// the desktop's integration services call, so that those services can be
// exercised against a real process without a test scripting every route.
// Each answer is a minimal valid record: its lists empty, the identifiers of
// the request echoed where the record names them, and the member
// "standin":"canned" so that a reader can tell it from a real engine's.
// Scripted replies (scripted.h) win over these, as over every route.
//
// GET /api/sessions carries the ETag kCannedSessionsETag; a request whose
// If-None-Match holds it gets 304 with that ETag and no body.

#include <string_view>

#include "standins/engine/routes.h"

namespace zolt::standin::engine {

inline constexpr std::string_view kCannedSessionsETag = "\"standin-sessions\"";

void RegisterSessionRoutes(RouteTable& table);

}  // namespace zolt::standin::engine
