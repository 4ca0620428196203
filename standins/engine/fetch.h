#pragma once
// Test-only route through which a test makes the engine stand-in reach out:
//   POST /api/standin/fetch {"url", "method", "body"?, "tunnel"?}
//     -> 200 {"status": <HTTP status or 0>, "body": "<answer body>", "error": "<libcurl's text or empty>"}
// The request is made with libcurl's own reading of the proxy variables of the
// stand-in's environment (http_proxy, HTTPS_PROXY, ALL_PROXY, NO_PROXY), as an
// engine's HTTP client would, so a test sees its traffic pass the proxy the
// desktop gave it. With "tunnel": true a plain http URL also goes through the
// proxy as a CONNECT tunnel, as TLS traffic to a provider does. It blocks the gateway for at most 30 s.

#include "standins/engine/routes.h"

namespace zolt::standin::engine {

void RegisterFetchRoutes(RouteTable& table);

}  // namespace zolt::standin::engine
