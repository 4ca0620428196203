#include "backend/adapters/nativehost/listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "backend/adapters/nativehost/exchange_beast.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::nativehost {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct Listener::State {
  Service* service = nullptr;
  bool bind_service = true;
  std::string address;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  safego::TaskGroup tasks;
  std::mutex mu;
  std::set<int> open;  // Guarded by mu: sockets of live connections.
  bool closed = false; // Guarded by mu.
};

namespace {

class ChunkedWriter final : public Service::StreamWriter {
 public:
  ChunkedWriter(tcp::socket& socket, unsigned version) : socket_(socket), version_(version) {}

  bool Begin(int status, std::string_view content_type) override {
    http::response<http::empty_body> head{static_cast<http::status>(status), version_};
    head.set(http::field::content_type, content_type);
    head.set(http::field::cache_control, "no-store");
    head.chunked(true);
    http::response_serializer<http::empty_body> serializer(head);
    boost::beast::error_code ec;
    http::write_header(socket_, serializer, ec);
    began_ = !ec;
    return began_;
  }

  bool Chunk(std::string_view data) override {
    boost::beast::error_code ec;
    asio::write(socket_, http::make_chunk(asio::buffer(data.data(), data.size())), ec);
    return !ec;
  }

  bool PeerGone() override {
    pollfd p{.fd = socket_.native_handle(), .events = POLLIN | POLLRDHUP, .revents = 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
    char byte = 0;
    return ::recv(p.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

  void End() {
    if (!began_) return;
    boost::beast::error_code ec;
    asio::write(socket_, http::make_chunk_last(), ec);
  }

 private:
  tcp::socket& socket_;
  unsigned version_;
  bool began_ = false;
};

std::string Header(const http::request_parser<http::string_body>::value_type& r, std::string_view name) {
  const auto it = r.find(boost::beast::string_view(name.data(), name.size()));
  return it == r.end() ? std::string() : std::string(it->value());
}

}  // namespace

void SetExchangeDeadlines(int fd, std::chrono::milliseconds deadline) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(deadline.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((deadline.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool ServeExchange(Service& service, tcp::socket& socket, boost::beast::flat_buffer& buffer,
                   http::request_parser<http::string_body>& parser, const std::string& peer) {
  boost::beast::error_code ec;
  const auto& head = parser.get();
  Service::HttpRequest request;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  request.host = Header(head, "Host");
  const auto origin = head.find(http::field::origin);
  request.has_origin = origin != head.end();
  if (request.has_origin) request.origin = std::string(origin->value());
  request.peer_host = peer;
  request.has_sequence = head.find("X-Zolt-Native-Sequence") != head.end();
  request.sequence = Header(head, "X-Zolt-Native-Sequence");
  request.signature = Header(head, "X-Zolt-Native-Signature");
  request.launch = Header(head, "X-Zolt-Native-Launch");
  request.listener = Header(head, "X-Zolt-Native-Listener");
  const unsigned version = head.version();

  const auto write = [&](const Service::HttpAnswer& answer, bool keep_alive) {
    http::response<http::string_body> response{static_cast<http::status>(answer.status), version};
    response.set(http::field::content_type, answer.content_type);
    if (!answer.signature.empty()) {
      response.set(http::field::cache_control, "no-store");
      response.set("X-Zolt-Native-Signature", answer.signature);
    }
    response.body() = answer.body;
    response.keep_alive(keep_alive);
    response.prepare_payload();
    boost::beast::error_code write_error;
    http::write(socket, response, write_error);
    return !write_error && keep_alive;
  };

  std::optional<Service::HttpAnswer> answer = service.Precheck(request);
  if (answer) {
    write(*answer, false);
    return false;
  }
  http::read(socket, buffer, parser, ec);
  if (ec || parser.get().body().size() > 65536) {
    write({.status = 413, .content_type = "text/plain; charset=utf-8", .body = "native_body_limit\n",
           .signature = ""},
          false);
    return false;
  }
  const bool keep_alive = parser.get().keep_alive();
  ChunkedWriter stream(socket, version);
  answer = service.Serve(request, parser.get().body(), stream);
  if (!answer) {
    stream.End();
    return false;
  }
  return write(*answer, keep_alive);
}

namespace {

void ServeConnection(Listener::State& state, tcp::socket socket) {
  Service& service = *state.service;
  SetExchangeDeadlines(socket.native_handle(), service.options().request_deadline);
  boost::beast::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  const std::string peer = ec ? std::string() : remote.address().to_string();
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // One byte over the limit is read so an oversized body is known as such
    // (and consumed, so the refusal is not lost to a reset).
    parser.body_limit(65537);
    http::read_header(socket, buffer, parser, ec);
    if (ec) return;
    if (!ServeExchange(service, socket, buffer, parser, peer)) return;
  }
}

}  // namespace

Listener::Listener(std::unique_ptr<State> state) : state_(std::move(state)) {}

Listener::~Listener() { Close(); }

Result<std::unique_ptr<Listener>> Listener::Start(Service& service, const StartOptions& options) {
  auto state = std::make_unique<State>();
  state->service = &service;
  state->bind_service = options.bind_service;
  state->address = options.address;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(options.address, ec);
  if (ec) return Fail(fmt::format("nativehost listener: bad address {}", options.address));
  const tcp::endpoint endpoint(address, 0);
  state->acceptor.open(endpoint.protocol(), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(fmt::format("nativehost listener: {}", ec.message()));
  state->port = state->acceptor.local_endpoint().port();
  std::unique_ptr<Listener> listener(new Listener(std::move(state)));
  if (options.bind_service) {
    if (auto bound = service.SetListener(listener->URL()); !bound) {
      listener->Close();
      return Fail(bound.error());
    }
  }
  State* s = listener->state_.get();
  s->tasks.Go("nativehost listener", [s] {
    for (;;) {
      tcp::socket socket(s->io);
      boost::system::error_code accept_error;
      s->acceptor.accept(socket, accept_error);
      if (accept_error) {
        std::lock_guard lock(s->mu);
        if (s->closed) return;
        continue;
      }
      const int fd = socket.native_handle();
      {
        std::lock_guard lock(s->mu);
        if (s->closed) return;
        s->open.insert(fd);
      }
      auto shared = std::make_shared<tcp::socket>(std::move(socket));
      const bool started = s->tasks.Go("nativehost connection", [s, shared, fd] {
        ServeConnection(*s, std::move(*shared));
        std::lock_guard lock(s->mu);
        s->open.erase(fd);
      });
      if (!started) return;
    }
  });
  return listener;
}

std::uint16_t Listener::port() const { return state_->port; }

std::string Listener::URL() const {
  if (state_->address.find(':') != std::string::npos) return fmt::format("http://[{}]:{}", state_->address, state_->port);
  return fmt::format("http://{}:{}", state_->address, state_->port);
}

void Listener::Close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
    for (const int fd : state_->open) ::shutdown(fd, SHUT_RDWR);
  }
  if (state_->bind_service) state_->service->CloseListener();
  state_->tasks.Close();
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
}

}  // namespace zolt::nativehost
