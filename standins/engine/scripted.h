#pragma once
// Scripted replies: with the test switch on, a test tells the gateway what to
// answer on a route, down to the bytes on the wire, to provoke what a real
// engine does only when it misbehaves.
//
//   PUT /api/standin/routes
//     {"routes": [{"method": "GET", "path": "/api/thing", "replies": [<reply>, ...]}, ...]}
//   answers 200 {"routes": <number of scripted routes>}, 400 "bad_routes" for a
//   body it refuses (then nothing changes). Each entry replaces the replies of
//   its method + path and starts them over; other scripted routes stay.
//   DELETE /api/standin/routes clears every scripted route.
//
// `path` is an exact path, or a prefix ending in "*" ("/api/things/*" matches
// "/api/things/" and everything under it); it is matched against the path
// without the query. An exact path wins over prefixes, a longer prefix over a
// shorter one. `method` is matched exactly: a HEAD request is scripted by a
// "HEAD" entry, never by a "GET" one. /api/standin/routes itself is never
// scripted: naming it is refused, and a prefix over it ("/api/*") leaves it
// alone, so a test can always clear its script. A scripted reply is given whatever the bearer token, boot shell
// or stall behaviour: it is the test's own answer. The request is recorded
// as every other one.
//
// The replies are given in order, one per request, and the last one repeats.
// A reply is an object of:
//   status             200 to 599 (default 200).
//   headers            {"Name": "value", ...} or [["Name", "value"], ...] (the
//                      list form repeats a name, e.g. two Set-Cookie). Sent as
//                      given; Content-Length and Transfer-Encoding are the
//                      framing keys' business and refused here.
//   body               text, or
//   body_bytes         that many filler bytes ("x").
//   undeclared_length  "close" (no Content-Length; the body ends when the
//                      connection closes) or "chunked" (Transfer-Encoding).
//   declared_length    the Content-Length to send whatever the body is; when it
//                      differs from the bytes sent the connection is closed
//                      after them, as a lying server's would be.
//   delay_ms           wait this long before answering (or dropping).
//   drop               true: close the connection without answering.
//   stall              true: send the status line and headers, then hold the
//                      connection, sending nothing more, until the client
//                      closes it.
// No body is sent in an answer to HEAD, or with status 204 or 304, whatever
// the keys say; a HEAD answer still declares the body's length (or
// declared_length), as the GET answer would.
//
// Thread-safety: none; the gateway touches it on its one I/O thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/contract/errors/result.h"

namespace zolt::standin::engine {

inline constexpr std::string_view kScriptedRoutesPath = "/api/standin/routes";

enum class Framing {
  kLength,   // Content-Length: declared_length, else the body's size.
  kClose,    // No length; the connection closes after the body.
  kChunked,  // Transfer-Encoding: chunked.
};

struct ScriptedReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::optional<std::uint64_t> body_bytes{};
  Framing framing = Framing::kLength;
  std::optional<std::uint64_t> declared_length{};
  std::int64_t delay_ms = 0;
  bool drop = false;
  bool stall = false;
};

class Script {
 public:
  // Applies a PUT body; all or nothing. Returns the number of scripted routes.
  Result<std::size_t> Put(std::string_view json);
  void Clear() { routes_.clear(); }

  // The next reply for a request, or none when no scripted route matches.
  std::optional<ScriptedReply> Take(std::string_view method, std::string_view path);

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<ScriptedReply> replies;
    std::size_t next = 0;
  };
  std::vector<Route> routes_;
};

// A scripted reply as the bytes to send: `head` (status line, headers and the
// blank line), then `body` (already chunk-encoded where chunked; empty when
// the answer has no body or stalls). `close_after`: close the connection once
// written.
struct WireReply {
  std::string head;
  std::string body;
  bool close_after = false;
};

// `head_request`: the request was HEAD. `keep_alive`: the client asked to
// keep the connection.
WireReply Render(const ScriptedReply& reply, bool head_request, bool keep_alive);

}  // namespace zolt::standin::engine
