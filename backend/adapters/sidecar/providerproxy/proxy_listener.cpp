#include "backend/adapters/sidecar/providerproxy/proxy_listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "backend/adapters/sidecar/providerproxy/proxy_serve.h"
#include "backend/adapters/sidecar/providerproxy/router.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::sidecar::providerproxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kHeaderReadLimit = std::chrono::seconds(10);

void SetReadTimeout(int fd, std::chrono::seconds limit) {
  const timeval tv{.tv_sec = limit.count(), .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

struct ProxyListener::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::string task;
  Handler handler;
  std::uint16_t port = 0;

  std::mutex mu;
  std::condition_variable changed;
  bool closing = false;  // Guarded by mu.
  bool ended = true;     // Guarded by mu: no acceptor loop runs (before Serve, or it returned).
  int busy = 0;          // Guarded by mu: requests being answered.
  std::set<int> idle{};  // Guarded by mu: connections waiting for a request.

  // Marks the connection idle or busy; false once the listener is closing.
  bool SetIdle(int fd, bool idle_now) {
    const std::lock_guard lock(mu);
    if (idle_now) {
      idle.insert(fd);
    } else {
      idle.erase(fd);
      ++busy;
    }
    return !closing;
  }
  void DoneRequest() {
    const std::lock_guard lock(mu);
    --busy;
    changed.notify_all();
  }
  void Forget(int fd) {
    const std::lock_guard lock(mu);
    idle.erase(fd);
  }

  void Serve(int raw_fd);
};

namespace {

class Connection final : public ProxyConnection {
 public:
  Connection(tcp::socket& socket, beast::flat_buffer& buffer, std::uint16_t client_port)
      : socket_(socket), buffer_(buffer), fd_(socket.native_handle()), client_port_(client_port) {}
  int Fd() const override { return fd_; }
  std::uint16_t ClientPort() const override { return client_port_; }
  std::pair<sys::UniqueFd, std::string> Take() override {
    std::string early(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    boost::system::error_code ignored;
    return {sys::UniqueFd(socket_.release(ignored)), std::move(early)};
  }

 private:
  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  const int fd_;
  const std::uint16_t client_port_;
};

}  // namespace

void ProxyListener::State::Serve(int raw_fd) {
  asio::io_context conn_io;
  tcp::socket socket(conn_io, tcp::v4(), raw_fd);
  const int fd = raw_fd;
  // Headers and each streamed chunk go out as separate writes; without this
  // the second would wait for the client's delayed acknowledgement.
  boost::system::error_code error;
  socket.set_option(tcp::no_delay(true), error);
  const auto remote = socket.remote_endpoint(error);
  beast::flat_buffer buffer;
  Connection connection(socket, buffer, error ? 0 : remote.port());

  for (;;) {
    if (!SetIdle(fd, true)) break;
    // Wait for the next request without a limit, then give its header 10 s.
    if (buffer.size() == 0) {
      pollfd wait{.fd = fd, .events = POLLIN, .revents = 0};
      int n = 0;
      do n = ::poll(&wait, 1, -1);
      while (n < 0 && errno == EINTR);
    }
    if (!SetIdle(fd, false)) {
      DoneRequest();
      break;
    }
    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.header_limit(1 << 20);
    SetReadTimeout(fd, kHeaderReadLimit);
    boost::system::error_code ec;
    http::read_header(socket, buffer, parser, ec);
    SetReadTimeout(fd, std::chrono::seconds(0));
    if (!ec && !parser.is_done()) http::read(socket, buffer, parser, ec);
    if (ec) {
      DoneRequest();
      break;
    }
    http::request<http::string_body> message = parser.release();
    ProxyRequest request{.method = std::string(message.method_string()),
                         .target = std::string(message.target()),
                         .fields = {},
                         .body = std::move(message.body()),
                         .keep_alive = message.keep_alive()};
    for (const auto& field : message) {
      request.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    const ProxyNext next = handler(connection, request);
    DoneRequest();
    if (next == ProxyNext::kTaken) {
      Forget(fd);
      return;
    }
    if (next == ProxyNext::kClose) break;
  }
  Forget(fd);
  socket.shutdown(tcp::socket::shutdown_both, error);
  socket.close(error);
}

std::string_view ProxyRequest::Field(std::string_view name) const {
  for (const auto& [field, value] : fields) {
    if (ascii::EqualFold(field, name)) return value;
  }
  return {};
}

netproxy::Request ProxyRequest::Forward(netproxy::URL url) && {
  netproxy::Request out;
  out.method = method;
  out.url = std::move(url);
  for (auto& [name, value] : fields) out.header.Add(std::move(name), std::move(value));
  out.header.Del("Proxy-Connection");
  stripHopByHopHeaders(out.header);
  out.header.Del("Content-Length");
  out.body = std::move(body);
  return out;
}

ProxyNext AnswerProxyRequest(ProxyConnection& connection, bool keep_alive, std::string_view reply) {
  if (!WriteAllFd(connection.Fd(), reply)) return ProxyNext::kClose;
  return keep_alive ? ProxyNext::kNext : ProxyNext::kClose;
}

Result<std::shared_ptr<ProxyListener>> ProxyListener::Listen(std::string_view address, std::string task) {
  auto state = std::make_shared<State>();
  state->task = std::move(task);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address_v4(std::string(address), ec);
  if (!ec) state->acceptor.open(tcp::v4(), ec);
  if (!ec) state->acceptor.bind(tcp::endpoint(ip, 0), ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(errors::New(fmt::format("listen tcp {}:0: {}", address, ec.message())));
  state->port = state->acceptor.local_endpoint().port();
  return std::shared_ptr<ProxyListener>(new ProxyListener(std::move(state)));
}

void ProxyListener::Serve(Handler handler, Ended ended) {
  auto state = state_;
  state->handler = std::move(handler);
  {
    const std::lock_guard lock(state->mu);
    state->ended = false;
  }
  // Accepts until the acceptor is closed or fails. The connection tasks hold
  // the state, so a closed listener's last requests still find it.
  auto failure = std::make_shared<std::optional<std::string>>();
  auto accept = std::make_shared<std::function<void()>>();
  *accept = [state, accept, failure]() {
    state->acceptor.async_accept([state, accept, failure](boost::system::error_code error, tcp::socket socket) {
      if (error) {
        if (error != asio::error::operation_aborted) *failure = error.message();
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
        return;
      }
      const int fd = socket.release();
      safego::Go(state->task + "-conn", [state, fd] { state->Serve(fd); });
      (*accept)();
    });
  };
  (*accept)();
  safego::Go(state->task + "-serve", [state, accept, failure, ended = std::move(ended)] {
    state->io.run();
    *accept = nullptr;  // Breaks the cycle through the handler.
    {
      const std::lock_guard lock(state->mu);
      state->ended = true;
    }
    state->changed.notify_all();
    if (ended) ended(*failure);
  });
}

ProxyListener::ProxyListener(std::shared_ptr<State> state) : state_(std::move(state)) {}

ProxyListener::~ProxyListener() { Abandon(); }

std::uint16_t ProxyListener::Port() const { return state_->port; }

void ProxyListener::Abandon() {
  // Weak: a handler left queued on a loop that already ended must not keep
  // the state, and with it the loop, alive.
  asio::post(state_->io, [weak = std::weak_ptr<State>(state_)] {
    if (auto state = weak.lock()) {
      boost::system::error_code ignored;
      state->acceptor.close(ignored);
    }
  });
}

void ProxyListener::Close(std::chrono::nanoseconds grace) {
  Abandon();
  std::unique_lock lock(state_->mu);
  // The port is released once the acceptor's loop has closed it.
  state_->changed.wait(lock, [&] { return state_->ended; });
  state_->closing = true;
  for (const int fd : state_->idle) ::shutdown(fd, SHUT_RDWR);
  state_->changed.wait_for(lock, grace, [&] { return state_->busy == 0; });
}

bool ProxyCredentialsMatch(std::string_view proxy_authorization, std::string_view user, std::string_view pass) {
  if (user.empty() || pass.empty()) return false;
  const auto given = proxyBasicAuth(proxy_authorization);
  if (!given) return false;
  const bool user_ok = constantTimeEqual(given->first, user);
  const bool pass_ok = constantTimeEqual(given->second, pass);
  return user_ok && pass_ok;
}

}  // namespace zolt::sidecar::providerproxy
