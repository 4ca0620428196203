#include "standins/engine/gateway.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "backend/contract/clock/clock.h"
#include "backend/primitives/sys/random.h"
#include "standins/engine/agent_files.h"
#include "standins/engine/bind_address.h"

namespace zolt::standin::engine {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Large enough for the biggest request the desktop sends (a 4 MiB turn frame
// with its envelope).
constexpr std::uint64_t kBodyLimit = 16 * 1024 * 1024;
constexpr auto kIdleTimeout = std::chrono::seconds(60);

void Say(std::string_view line) {
  fmt::print("zolt gateway: {}\n", line);
  std::fflush(stdout);
}

// A test-behaviour exit: no unwinding, no cleanup, as a crashing engine leaves.
[[noreturn]] void ExitNow(int code) {
  Say(fmt::format("exiting with code {} (test behaviour)", code));
  std::fflush(nullptr);
  ::_exit(code);
}

SocketAddress Address(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v4()) return SocketAddress::V4(address.to_v4().to_bytes(), endpoint.port());
  return SocketAddress{.ip = address.to_v6().to_bytes(), .port = endpoint.port()};
}

std::optional<ConnectionEnds> Ends(const tcp::socket& socket) {
  beast::error_code ec;
  const auto local = socket.local_endpoint(ec);
  if (ec) return std::nullopt;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return ConnectionEnds{.local = Address(local), .remote = Address(remote)};
}

class Server;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server& server)
      : stream_(std::move(socket)), server_(server), delay_(stream_.get_executor()) {}
  void Read();

 private:
  void OnRead(beast::error_code ec);
  void OnWrite(beast::error_code ec, bool keep_alive);
  void AnswerScripted(ScriptedReply reply, bool head_request, bool keep_alive);
  void SendScripted(const ScriptedReply& reply, bool head_request, bool keep_alive);
  // Writes a streamed reply: the head, then each piece after its pause.
  void SendStreamed(const Reply& reply);
  void StreamPiece(std::size_t index);
  void KeepAlive();
  // Reads and drops whatever the client sends until it closes the connection.
  void HoldUntilClientLeaves();
  // Ends the connection at once, whatever was left unsent.
  void Close();

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> response_;
  Server& server_;
  asio::steady_timer delay_;
  WireReply wire_;  // The scripted answer being written.
  std::shared_ptr<const StreamedBody> stream_body_;  // The streamed answer being written.
  std::string stream_head_;
  std::array<char, 4096> drain_{};
};

class Server {
 public:
  Server(asio::io_context& ioc, GatewayState& state, Recorder* recorder) : ioc_(ioc), state_(state), recorder_(recorder) {
    RegisterRoutes(routes_, state_);
  }

  // Listens on every host of the plan; the first host picks the port when the
  // plan's is 0. Returns the base URL of the first listener.
  Result<std::string> Listen(const BindPlan& plan) {
    std::uint16_t port = plan.port;
    std::string base;
    for (const std::string& host : plan.hosts) {
      beast::error_code ec;
      const auto address = asio::ip::make_address(host, ec);
      if (ec) return Fail(fmt::format("listen {}: {}", host, ec.message()));
      tcp::endpoint endpoint(address, port);
      tcp::acceptor acceptor(ioc_);
      const auto step = [&](std::string_view what) -> Result<void> {
        if (ec) return Fail(fmt::format("{} {}: {}", what, HttpBase(host, port), ec.message()));
        return Ok();
      };
      acceptor.open(endpoint.protocol(), ec);
      TRY(step("open"));
      acceptor.set_option(asio::socket_base::reuse_address(true), ec);
      TRY(step("set option"));
      if (address.is_v6()) {
        acceptor.set_option(asio::ip::v6_only(true), ec);
        TRY(step("set option"));
      }
      acceptor.bind(endpoint, ec);
      TRY(step("listen"));
      acceptor.listen(asio::socket_base::max_listen_connections, ec);
      TRY(step("listen"));
      if (port == 0) port = acceptor.local_endpoint().port();
      if (base.empty()) base = HttpBase(host, port);
      acceptors_.push_back(std::make_unique<tcp::acceptor>(std::move(acceptor)));
      Accept(*acceptors_.back());
    }
    return base;
  }

  void Close() {
    for (auto& acceptor : acceptors_) {
      beast::error_code ignored;
      acceptor->close(ignored);
    }
  }

  Outcome Handle(const http::request<http::string_body>& message, std::optional<ConnectionEnds> ends) {
    Request request;
    request.ends = ends;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    const auto question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = message.body();
    if (recorder_ != nullptr) {
      recorder_->RecordRequest(
          {.method = request.method, .target = request.target, .headers = request.headers, .body = request.body});
    }
    return Dispatch(routes_, state_, std::move(request), Clock::now());
  }

  // A stalled request keeps its connection open and unanswered for the life
  // of the process.
  void Hold(std::shared_ptr<Session> session) { held_.push_back(std::move(session)); }

 private:
  void Accept(tcp::acceptor& acceptor) {
    acceptor.async_accept([this, &acceptor](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) std::make_shared<Session>(std::move(socket), *this)->Read();
      Accept(acceptor);
    });
  }

  asio::io_context& ioc_;
  GatewayState& state_;
  Recorder* recorder_;
  RouteTable routes_;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  std::vector<std::shared_ptr<Session>> held_;
};

void Session::Read() {
  parser_.emplace();
  parser_->body_limit(kBodyLimit);
  stream_.expires_after(kIdleTimeout);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
}

void Session::OnRead(beast::error_code ec) {
  if (ec) {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    return;
  }
  const auto message = parser_->release();
  Outcome outcome = server_.Handle(message, Ends(stream_.socket()));
  if (outcome.scripted) {
    AnswerScripted(std::move(*outcome.scripted), message.method() == http::verb::head, message.keep_alive());
    return;
  }
  if (outcome.stall) {
    stream_.expires_never();
    server_.Hold(shared_from_this());
    return;
  }
  Reply& reply = outcome.reply;
  if (reply.stream) {
    SendStreamed(reply);
    return;
  }
  response_.emplace(static_cast<http::status>(reply.status), message.version());
  response_->set(http::field::server, "zolt-cli-standin");
  if (!reply.content_type.empty()) response_->set(http::field::content_type, reply.content_type);
  for (const auto& [name, value] : reply.headers) response_->set(name, value);
  response_->keep_alive(message.keep_alive());
  response_->body() = std::move(reply.body);
  response_->prepare_payload();
  const bool keep_alive = response_->keep_alive();
  http::async_write(stream_, *response_, [self = shared_from_this(), keep_alive](beast::error_code ec, std::size_t) {
    self->OnWrite(ec, keep_alive);
  });
}

void Session::OnWrite(beast::error_code ec, bool keep_alive) {
  if (ec || !keep_alive) {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    return;
  }
  Read();
}

void Session::AnswerScripted(ScriptedReply reply, bool head_request, bool keep_alive) {
  // A delay or a stall may outlast the idle limit; the client decides how
  // long it waits.
  stream_.expires_never();
  if (reply.delay_ms <= 0) {
    SendScripted(reply, head_request, keep_alive);
    return;
  }
  delay_.expires_after(std::chrono::milliseconds(reply.delay_ms));
  delay_.async_wait([self = shared_from_this(), reply = std::move(reply), head_request,
                     keep_alive](beast::error_code ec) {
    if (!ec) self->SendScripted(reply, head_request, keep_alive);
  });
}

void Session::SendScripted(const ScriptedReply& reply, bool head_request, bool keep_alive) {
  if (reply.drop) {
    Close();
    return;
  }
  wire_ = Render(reply, head_request, keep_alive);
  if (reply.stall) {
    asio::async_write(stream_, asio::buffer(wire_.head),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) {
                          self->Close();
                          return;
                        }
                        self->HoldUntilClientLeaves();
                      });
    return;
  }
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(wire_.head), asio::buffer(wire_.body)};
  asio::async_write(stream_, buffers,
                    [self = shared_from_this(), close = wire_.close_after](beast::error_code ec, std::size_t) {
                      // Ends the connection as a plain answer does: the client
                      // reads every byte, then the end of the stream.
                      self->OnWrite(ec, !close);
                    });
}

void Session::SendStreamed(const Reply& reply) {
  stream_.expires_never();
  stream_body_ = reply.stream;
  stream_head_ = fmt::format("HTTP/1.1 {} {}\r\nServer: zolt-cli-standin\r\n", reply.status,
                             std::string_view(http::obsolete_reason(static_cast<http::status>(reply.status))));
  if (!reply.content_type.empty()) stream_head_ += fmt::format("Content-Type: {}\r\n", reply.content_type);
  for (const auto& [name, value] : reply.headers) stream_head_ += fmt::format("{}: {}\r\n", name, value);
  stream_head_ += "Connection: close\r\n\r\n";
  asio::async_write(stream_, asio::buffer(stream_head_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) {
      self->Close();
      return;
    }
    self->StreamPiece(0);
  });
}

void Session::StreamPiece(std::size_t index) {
  if (index == stream_body_->pieces.size()) {
    if (!stream_body_->hold) {
      Close();
      return;
    }
    HoldUntilClientLeaves();
    KeepAlive();
    return;
  }
  const auto write = [self = shared_from_this(), index] {
    asio::async_write(self->stream_, asio::buffer(self->stream_body_->pieces[index].bytes),
                      [self, index](beast::error_code ec, std::size_t) {
                        if (ec) {
                          self->Close();
                          return;
                        }
                        self->StreamPiece(index + 1);
                      });
  };
  const std::int64_t pause = stream_body_->pieces[index].pause_ms;
  if (pause <= 0) {
    write();
    return;
  }
  delay_.expires_after(std::chrono::milliseconds(pause));
  delay_.async_wait([write](beast::error_code ec) {
    if (!ec) write();
  });
}

void Session::KeepAlive() {
  if (stream_body_->keepalive_ms <= 0) return;
  delay_.expires_after(std::chrono::milliseconds(stream_body_->keepalive_ms));
  delay_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || !self->stream_.socket().is_open()) return;
    static const std::string kComment = ": keepalive\n";
    asio::async_write(self->stream_, asio::buffer(kComment), [self](beast::error_code ec, std::size_t) {
      if (!ec) self->KeepAlive();
    });
  });
}

void Session::HoldUntilClientLeaves() {
  stream_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) {
      self->Close();
      return;
    }
    self->HoldUntilClientLeaves();
  });
}

void Session::Close() {
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
}

std::int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int RunGateway(GatewayOptions options) {
  const Behaviour& behaviour = options.behaviour;
  const pid_t pid = ::getpid();
  Say(fmt::format("engine stand-in {} starting (pid {}); it runs no model", options.version, pid));
  if (!behaviour.boot_failure_code.empty()) Say(fmt::format("boot failure code={}", behaviour.boot_failure_code));
  if (behaviour.schema_refusal) Say("refusing to start: settings schema version 3 is newer than supported 2");

  asio::io_context ioc(1);
  GatewayState state{.version = options.version,
                     .test_switch = options.test_switch,
                     .agent_home = options.agent_home,
                     .behaviour = behaviour,
                     .pid = pid,
                     .started = options.process_start,
                     .started_at_ms = options.process_start_unix_ms};
  asio::steady_timer exit_timer(ioc);
  state.schedule_exit = [&exit_timer](std::optional<std::chrono::milliseconds> delay, int code) {
    exit_timer.cancel();
    if (!delay) return;
    exit_timer.expires_after(*delay);
    exit_timer.async_wait([code](beast::error_code ec) {
      if (!ec) ExitNow(code);
    });
  };
  if (behaviour.exit_after_ms && *behaviour.exit_after_ms >= 0) {
    const auto due = options.process_start + std::chrono::milliseconds(*behaviour.exit_after_ms);
    const auto now = Clock::now();
    if (due <= now) ExitNow(behaviour.exit_code);
    state.schedule_exit(std::chrono::duration_cast<std::chrono::milliseconds>(due - now), behaviour.exit_code);
  }
  if (behaviour.self_heal) {
    if (auto appended = AppendSelfHeal(options.agent_home, *behaviour.self_heal, clock::UnixMillis(clock::System().Now())); !appended) {
      Say(fmt::format("self-heal record not written: {}", appended.error().Text()));
    }
  }

  const std::filesystem::path agent_home = options.agent_home;
  auto plan = ResolveBind(behaviour.ignore_bind ? std::string_view() : std::string_view(options.bind_text),
                          options.default_port);
  if (!plan) {
    Say(fmt::format("ZOLT_GATEWAY_BIND: {}", plan.error().Text()));
    return 2;
  }
  if (behaviour.ipv6_only) plan->hosts = {"::1"};
  if (!behaviour.auth_off) {
    if (behaviour.token) {
      state.token = *behaviour.token;
    } else {
      auto token = sys::RandomHex(32);
      if (!token) {
        Say(token.error().Text());
        return 1;
      }
      state.token = std::move(*token);
    }
  }

  Server server(ioc, state, options.recorder);
  asio::signal_set signals(ioc, SIGINT);
  if (!behaviour.ignore_sigterm) signals.add(SIGTERM);
  signals.async_wait([&](beast::error_code ec, int signal) {
    if (ec) return;
    Say(fmt::format("stopping on signal {}", signal));
    server.Close();
    ioc.stop();
  });
  const std::string pid_content = behaviour.pidfile_raw.value_or(fmt::format("{}\n", pid));
  bool pidfile_written = false;
  std::string endpoint_content;
  int exit_code = 0;
  // Binds first and writes the files only then, so that an engine that cannot
  // take its port leaves the files of the one that holds it alone. Runs on the
  // I/O thread, so no request is served before the files are in place.
  const auto start = [&]() -> Result<void> {
    std::string base;
    if (!behaviour.never_listen) base = TRY(server.Listen(*plan));
    TRY(MakePrivateDirs(agent_home));
    if (!behaviour.omit_pidfile) {
      TRY(WriteFileAtomic(agent_home / kPidFile, pid_content, 0644));
      pidfile_written = true;
    }
    if (state.token && !behaviour.omit_token_file) TRY(WriteFileAtomic(agent_home / kTokenFile, *state.token, 0600));
    if (behaviour.never_listen) {
      Say("not listening (test behaviour)");
      return Ok();
    }
    const auto now = Clock::now();
    if (behaviour.boot_shell_ms) state.boot_shell_until = DeadlineAfter(now, *behaviour.boot_shell_ms);
    if (behaviour.stall_after_ms) state.stall_at = DeadlineAfter(now, *behaviour.stall_after_ms);
    if (!behaviour.omit_endpoint_file) {
      endpoint_content = behaviour.endpoint_raw.value_or(EndpointRecord(
          {.http_base = base,
           .pid = pid,
           .started_at = UnixSeconds(),
           .version = options.version,
           .token_file = state.token ? (agent_home / kTokenFile).string() : std::string()},
          behaviour.endpoint_fields));
      TRY(WriteFileAtomic(agent_home / kEndpointFile, endpoint_content, 0644));
    }
    Say(fmt::format("listening on {}", base));
    return Ok();
  };
  const auto start_or_stop = [&] {
    if (auto started = start(); !started) {
      Say(started.error().Text());
      exit_code = 1;
      server.Close();
      ioc.stop();
    }
  };

  asio::steady_timer listen_timer(ioc);
  if (behaviour.listen_delay_ms > 0) {
    Say(fmt::format("listening in {} ms (test behaviour)", behaviour.listen_delay_ms));
    listen_timer.expires_after(std::chrono::milliseconds(behaviour.listen_delay_ms));
    listen_timer.async_wait([&](beast::error_code ec) {
      if (!ec) start_or_stop();
    });
  } else {
    start_or_stop();
  }

  if (exit_code == 0) ioc.run();
  if (pidfile_written) RemoveIfStill(agent_home / kPidFile, pid_content);
  if (!endpoint_content.empty()) RemoveIfStill(agent_home / kEndpointFile, endpoint_content);
  if (exit_code == 0) Say("stopped");
  return exit_code;
}

}  // namespace zolt::standin::engine
