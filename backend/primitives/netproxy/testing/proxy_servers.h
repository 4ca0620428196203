#pragma once
// Proxies on 127.0.0.1 for tests of clients: a SOCKS5 proxy (RFC 1928, with
// the user name and password method of RFC 1929 when credentials are set)
// and an HTTP proxy that tunnels CONNECT requests and forwards absolute-form
// requests. Both record every request they relay and only ever connect to
// loopback addresses (names they are given map to addresses through their
// own table, so a client's unresolved names can be checked).
//
// Test code: plain threads that Stop joins. Thread-safety: any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/contract/errors/result.h"

namespace zolt::netproxy::testing {

struct ProxiedRequest {
  std::string kind{};               // "socks5", "connect" or "forward".
  std::string target{};             // SOCKS and CONNECT: host:port as asked; forward: the absolute URL.
  std::string user{};               // SOCKS5 user name (RFC 1929).
  std::string password{};           // SOCKS5 password.
  std::string proxy_authorization{};// HTTP proxies: the Proxy-Authorization header.
};

// What the HTTP proxy does with a request once it has read and recorded it.
enum class HttpProxyBehaviour {
  kRelay,       // Tunnel or forward it.
  kAnswer407,   // Answer 407 Proxy Authentication Required and close.
  kNeverAnswer, // Keep the connection open without a word until the client or Stop ends it.
};

struct ProxyOptions {
  HttpProxyBehaviour behaviour = HttpProxyBehaviour::kRelay;  // HTTP proxies only.
  std::string user{};      // SOCKS5: when set, only the user name and password method is accepted.
  std::string password{};
  std::map<std::string, std::string> hosts{};  // Name -> loopback IP the proxy connects to.
};

class TestProxy {
 public:
  enum class Kind { kSocks5, kHttp };
  TestProxy(Kind kind, ProxyOptions options = {});
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  Result<void> Start();
  void Stop();
  std::uint16_t port() const;
  // Every request relayed (or refused after it was read), in order.
  std::vector<ProxiedRequest> requests() const;
  // SOCKS5 handshakes refused for wrong credentials.
  int refused_logins() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zolt::netproxy::testing
