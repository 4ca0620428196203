#pragma once
// The program's HTTP transport: a small facade over libcurl that sends one
// request (no redirects; the Client follows those) with a proxy chosen per
// request by its proxy function and connections opened by its own dial
// function, so racing dials, pinned dials and host guards apply to every
// connection. The environment never chooses a proxy behind its back: no proxy
// function means direct.
//
// Connections are pooled per transport (at most 100 idle, each kept 90 s);
// HTTP/2 is used when a TLS server offers it. Thread-safety: RoundTrip and
// CloseIdleConnections from any thread, many at once; the options are set
// before the first request.

#include <chrono>
#include <memory>
#include <string>

#include "backend/primitives/netproxy/dial.h"
#include "backend/primitives/netproxy/http.h"

namespace zolt::netproxy {

// Bytes a transfer receives at a time; each is handed to the body's reader
// whole.
inline constexpr long kReceiveBufferBytes = 256 * 1024;

class ConnectionPool;

struct TransportOptions {
  ProxyFunc proxy{};  // Empty: every request goes direct.
  DialFunc dial{};    // Empty: DefaultDialer().
  int max_idle_conns = 100;
  std::chrono::nanoseconds idle_conn_timeout{std::chrono::seconds(90)};
  std::chrono::nanoseconds tls_handshake_timeout{std::chrono::seconds(10)};
  std::chrono::nanoseconds expect_continue_timeout{std::chrono::seconds(1)};
  // How long RoundTrip waits for the response headers once the connection is
  // made and the request sent ("timeout awaiting response headers"); zero:
  // no limit of its own.
  std::chrono::nanoseconds response_header_timeout{0};
  // A PEM file of the only certificate authorities to trust, in place of the
  // system's; for tests against a loopback server with an authority of its
  // own. Set only by code, never from the environment.
  std::string ca_file_for_test{};
};

// The settings every transport starts from. One value for the whole process,
// never replaced.
const TransportOptions& DefaultTransportOptions();

class Transport final : public RoundTripper {
 public:
  explicit Transport(TransportOptions options = DefaultTransportOptions());
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends `request`: http and https URLs only. The response's body streams;
  // errors are the dial's own error when the connection could not be made,
  // the context's error when it ended, else the transfer's failure ("unexpected
  // EOF" for a cut body, "curl: <text>" otherwise). Blocks until the headers
  // have arrived.
  Result<Response> RoundTrip(Request request) override;
  // Drops every pooled connection not in use.
  void CloseIdleConnections();

  TransportOptions& options() { return options_; }
  const TransportOptions& options() const { return options_; }

 private:
  TransportOptions options_;
  std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace zolt::netproxy
