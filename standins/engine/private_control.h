#pragma once
// The engine's private control routes, each open only to a request whose
// credential header equals the secret the desktop put into this process's
// environment (no secret there: every request is refused); the computer-use
// route is computer_use.h:
//   POST /api/internal/assistant/v1/control      x-zolt-assistant-credential = ZOLT_ASSISTANT_CONTROL_SECRET
//   PUT|POST /_desktop/code-restore/v1           x-zolt-code-restore-credential = ZOLT_CODE_RESTORE_HOST_POLICY_TOKEN
// A request with the right credential gets 200 {}, a host policy PUT on the
// code-restore route its acknowledgement (the policy echoed, an instance id
// ending ":<generation>:<epoch>", lease 15000 ms when enabled, 0 when not);
// any other request 401 "unauthorized". Tests give the answers they need (status, body, delay,
// drop, oversize) with scripted replies (scripted.h) on these paths; every
// request is recorded with its headers and body (recorder.h).

#include "standins/engine/routes.h"

namespace zolt::standin::engine {

void RegisterPrivateControlRoutes(RouteTable& table);

}  // namespace zolt::standin::engine
