#pragma once
// The guard in front of the program's own JSON-RPC endpoints on loopback: it
// refuses anything that could come from a web page (a Host that is not
// loopback, a foreign Origin, a cross-site fetch, CORS and private-network
// preflights) and, when asked, POST bodies that are not JSON. Beast servers
// use the adapter in loopbackhttp_beast.h; this header has no Beast in it.
//
// Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "backend/primitives/netproxy/http.h"

namespace zolt::loopbackhttp {

// What the guard reads of a request.
struct BoundaryRequest {
  std::string_view method{};
  std::string_view host{};
  std::optional<std::string_view> origin{};  // nullopt when the header is absent.
  std::string_view sec_fetch_site{};
  std::string_view access_control_request_private_network{};
  std::string_view content_type{};
};

// The answer to a refused request: the status and the plain-text body (the
// message and a line feed), sent with "Content-Type: text/plain; charset=utf-8"
// and "X-Content-Type-Options: nosniff".
struct Refusal {
  int status = 403;
  std::string body{};
};
inline constexpr std::string_view kRefusalContentType = "text/plain; charset=utf-8";

// The refusal for `request`, or nullopt when the handler may go on.
std::optional<Refusal> JSONRPCBoundaryRefusal(const BoundaryRequest& request, bool require_json);

// "::1", "127.0.0.1" or "localhost" (exact case), after the port and brackets are removed.
bool IsLoopbackHost(std::string_view host);
// A loopback URL ("null" is not): scheme, path and port removed.
bool IsLoopbackURL(std::string_view url);

// Reads and discards at most 65,537 bytes of `body`, then closes it. Null is
// ignored; errors are dropped.
using netproxy::DrainAndClose;

}  // namespace zolt::loopbackhttp
