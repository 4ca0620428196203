#pragma once
// A small HTTP/1.1 server on one TCP listener for the program's loopback
// endpoints: whole-path routes (the query is ignored), each request handed
// to its handler on the connection's own task, a read deadline for every
// request header, and the native host's routes served through its service.
// Any other path answers the plain 404 "404 page not found".
//
//   auto server = mcphttp::Server::Listen("127.0.0.1:0", {});
//   (*server)->Handle("/mcp/<token>", [](mcphttp::Exchange& x) { ... return response; });
//   (*server)->Serve();   // blocks until Close, Shutdown or a listener failure
//
// The listener re-binds a port it held before (SO_REUSEADDR), so a server
// that fell can come back on the same address.
//
// Thread-safety: Handle and MountNativeHost before Serve; Serve on one task;
// Close, Shutdown and Address from any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::nativehost {
class Service;
}

namespace zolt::mcphttp {

// "http: Server closed": what Serve returns after Close or Shutdown.
extern const Error ErrServerClosed;

struct Request {
  std::string method{};
  std::string path{};  // The target without its query.
  std::vector<std::pair<std::string, std::string>> headers{};
  // The first value of the header (name compared without case); nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
};

// One request on a connection.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual const Request& request() const = 0;
  // The whole body; nullopt when it cannot be read or exceeds the server's
  // body limit. At most once.
  virtual std::optional<std::string> ReadBody() = 0;
};

using Handler = std::function<Response(Exchange&)>;

class Server {
 public:
  struct Options {
    std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
    std::size_t body_limit = 1 << 20;  // At least 65,536 when the native host is mounted.
  };

  // Binds `address` ("host:port"; port 0 picks a free one).
  static Result<std::unique_ptr<Server>> Listen(std::string_view address, const Options& options);
  ~Server();  // Closes.
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "host:port" as the listener reports it.
  std::string Address() const;

  void Handle(std::string path, Handler handler);
  // Serves "/native-host/v1/recursive" and "/native-host/v1/session-import"
  // through `service`, which outlives the server.
  void MountNativeHost(nativehost::Service& service);

  // Accepts until closed (ErrServerClosed) or the listener fails (its error).
  Result<void> Serve();
  // Stops at once: the listener and every connection are closed.
  void Close();
  // Stops accepting, lets requests in flight finish until `deadline` ends,
  // then closes what is left.
  void Shutdown(const ctx::Context& deadline);

  // Closes the listening socket under a running Serve, as a failure of the
  // listener would.
  void BreakListenerForTest();

  struct State;

 private:
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// POSTs `body` as "application/json" (also accepted) to a plain "http://"
// URL and answers the response status; the body is not read. Transport
// failures, and the whole exchange outlasting `timeout` or `caller`, are errors.
Result<int> PostStatus(std::string_view url, std::string_view body, std::chrono::milliseconds timeout,
                       const ctx::Context& caller);

}  // namespace zolt::mcphttp
