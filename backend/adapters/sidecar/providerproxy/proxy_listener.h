#pragma once
// The listener every loopback forward proxy of the engine runs: one acceptor
// on a task of its own, each connection on a task of its own, requests read
// one after another off a kept-alive connection (the header within 10 s, the
// wait for the next request unbounded), and a close that shuts idle
// connections down at once but lets requests being answered finish within a
// grace. What a request means is the proxy's handler's business.
//
//   auto listener = TRY(ProxyListener::Listen("127.0.0.1", "egress-policy"));
//   url = fmt::format("http://zolt:{}@127.0.0.1:{}", secret, listener->Port());
//   listener->Serve(handler, on_ended);
//   ...
//   listener->Close(std::chrono::seconds(1));
//
// Thread-safety: every member from any thread. The handler runs on the
// connection's task, many at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/primitives/netproxy/http.h"
#include "backend/primitives/sys/unique_fd.h"

namespace zolt::sidecar::providerproxy {

// One request as it came off the connection.
struct ProxyRequest {
  std::string method;
  std::string target;  // As sent: an absolute URL, or host:port for CONNECT.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool keep_alive = false;

  // The first field named `name`, compared without regard to case; "" when none.
  std::string_view Field(std::string_view name) const;
  // The request to send upstream for target `url`: every field but the
  // hop-by-hop ones, Proxy-Connection and Content-Length, and the body.
  netproxy::Request Forward(netproxy::URL url) &&;
};

// The connection a request came on.
class ProxyConnection {
 public:
  virtual ~ProxyConnection() = default;
  virtual int Fd() const = 0;
  // The client's port (0 when unknown).
  virtual std::uint16_t ClientPort() const = 0;
  // Hands the socket over, with what the client sent past the request
  // (the start of a tunnel); the listener forgets the connection.
  virtual std::pair<sys::UniqueFd, std::string> Take() = 0;
};

// What the connection does after the handler answered.
enum class ProxyNext {
  kNext,   // Read the next request.
  kClose,  // Close the connection.
  kTaken,  // The handler took the socket over.
};

// Writes `reply` and says whether the connection carries on: when the
// request asked to keep it alive and the client is still there.
ProxyNext AnswerProxyRequest(ProxyConnection& connection, bool keep_alive, std::string_view reply);

class ProxyListener {
 public:
  using Handler = std::function<ProxyNext(ProxyConnection&, ProxyRequest&)>;
  // Runs once the acceptor has stopped, on the serve task, with the accept
  // error's text, or nothing when the acceptor was closed.
  using Ended = std::function<void(std::optional<std::string> failure)>;

  // Listens on `address`:0; nothing is accepted before Serve. Errors:
  // "listen tcp <address>:0: <cause>".
  static Result<std::shared_ptr<ProxyListener>> Listen(std::string_view address, std::string task);
  // Accepts on the task "<task>-serve", each connection served by `handler`
  // on a task "<task>-conn". Called once.
  void Serve(Handler handler, Ended ended);
  ~ProxyListener();
  ProxyListener(const ProxyListener&) = delete;
  ProxyListener& operator=(const ProxyListener&) = delete;

  std::uint16_t Port() const;
  // Stops accepting, waits until the acceptor's loop has released the port,
  // shuts the idle connections down and waits at most `grace` for the
  // requests being answered. Tunnels handed over run on.
  void Close(std::chrono::nanoseconds grace);
  // Stops accepting without waiting: for a listener whose loop already ended.
  void Abandon();

  struct State;  // proxy_listener.cpp

 private:
  explicit ProxyListener(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Whether a Proxy-Authorization value carries exactly `user` and `pass`
// (Basic), compared in constant time; empty credentials never match.
bool ProxyCredentialsMatch(std::string_view proxy_authorization, std::string_view user, std::string_view pass);

}  // namespace zolt::sidecar::providerproxy
