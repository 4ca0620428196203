#include "testsupport/loopback_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "backend/contract/errors/panic.h"

// Threads: this server is test code and needs threads it can join on Stop, so
// it starts plain std::thread (one accepting, one per connection with blocking
// I/O) instead of the program's detached named tasks. Blocking I/O keeps a slow
// or hanging route from holding up other connections.

namespace zolt::testsupport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

bool HasHeader(const HttpHeaders& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const auto& h) { return EqualsIgnoringCase(h.first, name); });
}

Error AsioError(std::string_view what, const boost::system::error_code& ec) {
  return errors::Wrap(errors::Errno(ec.value()), what);
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoringCase(key, name)) return value;
  }
  return "";
}

std::string HttpRequest::Path() const { return target.substr(0, target.find('?')); }

struct LoopbackServer::State {
  explicit State(LoopbackServerOptions options) : options(options), acceptor(io) {}

  // Serves one connection until it closes, a route ends it or Stop.
  void Serve(tcp::socket socket);
  // Waits `pause` or until Stop; false on Stop.
  bool PauseUnlessStopping(std::chrono::milliseconds pause);
  Route Match(const HttpRequest& request) const;

  const LoopbackServerOptions options;
  // Sockets need a context, even though their blocking calls never run it.
  asio::io_context io;
  tcp::acceptor acceptor;
  uint16_t port = 0;         // Set by Start before any thread runs.
  bool started = false;      // Touched by Start and Stop only, on the test's thread.
  std::thread accept_thread;

  mutable std::mutex mu;
  mutable std::condition_variable changed;   // Signals a new request or Stop.
  bool stopping = false;                     // Guarded by mu.
  std::vector<Route> routes;                 // Guarded by mu.
  std::vector<HttpRequest> requests;         // Guarded by mu.
  std::set<int> live_sockets;                // Guarded by mu: shut down by Stop.
  std::vector<std::thread> connection_threads;  // Guarded by mu.
};

namespace {

class SocketBodyStream final : public BodyStream {
 public:
  // `pause` waits as BodyStream::Pause does.
  SocketBodyStream(tcp::socket& socket, std::function<bool(std::chrono::milliseconds)> pause)
      : socket_(socket), pause_(std::move(pause)) {}

  bool Begin(int status, const HttpHeaders& headers) override {
    ZOLT_CHECK(!began_);
    began_ = true;
    http::response<http::empty_body> head;
    head.version(11);
    head.result(static_cast<unsigned>(status));
    for (const auto& [name, value] : headers) head.insert(name, value);
    chunked_ = !HasHeader(headers, "Content-Length");
    if (chunked_) head.chunked(true);
    http::response_serializer<http::empty_body> serializer(head);
    boost::system::error_code ec;
    http::write_header(socket_, serializer, ec);
    failed_ = failed_ || ec.failed();
    return !failed_;
  }

  bool Write(std::string_view part) override {
    ZOLT_CHECK(began_);
    if (failed_ || part.empty()) return !failed_;
    boost::system::error_code ec;
    if (chunked_) {
      asio::write(socket_, http::make_chunk(asio::buffer(part.data(), part.size())), ec);
    } else {
      asio::write(socket_, asio::buffer(part.data(), part.size()), ec);
    }
    failed_ = ec.failed();
    return !failed_;
  }

  bool Pause(std::chrono::milliseconds pause) override {
    return pause_(pause) && !failed_;
  }

  void CloseAfterHandler() override { close_ = true; }

  // After the handler: ends a chunked body. False when the connection must close.
  bool Finish() {
    if (!began_) {
      std::fprintf(stderr, "loopback server: stream route sent no response\n");
      return false;
    }
    if (failed_ || close_ || !chunked_) return false;
    boost::system::error_code ec;
    asio::write(socket_, http::make_chunk_last(), ec);
    return !ec.failed();
  }

 private:
  tcp::socket& socket_;
  std::function<bool(std::chrono::milliseconds)> pause_;
  bool began_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool close_ = false;
};

HttpRequest Record(const http::request<http::string_body>& message) {
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = message.body();
  return request;
}

Reply ReplyOf(const Route& route, const HttpRequest& request) {
  if (!route.handler) return route.reply;
  try {
    return route.handler(request);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "loopback server: handler for %s threw: %s\n", request.target.c_str(),
                 e.what());
    return Reply{.status = 500, .body = fmt::format("handler threw: {}", e.what())};
  }
}

// Writes `reply`; false when the connection must close afterwards.
bool WriteReply(tcp::socket& socket, const Reply& reply, const HttpRequest& request,
                bool client_keeps_alive) {
  http::response<http::string_body> response;
  response.version(11);
  response.result(static_cast<unsigned>(reply.status));
  for (const auto& [name, value] : reply.headers) response.insert(name, value);
  response.body() = reply.body;
  if (!HasHeader(reply.headers, "Content-Length") &&
      !HasHeader(reply.headers, "Transfer-Encoding")) {
    response.content_length(reply.body.size());
  }
  const bool keep_alive = client_keeps_alive && response.keep_alive();
  response.keep_alive(keep_alive);
  boost::system::error_code ec;
  http::response_serializer<http::string_body> serializer(response);
  if (request.method == "HEAD") {
    http::write_header(socket, serializer, ec);
  } else {
    http::write(socket, serializer, ec);
  }
  return keep_alive && !ec.failed();
}

}  // namespace

bool LoopbackServer::State::PauseUnlessStopping(std::chrono::milliseconds pause) {
  std::unique_lock lock(mu);
  return !changed.wait_for(lock, pause, [this] { return stopping; });
}

Route LoopbackServer::State::Match(const HttpRequest& request) const {
  const std::string path = request.Path();
  std::lock_guard lock(mu);
  for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
    if (!it->method.empty() && it->method != request.method) continue;
    if (it->prefix ? path.starts_with(it->path) : path == it->path) return *it;
  }
  return Route{.reply = {.status = 404, .body = "no route for " + path}};
}

void LoopbackServer::State::Serve(tcp::socket socket) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(1 << 20);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    http::read_header(socket, buffer, parser, ec);
    if (ec) break;
    // Clients that ask first (curl does for large uploads) would otherwise wait
    // a second before sending the body.
    if (EqualsIgnoringCase(parser.get()[http::field::expect], "100-continue")) {
      asio::write(socket, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
      if (ec) break;
    }
    http::read(socket, buffer, parser, ec);
    if (ec) break;
    const HttpRequest request = Record(parser.get());
    const bool client_keeps_alive = parser.get().keep_alive();
    {
      std::lock_guard lock(mu);
      requests.push_back(request);
    }
    changed.notify_all();

    const Route route = Match(request);
    if (route.delay.count() > 0 && !PauseUnlessStopping(route.delay)) break;
    if (route.action == RouteAction::kHang) {
      std::unique_lock lock(mu);
      changed.wait(lock, [this] { return stopping; });
      break;
    }
    if (route.action == RouteAction::kClose) break;
    if (route.stream) {
      SocketBodyStream stream(socket, [this](auto pause) { return PauseUnlessStopping(pause); });
      try {
        route.stream(request, stream);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "loopback server: stream for %s threw: %s\n", request.target.c_str(),
                     e.what());
        break;
      }
      if (!stream.Finish() || !client_keeps_alive) break;
      continue;
    }
    if (!WriteReply(socket, ReplyOf(route, request), request, client_keeps_alive)) break;
  }
  {
    std::lock_guard lock(mu);
    live_sockets.erase(socket.native_handle());
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

LoopbackServer::LoopbackServer(LoopbackServerOptions options)
    : state_(std::make_unique<State>(options)) {}

LoopbackServer::~LoopbackServer() { Stop(); }

Result<void> LoopbackServer::Start() {
  ZOLT_CHECK(!state_->started);
  const char* address = state_->options.ipv6 ? "::1" : "127.0.0.1";
  const tcp::endpoint endpoint(asio::ip::make_address(address), 0);
  boost::system::error_code ec;
  tcp::acceptor& acceptor = state_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close(ec);
    return Fail(AsioError(fmt::format("listen on {}", address), ec));
  }
  state_->port = acceptor.local_endpoint().port();
  state_->started = true;
  state_->accept_thread = std::thread([state = state_.get()] {
    for (;;) {
      tcp::socket socket(state->io);
      boost::system::error_code accept_error;
      state->acceptor.accept(socket, accept_error);
      std::lock_guard lock(state->mu);
      if (state->stopping) return;
      if (accept_error) {
        // Out of descriptors or similar: the test sees its connections fail.
        std::fprintf(stderr, "loopback server: accept: %s\n", accept_error.message().c_str());
        return;
      }
      state->live_sockets.insert(socket.native_handle());
      state->connection_threads.emplace_back(
          [state, socket = std::move(socket)]() mutable { state->Serve(std::move(socket)); });
    }
  });
  return Ok();
}

void LoopbackServer::Stop() {
  State& state = *state_;
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(state.mu);
    if (state.stopping) return;
    state.stopping = true;
    // Wakes blocked reads and writes; each connection thread closes its own socket.
    for (const int fd : state.live_sockets) ::shutdown(fd, SHUT_RDWR);
  }
  state.changed.notify_all();
  if (!state.started) return;
  // Wakes the blocked accept (close alone would not).
  ::shutdown(state.acceptor.native_handle(), SHUT_RDWR);
  state.accept_thread.join();
  {
    std::lock_guard lock(state.mu);
    connections.swap(state.connection_threads);
  }
  for (std::thread& thread : connections) thread.join();
  boost::system::error_code ignored;
  state.acceptor.close(ignored);
}

void LoopbackServer::AddRoute(Route route) {
  std::lock_guard lock(state_->mu);
  state_->routes.push_back(std::move(route));
}

uint16_t LoopbackServer::port() const { return state_->port; }

std::string LoopbackServer::url(std::string_view path) const {
  const char* host = state_->options.ipv6 ? "[::1]" : "127.0.0.1";
  return fmt::format("http://{}:{}{}", host, state_->port, path);
}

std::vector<HttpRequest> LoopbackServer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

bool LoopbackServer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout,
                                  [&] { return state_->requests.size() >= count; });
}

}  // namespace zolt::testsupport
