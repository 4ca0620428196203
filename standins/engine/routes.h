#pragma once
// The gateway's routes, kept free of the HTTP library so that adding a route
// is a function of a request and the gateway state. To add routes, write a
// Register...Routes function beside the existing ones and call it from
// RegisterRoutes.
//
// The routes served:
//   GET /api/health       open: {crate_name, features, git_sha, git_dirty, version, standin}.
//   GET /healthz          open: the instance proof, 200 {"ok":true, "daemon_pid", "uptime_ms",
//                         "started_at" (Unix s), "started_at_ms" (Unix ms)}; the start time is
//                         taken once at start, so it is the same in every answer. While the boot
//                         shell lasts 503 {"ok":false,"boot_shell":true}.
//   GET /api/local-token  no bearer needed: 200 {"token":"<the gateway token>"}, but only to a
//                         peer whose socket belongs to the gateway's own uid; any other peer, or
//                         one that cannot be found, gets 403 "forbidden". The route hands the
//                         bearer token to whoever asks, so a same-user check is the least guard
//                         it needs. Without a token (auth off) the answer is {"token":""}: there
//                         is nothing to hand out, and a blank token is what clients must refuse.
//   The session, timeline, session-import and plans routes over the one
//   conversation store (sessions.h).
//
// The page of the desktop calls the API from its own origin, kPageOrigin: a
// request carrying that Origin gets the CORS headers on every answer, and its
// preflight (OPTIONS with Access-Control-Request-Method) is answered 204
// without the bearer token, allowing the Authorization header. Any other
// origin gets no CORS header at all, so a browser keeps its pages out.
//   With the test switch only (and the bearer token when there is one):
//   GET|PUT /api/standin/behaviour  the live behaviour keys (behaviour.h).
//   PUT|DELETE /api/standin/routes  scripted replies (scripted.h).

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "standins/engine/behaviour.h"
#include "standins/engine/conversations.h"
#include "standins/engine/scripted.h"
#include "standins/engine/socket_owner.h"

namespace zolt::standin::engine {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kPageOrigin = "http://zolt.localhost";

// Everything a handler may read or change. Owned by the gateway; touched only
// on its one I/O thread.
struct GatewayState {
  std::string version{};
  std::string git_sha = "local-dev";
  bool git_dirty = false;
  std::vector<std::string> features{};  // Announced in the health answer.
  std::optional<std::string> token{};   // None: the gateway runs without a token.
  bool test_switch = false;
  std::filesystem::path agent_home{};
  Behaviour behaviour{};
  std::optional<Clock::time_point> boot_shell_until{};  // time_point::max(): until changed.
  std::optional<Clock::time_point> stall_at{};
  // The instance facts /healthz reports, taken once at start.
  std::int64_t pid = 0;
  Clock::time_point started{};     // For the uptime.
  std::int64_t started_at_ms = 0;  // Unix milliseconds.
  // What start_jump_ms has added to the reported start time so far.
  std::int64_t start_shift_ms = 0;
  bool healthz_answered = false;
  Script script{};  // Scripted replies; only with the test switch.
  ConversationStore conversations{};
  // Ends the process with the code after the delay, in place of any earlier
  // schedule; no delay cancels it. Set by the gateway.
  std::function<void(std::optional<std::chrono::milliseconds>, int)> schedule_exit{};

  bool InBootShell(Clock::time_point now) const { return boot_shell_until && now < *boot_shell_until; }
  bool Stalled(Clock::time_point now) const { return stall_at && now >= *stall_at; }
};

// A deadline `ms` after `from`; negative means never.
Clock::time_point DeadlineAfter(Clock::time_point from, std::int64_t ms);

struct Request {
  std::string method{};  // Upper case, as sent.
  std::string target{};  // Path and query as sent.
  std::string path{};
  std::string query{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::map<std::string, std::string> params{};  // From {name} segments of the route.
  Clock::time_point received{};                 // When the gateway took the request in.
  std::optional<ConnectionEnds> ends{};         // None when the connection's addresses are unknown.

  // The first header of that name, compared without regard to case.
  std::optional<std::string_view> Header(std::string_view name) const;
};

// A body sent in timed pieces, as a live stream is: each piece after its
// pause, with no declared length. After the last piece the connection
// closes, or with `hold` stays open (a comment line every `keepalive_ms` when
// above zero) until the client leaves.
struct StreamPiece {
  std::int64_t pause_ms = 0;
  std::string bytes{};
};
struct StreamedBody {
  std::vector<StreamPiece> pieces{};
  bool hold = false;
  std::int64_t keepalive_ms = 0;
};

struct Reply {
  int status = 200;
  std::string content_type = "application/json";  // Empty: no Content-Type header.
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::shared_ptr<const StreamedBody> stream{};  // Set: sent in place of `body`.

  static Reply Json(int status, std::string body);
  // The engine's error body: {"code", "message", "retryable"}.
  static Reply Error(int status, std::string_view code, std::string_view message, bool retryable);
};

using Handler = std::function<Reply(const Request&)>;

enum class Access {
  kToken,  // Needs "Authorization: Bearer <token>" when the gateway has a token.
  kOpen,   // Answers anyone (the health routes the supervisor probes).
};

struct Route {
  std::string method{};
  std::string pattern{};  // "/api/agent/sessions/{id}/commands": {name} takes one segment.
  Handler handler{};
  Access access = Access::kToken;
  bool in_boot_shell = false;  // Served while the boot shell holds the REST API back.
};

class RouteTable {
 public:
  void Add(Route route);

  struct Match {
    const Route* route = nullptr;  // Null when nothing matches method and path.
    bool path_known = false;       // Some route has this path under another method.
    std::map<std::string, std::string> params;
  };
  Match Find(std::string_view method, std::string_view path) const;

 private:
  std::vector<Route> routes_;
};

struct Outcome {
  bool stall = false;  // Leave the request unanswered.
  Reply reply{};
  std::optional<ScriptedReply> scripted{};  // Answer this in place of `reply`.
};

// Runs one request through the gateway's rules: a scripted reply, stall,
// the page's preflight, token for /api, boot shell, then the route; the
// page's CORS headers go on whatever the rules answer.
Outcome Dispatch(const RouteTable& table, GatewayState& state, Request request, Clock::time_point now);

// Every route of the gateway; the test-only ones only with the test switch.
void RegisterRoutes(RouteTable& table, GatewayState& state);

}  // namespace zolt::standin::engine
