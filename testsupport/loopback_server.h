#pragma once
// A scriptable HTTP/1.1 server on loopback for tests of clients: a route table
// says how to answer, and every request is recorded for assertions.
//
//   LoopbackServer server;
//   server.AddRoute({.method = "GET", .path = "/v1/info", .reply = {.body = "{}"}});
//   server.AddRoute({.path = "/files/", .prefix = true, .handler = [](const HttpRequest& r) {
//     return Reply{.status = 206, .headers = {{"Content-Range", "bytes 0-1/9"}}, .body = "ab"};
//   }});
//   server.AddRoute({.path = "/events", .stream = [](const HttpRequest&, BodyStream& out) {
//     out.Begin(200, {{"Content-Type", "text/event-stream"}});
//     out.Write("data: 1\n\n");
//     out.Pause(std::chrono::milliseconds(50));
//     out.Write("data: 2\n\n");
//   }});
//   ASSERT_TRUE(server.Start().has_value());
//   ... client calls server.url("/v1/info") ...
//   EXPECT_EQ(server.requests().at(0).target, "/v1/info");
//
// Responses are exactly what the route says: the server knows nothing of
// ranges, caching or compression. Connections are kept alive unless the client
// asks otherwise or a route closes them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/contract/errors/result.h"

namespace zolt::testsupport {

// Header fields in order; names keep the case they were sent with.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A request as the server received it.
struct HttpRequest {
  std::string method{};
  std::string target{};  // As sent: path and query.
  HttpHeaders headers{};
  std::string body{};

  // The first value of header `name` (any case), or "" when absent.
  std::string Header(std::string_view name) const;
  // The target without its query.
  std::string Path() const;
};

// A whole response. Content-Length is added from the body unless given.
struct Reply {
  int status = 200;
  HttpHeaders headers{};
  std::string body{};
};

// Writes a response body in parts, from a stream route's handler (which runs on
// the connection's own thread and may block there). Without a Content-Length
// among the headers the body goes out chunked and is ended when the handler
// returns; with one, the parts go out as raw bytes, so a handler can send fewer
// than it promised and stall or close (a cut download), and the connection
// closes after the handler.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Sends the status line and headers; call once, first. False once the client
  // is gone or the server stops, as for the calls below.
  virtual bool Begin(int status, const HttpHeaders& headers) = 0;
  // Sends one part at once.
  virtual bool Write(std::string_view part) = 0;
  // Waits `pause`; returns early, false, when the server stops.
  virtual bool Pause(std::chrono::milliseconds pause) = 0;
  // Ends the connection when the handler returns, without finishing the body
  // (no last chunk): the client sees a cut response.
  virtual void CloseAfterHandler() = 0;
};

// What a route does with a request it matches.
enum class RouteAction {
  kAnswer,  // Answer with the reply, handler or stream below.
  kHang,    // Read the request, never answer, keep the connection open until Stop.
  kClose,   // Read the request, then close the connection without a word.
};

// One entry of the route table. A route matches on the method (empty: any) and
// on the request's path without query: equal to `path`, or starting with it
// when `prefix` is set. The latest added route that matches wins, so a test can
// override a route midway. Without a match the answer is 404.
struct Route {
  std::string method{};
  std::string path{};
  bool prefix = false;
  RouteAction action = RouteAction::kAnswer;
  std::chrono::milliseconds delay{0};  // Before the action; cut short by Stop.
  Reply reply{};                       // Used when neither function below is set.
  // Computes the reply; runs on the connection's thread.
  std::function<Reply(const HttpRequest&)> handler{};
  // Writes the response itself, in parts; runs on the connection's thread.
  std::function<void(const HttpRequest&, BodyStream&)> stream{};
};

struct LoopbackServerOptions {
  bool ipv6 = false;  // Listen on ::1 instead of 127.0.0.1.
};

// Listens on a loopback address with a port the system picks. Thread-safety:
// every method may be called from any thread, also while requests are served.
// The destructor stops the server.
class LoopbackServer {
 public:
  explicit LoopbackServer(LoopbackServerOptions options = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Binds, listens and starts serving; call once. Fails when the address
  // cannot be bound (::1 on a host without IPv6).
  Result<void> Start();
  // Closes the listener and every connection (hanging and streaming ones too)
  // and waits for the server's threads. Later calls do nothing.
  void Stop();

  void AddRoute(Route route);

  // The listening port; 0 before Start.
  uint16_t port() const;
  // "http://127.0.0.1:<port>" (or "http://[::1]:<port>") followed by `path`.
  std::string url(std::string_view path = "") const;
  // Every complete request received so far, in arrival order.
  std::vector<HttpRequest> requests() const;
  // Waits until at least `count` requests have arrived; false when `timeout`
  // passes first.
  bool WaitForRequests(size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zolt::testsupport
