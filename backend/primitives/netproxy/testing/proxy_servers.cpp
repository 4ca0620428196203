#include "backend/primitives/netproxy/testing/proxy_servers.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/netproxy/ip.h"
#include "backend/primitives/netproxy/url.h"

namespace zolt::netproxy::testing {
namespace {

bool ReadFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteFull(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t put = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (put <= 0) return false;
    data.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}

// Connects to a loopback address only.
int ConnectLoopback(const std::string& host, const std::string& port, const std::map<std::string, std::string>& hosts) {
  std::string address = host;
  if (auto it = hosts.find(host); it != hosts.end()) address = it->second;
  if (address == "localhost") address = "127.0.0.1";
  const auto ip = ParseIP(address);
  if (!ip || !ip->IsLoopback()) return -1;
  const int p = std::atoi(port.c_str());
  int fd = -1;
  if (ip->Is4()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<std::uint16_t>(p));
    std::memcpy(&in.sin_addr, ip->bytes().data() + 12, 4);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
      ::close(fd);
      fd = -1;
    }
  } else {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<std::uint16_t>(p));
    std::memcpy(&in6.sin6_addr, ip->bytes().data(), 16);
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&in6), sizeof in6) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  return fd;
}

// Copies both ways until both sides have finished or `stop` is set.
void Relay(int a, int b, const std::atomic<bool>& stop) {
  bool a_open = true;
  bool b_open = true;
  char buf[64 * 1024];
  while ((a_open || b_open) && !stop) {
    pollfd fds[2] = {{a, static_cast<short>(a_open ? POLLIN : 0), 0}, {b, static_cast<short>(b_open ? POLLIN : 0), 0}};
    if (::poll(fds, 2, 100) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const int from = i == 0 ? a : b;
      const int to = i == 0 ? b : a;
      const ssize_t got = ::read(from, buf, sizeof buf);
      if (got <= 0) {
        (i == 0 ? a_open : b_open) = false;
        ::shutdown(to, SHUT_WR);
        continue;
      }
      if (!WriteFull(to, std::string_view(buf, static_cast<size_t>(got)))) return;
    }
  }
}

}  // namespace

struct TestProxy::State {
  Kind kind;
  ProxyOptions options;
  int listener = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::thread accept_thread;
  mutable std::mutex mu;
  std::vector<std::thread> threads;         // Guarded by mu.
  std::vector<int> fds;                     // Guarded by mu: every open connection.
  std::vector<ProxiedRequest> requests;     // Guarded by mu.
  int refused_logins = 0;                   // Guarded by mu.

  void Record(ProxiedRequest request) {
    std::lock_guard lock(mu);
    requests.push_back(std::move(request));
  }
  void Track(int fd) {
    std::lock_guard lock(mu);
    fds.push_back(fd);
  }
  void Serve(int client);
  void ServeSocks(int client);
  void ServeHttp(int client);
};

void TestProxy::State::Serve(int client) {
  if (kind == Kind::kSocks5) {
    ServeSocks(client);
  } else {
    ServeHttp(client);
  }
  ::shutdown(client, SHUT_RDWR);
}

void TestProxy::State::ServeSocks(int client) {
  unsigned char head[2];
  if (!ReadFull(client, head, 2) || head[0] != 5) return;
  std::string methods(head[1], '\0');
  if (!ReadFull(client, methods.data(), methods.size())) return;
  const bool need_login = !options.user.empty();
  const char wanted = need_login ? 2 : 0;
  if (methods.find(wanted) == std::string::npos) {
    WriteFull(client, std::string("\x05\xff", 2));
    return;
  }
  WriteFull(client, std::string{'\x05', wanted});
  ProxiedRequest request{.kind = "socks5"};
  if (need_login) {
    unsigned char ver_len[2];
    if (!ReadFull(client, ver_len, 2) || ver_len[0] != 1) return;
    request.user.resize(ver_len[1]);
    if (!ReadFull(client, request.user.data(), request.user.size())) return;
    unsigned char plen = 0;
    if (!ReadFull(client, &plen, 1)) return;
    request.password.resize(plen);
    if (!ReadFull(client, request.password.data(), request.password.size())) return;
    if (request.user != options.user || request.password != options.password) {
      {
        std::lock_guard lock(mu);
        ++refused_logins;
      }
      WriteFull(client, std::string("\x01\x01", 2));
      return;
    }
    WriteFull(client, std::string("\x01\x00", 2));
  }
  unsigned char req[4];
  if (!ReadFull(client, req, 4) || req[0] != 5 || req[1] != 1) return;
  std::string host;
  if (req[3] == 1) {
    unsigned char a[4];
    if (!ReadFull(client, a, 4)) return;
    host = fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
  } else if (req[3] == 3) {
    unsigned char len = 0;
    if (!ReadFull(client, &len, 1)) return;
    host.resize(len);
    if (!ReadFull(client, host.data(), host.size())) return;
  } else if (req[3] == 4) {
    std::array<std::uint8_t, 16> a{};
    if (!ReadFull(client, a.data(), 16)) return;
    host = IP::V6(a).String();
  } else {
    return;
  }
  unsigned char port_bytes[2];
  if (!ReadFull(client, port_bytes, 2)) return;
  const std::string port = std::to_string(port_bytes[0] * 256 + port_bytes[1]);
  request.target = JoinHostPort(host, port);
  Record(request);
  const int upstream = ConnectLoopback(host, port, options.hosts);
  if (upstream < 0) {
    WriteFull(client, std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    return;
  }
  Track(upstream);
  WriteFull(client, std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  Relay(client, upstream, stop);
  ::shutdown(upstream, SHUT_RDWR);
}

void TestProxy::State::ServeHttp(int client) {
  std::string data;
  char buf[8192];
  size_t end = std::string::npos;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t got = ::read(client, buf, sizeof buf);
    if (got <= 0) return;
    data.append(buf, static_cast<size_t>(got));
  }
  const std::string head = data.substr(0, end + 2);
  std::string rest = data.substr(end + 4);
  const size_t line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  const size_t s1 = line.find(' ');
  const size_t s2 = line.find(' ', s1 + 1);
  if (s1 == std::string::npos || s2 == std::string::npos) return;
  const std::string method = line.substr(0, s1);
  const std::string target = line.substr(s1 + 1, s2 - s1 - 1);
  std::string kept_headers;
  ProxiedRequest request;
  size_t pos = line_end + 2;
  while (pos < head.size()) {
    const size_t next = head.find("\r\n", pos);
    const std::string header = head.substr(pos, next - pos);
    pos = next + 2;
    const size_t colon = header.find(':');
    const std::string name = ascii::Lower(header.substr(0, colon));
    std::string value = colon == std::string::npos ? "" : header.substr(colon + 1);
    while (!value.empty() && value[0] == ' ') value.erase(0, 1);
    if (name == "proxy-authorization") {
      request.proxy_authorization = value;
      continue;
    }
    if (name == "proxy-connection" || name == "connection") continue;
    kept_headers += header + "\r\n";
  }
  if (options.behaviour != HttpProxyBehaviour::kRelay) {
    request.kind = method == "CONNECT" ? "connect" : "forward";
    request.target = target;
    Record(request);
    if (options.behaviour == HttpProxyBehaviour::kAnswer407) {
      WriteFull(client,
                "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
                "Content-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    while (!stop && ::read(client, buf, sizeof buf) > 0) {
    }
    return;
  }
  if (method == "CONNECT") {
    request.kind = "connect";
    request.target = target;
    Record(request);
    const size_t colon = target.rfind(':');
    std::string host = target.substr(0, colon);
    if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
    const int upstream = ConnectLoopback(host, target.substr(colon + 1), options.hosts);
    if (upstream < 0) {
      WriteFull(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    Track(upstream);
    WriteFull(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    if (!rest.empty()) WriteFull(upstream, rest);
    Relay(client, upstream, stop);
    ::shutdown(upstream, SHUT_RDWR);
    return;
  }
  request.kind = "forward";
  request.target = target;
  Record(request);
  auto url = ParseURL(target);
  if (!url || url->host.empty()) {
    WriteFull(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  const std::string port = url->Port().empty() ? "80" : url->Port();
  const int upstream = ConnectLoopback(url->Hostname(), port, options.hosts);
  if (upstream < 0) {
    WriteFull(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  Track(upstream);
  std::string origin_form = url->path.empty() ? "/" : url->path;
  if (!url->raw_query.empty()) origin_form += "?" + url->raw_query;
  // One request per connection keeps the relay simple.
  WriteFull(upstream, method + " " + origin_form + " HTTP/1.1\r\n" + kept_headers + "Connection: close\r\n\r\n" + rest);
  Relay(client, upstream, stop);
  ::shutdown(upstream, SHUT_RDWR);
}

TestProxy::TestProxy(Kind kind, ProxyOptions options) : state_(std::make_shared<State>()) {
  state_->kind = kind;
  state_->options = std::move(options);
}

TestProxy::~TestProxy() { Stop(); }

Result<void> TestProxy::Start() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(errors::Errno(errno));
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof in;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(errors::Errno(err));
  }
  state_->listener = fd;
  state_->port = ntohs(in.sin_port);
  state_->accept_thread = std::thread([state = state_] {
    while (!state->stop) {
      pollfd pfd{state->listener, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      const int client = ::accept4(state->listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(state->mu);
      state->fds.push_back(client);
      state->threads.emplace_back([state, client] { state->Serve(client); });
    }
  });
  return Ok();
}

void TestProxy::Stop() {
  if (state_->listener < 0) return;
  state_->stop = true;
  if (state_->accept_thread.joinable()) state_->accept_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mu);
    for (const int fd : state_->fds) ::shutdown(fd, SHUT_RDWR);
    threads.swap(state_->threads);
  }
  for (std::thread& t : threads) t.join();
  std::lock_guard lock(state_->mu);
  for (const int fd : state_->fds) ::close(fd);
  state_->fds.clear();
  ::close(state_->listener);
  state_->listener = -1;
}

std::uint16_t TestProxy::port() const { return state_->port; }

std::vector<ProxiedRequest> TestProxy::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

int TestProxy::refused_logins() const {
  std::lock_guard lock(state_->mu);
  return state_->refused_logins;
}

}  // namespace zolt::netproxy::testing
