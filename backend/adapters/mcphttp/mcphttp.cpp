#include "backend/adapters/mcphttp/mcphttp.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "backend/adapters/nativehost/exchange_beast.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::mcphttp {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

const Error ErrServerClosed("http: Server closed");

struct Server::State {
  Options options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::string address;
  std::map<std::string, Handler, std::less<>> routes;  // Fixed once Serve runs.
  nativehost::Service* native_host = nullptr;          // Fixed once Serve runs.
  safego::TaskGroup tasks;
  std::mutex mu;
  std::condition_variable drained;
  std::map<int, bool> open;  // Guarded by mu: socket -> busy with a request.
  bool closed = false;       // Guarded by mu.
};

namespace {

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

void SetTimeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

using Parser = http::request_parser<http::string_body>;

class BeastExchange final : public Exchange {
 public:
  BeastExchange(tcp::socket& socket, boost::beast::flat_buffer& buffer, Parser& parser, std::size_t limit)
      : socket_(socket), buffer_(buffer), parser_(parser), limit_(limit) {
    const auto& head = parser.get();
    request_.method = std::string(head.method_string());
    const std::string_view target(head.target().data(), head.target().size());
    request_.path = std::string(target.substr(0, target.find('?')));
    for (const auto& field : head) {
      request_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
  }
  const Request& request() const override { return request_; }
  std::optional<std::string> ReadBody() override {
    if (body_read_) return std::nullopt;
    body_read_ = true;
    boost::beast::error_code ec;
    if (const auto expect = request_.Header("Expect"); expect && IEquals(*expect, "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, parser_.get().version()};
      http::write(socket_, go_on, ec);
      if (ec) return std::nullopt;
    }
    http::read(socket_, buffer_, parser_, ec);
    if (ec) return std::nullopt;
    body_complete_ = true;
    // The parser takes one byte over the limit, so an overflow is known as
    // such and the connection still gets its answer.
    if (parser_.get().body().size() > limit_) return std::nullopt;
    return std::move(parser_.get().body());
  }
  // Whether the connection is positioned at the next request.
  bool Reusable() const { return body_complete_ || parser_.is_done(); }

 private:
  tcp::socket& socket_;
  boost::beast::flat_buffer& buffer_;
  Parser& parser_;
  const std::size_t limit_;
  Request request_;
  bool body_read_ = false;
  bool body_complete_ = false;
};

bool IsNativeHostPath(std::string_view path) {
  return path == "/native-host/v1/recursive" || path == "/native-host/v1/session-import";
}

Response NotFound() {
  return {.status = 404,
          .headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
          .body = "404 page not found\n"};
}

// Marks the connection busy or idle; false once the server is closing and the
// connection should end instead of starting another request.
bool SetBusy(Server::State& s, int fd, bool busy) {
  const std::lock_guard lock(s.mu);
  s.open[fd] = busy;
  if (!busy) s.drained.notify_all();
  return !(s.closed && !busy);
}

void ServeConnection(Server::State& s, tcp::socket socket) {
  const int fd = socket.native_handle();
  boost::beast::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  const std::string peer = ec ? std::string() : remote.address().to_string();
  boost::beast::flat_buffer buffer;
  for (;;) {
    SetTimeouts(fd, s.options.header_timeout);
    Parser parser;
    parser.body_limit(s.options.body_limit + 1);
    http::read_header(socket, buffer, parser, ec);
    if (ec) return;
    if (!SetBusy(s, fd, true)) return;
    const unsigned version = parser.get().version();
    BeastExchange exchange(socket, buffer, parser, s.options.body_limit);
    const std::string& path = exchange.request().path;
    bool again = false;
    if (s.native_host != nullptr && IsNativeHostPath(path)) {
      nativehost::SetExchangeDeadlines(fd, s.native_host->options().request_deadline);
      again = nativehost::ServeExchange(*s.native_host, socket, buffer, parser, peer);
    } else {
      const auto route = s.routes.find(path);
      Response answer = route == s.routes.end() ? NotFound() : route->second(exchange);
      const bool keep_alive = exchange.Reusable() && parser.get().keep_alive();
      http::response<http::string_body> response{static_cast<http::status>(answer.status), version};
      for (const auto& [name, value] : answer.headers) response.set(name, value);
      response.body() = std::move(answer.body);
      response.keep_alive(keep_alive);
      response.prepare_payload();
      http::write(socket, response, ec);
      again = !ec && keep_alive;
    }
    if (!SetBusy(s, fd, false) || !again) return;
  }
}

}  // namespace

std::optional<std::string> Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (IEquals(key, name)) return value;
  }
  return std::nullopt;
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() { Close(); }

Result<std::unique_ptr<Server>> Server::Listen(std::string_view address, const Options& options) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail(fmt::format("listen tcp {}: missing port in address", address));
  std::string host(address.substr(0, colon));
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  unsigned long port = 0;
  try {
    port = std::stoul(std::string(address.substr(colon + 1)));
  } catch (...) {
    ec = asio::error::invalid_argument;
  }
  if (ec || port > 65535) return Fail(fmt::format("listen tcp {}: invalid address", address));
  auto state = std::make_unique<State>();
  state->options = options;
  const tcp::endpoint endpoint(ip, static_cast<std::uint16_t>(port));
  state->acceptor.open(endpoint.protocol(), ec);
  if (!ec) state->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(fmt::format("listen tcp {}: {}", address, ec.message()));
  const auto local = state->acceptor.local_endpoint();
  state->address = local.address().is_v6() ? fmt::format("[{}]:{}", local.address().to_string(), local.port())
                                           : fmt::format("{}:{}", local.address().to_string(), local.port());
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

std::string Server::Address() const { return state_->address; }

void Server::Handle(std::string path, Handler handler) { state_->routes[std::move(path)] = std::move(handler); }

void Server::MountNativeHost(nativehost::Service& service) { state_->native_host = &service; }

Result<void> Server::Serve() {
  State* s = state_.get();
  for (;;) {
    tcp::socket socket(s->io);
    boost::system::error_code ec;
    s->acceptor.accept(socket, ec);
    {
      const std::lock_guard lock(s->mu);
      if (s->closed) return Fail(ErrServerClosed);
      if (ec) return Fail(fmt::format("accept tcp {}: {}", s->address, ec.message()));
      s->open.emplace(socket.native_handle(), false);
    }
    const int fd = socket.native_handle();
    auto shared = std::make_shared<tcp::socket>(std::move(socket));
    const bool started = s->tasks.Go("mcp http connection", [s, shared, fd] {
      ServeConnection(*s, std::move(*shared));
      const std::lock_guard lock(s->mu);
      s->open.erase(fd);
      s->drained.notify_all();
    });
    if (!started) return Fail(ErrServerClosed);
  }
}

void Server::Close() {
  if (!state_) return;
  {
    const std::lock_guard lock(state_->mu);
    state_->closed = true;
    ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
    for (const auto& [fd, busy] : state_->open) ::shutdown(fd, SHUT_RDWR);
  }
  state_->tasks.Close();
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
}

void Server::Shutdown(const ctx::Context& deadline) {
  {
    std::unique_lock lock(state_->mu);
    state_->closed = true;
    ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
    // Idle connections end now; busy ones finish their request first.
    for (const auto& [fd, busy] : state_->open) {
      if (!busy) ::shutdown(fd, SHUT_RDWR);
    }
    while (!state_->open.empty() && !deadline.Done()) {
      const bool idle_left = std::any_of(state_->open.begin(), state_->open.end(), [](const auto& c) { return !c.second; });
      if (idle_left) {
        for (const auto& [fd, busy] : state_->open) {
          if (!busy) ::shutdown(fd, SHUT_RDWR);
        }
      }
      state_->drained.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
  Close();
}

Result<int> PostStatus(std::string_view url, std::string_view body, std::chrono::milliseconds timeout,
                       const ctx::Context& caller) {
  if (!url.starts_with("http://")) return Fail(fmt::format("unsupported URL {}", url));
  std::string_view rest = url.substr(7);
  const std::size_t slash = rest.find('/');
  const std::string authority(rest.substr(0, slash));
  const std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string::npos) return Fail(fmt::format("missing port in {}", authority));
  std::string host = authority.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (caller.Done()) return Fail(*caller.Err());
  if (const auto deadline = caller.GetDeadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    timeout = std::max(std::chrono::milliseconds(1), std::min(timeout, left));
  }
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (ec) return Fail(fmt::format("dial tcp {}: {}", authority, ec.message()));
  socket.open(ip.is_v6() ? tcp::v6() : tcp::v4(), ec);
  if (!ec) {
    SetTimeouts(socket.native_handle(), timeout);
    socket.connect(tcp::endpoint(ip, static_cast<std::uint16_t>(std::stoul(authority.substr(colon + 1)))), ec);
  }
  if (ec) return Fail(fmt::format("dial tcp {}: {}", authority, ec.message()));
  http::request<http::string_body> request{http::verb::post, target, 11};
  request.set(http::field::host, authority);
  request.set(http::field::content_type, "application/json");
  request.set(http::field::accept, "application/json");
  request.body() = std::string(body);
  request.prepare_payload();
  http::write(socket, request, ec);
  if (ec) return Fail(fmt::format("write {}: {}", authority, ec.message()));
  boost::beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  http::read_header(socket, buffer, parser, ec);
  if (ec) return Fail(fmt::format("read {}: {}", authority, ec.message()));
  return static_cast<int>(parser.get().result_int());
}

void Server::BreakListenerForTest() { ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR); }

}  // namespace zolt::mcphttp
