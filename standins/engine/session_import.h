#pragma once
// Test-only route through which a test makes the engine stand-in post a
// session import request to the desktop's native host as the engine would:
//   POST /api/standin/native-call {"route": "session-import", "op", "payload"?}
//     -> 200 {"status": <HTTP status, -1 unreachable>, "body": "<answer body>", "verified": bool}
//        409 {"code": "no_native_host", ...} when the stand-in was started without a bootstrap
// The request travels framed as {version 1, protocol "session-import/v1", op,
// payload}, signed with the keys the supervisor delivered at spawn.

#include "standins/engine/routes.h"

namespace zolt::standin::engine {

void RegisterNativeCallRoutes(RouteTable& table);

}  // namespace zolt::standin::engine
