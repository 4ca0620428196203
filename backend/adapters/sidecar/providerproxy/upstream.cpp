#include "backend/adapters/sidecar/providerproxy/upstream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "backend/adapters/sidecar/providerproxy/selection.h"
#include "backend/adapters/sidecar/providerproxy/tls_stream.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/base64/base64.h"
#include "backend/primitives/netproxy/ip.h"

namespace zolt::sidecar::providerproxy {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

std::atomic<std::int64_t> handshake_limit_ns{0};

nanoseconds HandshakeLimit() {
  const auto ns = handshake_limit_ns.load();
  return ns > 0 ? nanoseconds(ns) : nanoseconds(kConnectHandshakeLimit);
}

// Waits until `fd` is ready for `events`, the context ends (its error) or the
// deadline passes ("i/o timeout").
Result<void> WaitReady(int fd, short events, const ctx::Context& context, std::optional<Clock::time_point> deadline) {
  for (;;) {
    if (auto err = context.Err()) return std::unexpected(*err);
    int timeout_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return std::unexpected(errors::ErrIOTimeout);
      timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    pollfd fds[2] = {{.fd = fd, .events = events, .revents = 0}, {.fd = context.DoneFd(), .events = POLLIN, .revents = 0}};
    const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
    const int n = ::poll(fds, count, timeout_ms);
    if (n < 0 && errno != EINTR) return std::unexpected(errors::Wrap(errors::Errno(errno), "poll"));
    if (n > 0 && fds[0].revents != 0) return {};
  }
}

Result<void> WriteAll(int fd, std::string_view data, const ctx::Context& context,
                      std::optional<Clock::time_point> deadline) {
  while (!data.empty()) {
    TRY(WaitReady(fd, POLLOUT, context, deadline));
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return std::unexpected(errors::Wrap(errors::Errno(errno), "write"));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> ReadSome(int fd, std::span<char> out, const ctx::Context& context,
                             std::optional<Clock::time_point> deadline) {
  for (;;) {
    TRY(WaitReady(fd, POLLIN, context, deadline));
    const ssize_t n = ::recv(fd, out.data(), out.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return std::unexpected(errors::Wrap(errors::Errno(errno), "read"));
    }
    if (n == 0) return std::unexpected(errors::New("unexpected EOF"));
    return static_cast<std::size_t>(n);
  }
}

Result<void> ReadFull(int fd, std::span<char> out, const ctx::Context& context,
                      std::optional<Clock::time_point> deadline) {
  while (!out.empty()) {
    const std::size_t n = TRY(ReadSome(fd, out, context, deadline));
    out = out.subspan(n);
  }
  return {};
}

// A TCP connection to `address` with no time limit but the context's.
Result<sys::UniqueFd> DialTCP(const ctx::Context& context, std::string_view address) {
  netproxy::Dialer dialer;
  auto fd = dialer.DialContext(context, "tcp", address);
  if (!fd) return std::unexpected(errors::Make<DialOpError>(fd.error()));
  return fd;
}

// The context's error when it has ended, else `err`.
Error ContextOr(const ctx::Context& context, Error err) {
  if (auto ended = context.Err()) return *ended;
  return err;
}

std::string ProxyURLHostPortDefault(const netproxy::URL& proxy, std::string_view port) {
  const std::string given = proxy.Port();
  return netproxy::JoinHostPort(proxy.Hostname(), given.empty() ? port : given);
}

Result<UpstreamConn> SocksConnect(const ctx::Context& context, const netproxy::URL& proxy, std::string_view target) {
  auto [host, port_text] = TRY(netproxy::SplitHostPort(target));
  int port = 0;
  const auto parsed = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (parsed.ec != std::errc() || port < 0 || port > 65535) {
    return std::unexpected(errors::New(fmt::format("socks connect tcp {}: invalid port", target)));
  }
  sys::UniqueFd fd = TRY(DialTCP(context, canonicalProxyAddress(proxy)));
  const bool with_login = proxy.user.has_value();
  const auto fail = [&](std::string_view what) {
    return std::unexpected(errors::New(fmt::format("socks connect tcp {}->{}: {}", canonicalProxyAddress(proxy),
                                                   target, what)));
  };
  std::string hello = with_login ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  TRY(WriteAll(fd.get(), hello, context, std::nullopt));
  char choice[2];
  TRY(ReadFull(fd.get(), choice, context, std::nullopt));
  if (choice[0] != 0x05) return fail("unexpected protocol version");
  if (choice[1] == 0x02 && with_login) {
    const std::string& user = *proxy.user;
    const std::string password = proxy.password.value_or("");
    if (user.size() > 255 || password.size() > 255) return fail("user name or password too long");
    std::string login("\x01", 1);
    login += static_cast<char>(user.size());
    login += user;
    login += static_cast<char>(password.size());
    login += password;
    TRY(WriteAll(fd.get(), login, context, std::nullopt));
    char status[2];
    TRY(ReadFull(fd.get(), status, context, std::nullopt));
    if (status[1] != 0x00) return fail("username/password authentication failed");
  } else if (choice[1] != 0x00) {
    return fail("no acceptable authentication methods");
  }
  std::string request("\x05\x01\x00", 3);
  if (auto ip = netproxy::ParseIP(host); ip && ip->Is4()) {
    request += '\x01';
    const auto bytes = ip->V4Bytes();
    request.append(reinterpret_cast<const char*>(bytes.data()), 4);
  } else if (ip) {
    request += '\x04';
    const auto& bytes = ip->bytes();
    request.append(reinterpret_cast<const char*>(bytes.data()), 16);
  } else {
    if (host.size() > 255) return fail("host name too long");
    request += '\x03';
    request += static_cast<char>(host.size());
    request += host;
  }
  request += static_cast<char>((port >> 8) & 0xff);
  request += static_cast<char>(port & 0xff);
  TRY(WriteAll(fd.get(), request, context, std::nullopt));
  char reply[4];
  TRY(ReadFull(fd.get(), reply, context, std::nullopt));
  if (reply[0] != 0x05) return fail("unexpected protocol version");
  if (reply[1] != 0x00) return fail(fmt::format("unknown error code {}", static_cast<int>(reply[1])));
  std::size_t rest = 0;
  switch (reply[3]) {
    case 0x01: rest = 4 + 2; break;
    case 0x04: rest = 16 + 2; break;
    case 0x03: {
      char len = 0;
      TRY(ReadFull(fd.get(), {&len, 1}, context, std::nullopt));
      rest = static_cast<unsigned char>(len) + 2u;
      break;
    }
    default: return fail("unknown address type");
  }
  std::string bound(rest, '\0');
  TRY(ReadFull(fd.get(), bound, context, std::nullopt));
  return UpstreamConn{.fd = std::move(fd)};
}

}  // namespace

void SetConnectHandshakeLimitForTest(std::chrono::nanoseconds limit) { handshake_limit_ns.store(limit.count()); }

std::string canonicalProxyAddress(const netproxy::URL& proxy) {
  const std::string scheme = ascii::Lower(proxy.scheme);
  if (scheme == "https") return ProxyURLHostPortDefault(proxy, "443");
  if (scheme == "socks5" || scheme == "socks5h") return ProxyURLHostPortDefault(proxy, "1080");
  return ProxyURLHostPortDefault(proxy, "80");
}

std::string basicProxyAuth(const netproxy::URL& proxy) {
  return base64::Encode(proxy.user.value_or("") + ":" + proxy.password.value_or(""));
}

std::chrono::steady_clock::time_point connectHandshakeDeadline(const ctx::Context& context) {
  auto deadline = Clock::now() + HandshakeLimit();
  if (auto own = context.GetDeadline(); own && *own < deadline) deadline = *own;
  return deadline;
}

Result<UpstreamConn> dialHTTPProxyConnect(const ctx::Context& context, const netproxy::URL& proxy,
                                          std::string_view target) {
  sys::UniqueFd fd = TRY(DialTCP(context, canonicalProxyAddress(proxy)));
  std::unique_ptr<TlsStream> tls;
  if (ascii::Lower(proxy.scheme) == "https") tls = TRY(TlsStream::Handshake(context, std::move(fd), proxy.Hostname()));
  const auto deadline = connectHandshakeDeadline(context);
  const auto write = [&](std::string_view data) {
    return tls ? tls->WriteAll(data, context, deadline) : WriteAll(fd.get(), data, context, deadline);
  };
  const auto read = [&](std::span<char> out) {
    return tls ? tls->ReadSome(out, context, deadline) : ReadSome(fd.get(), out, context, deadline);
  };
  std::string request = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", target, target);
  if (proxy.user) request += "Proxy-Authorization: Basic " + basicProxyAuth(proxy) + "\r\n";
  request += "\r\n";
  if (auto wrote = write(request); !wrote) return std::unexpected(ContextOr(context, wrote.error()));
  std::string answer;
  std::size_t end = std::string::npos;
  char buffer[4096];
  while (end == std::string::npos) {
    auto n = read(buffer);
    if (!n) return std::unexpected(ContextOr(context, n.error()));
    answer.append(buffer, *n);
    end = answer.find("\r\n\r\n");
    if (end == std::string::npos && answer.size() > 64 * 1024) {
      return std::unexpected(errors::New("malformed HTTP response"));
    }
  }
  // "HTTP/1.1 200 Connection established"
  const std::string_view status_line = std::string_view(answer).substr(0, answer.find("\r\n"));
  const auto space = status_line.find(' ');
  int status = 0;
  if (space == std::string_view::npos || !status_line.starts_with("HTTP/") ||
      std::from_chars(status_line.data() + space + 1, status_line.data() + status_line.size(), status).ec !=
          std::errc()) {
    return std::unexpected(errors::New(fmt::format("malformed HTTP status line {:?}", std::string(status_line))));
  }
  if (status < 200 || status > 299) return std::unexpected(errors::New("upstream proxy CONNECT failed"));
  if (tls) fd = TRY(TlsStream::Detach(std::move(tls)));
  return UpstreamConn{.fd = std::move(fd), .pending = answer.substr(end + 4)};
}

Result<UpstreamConn> dialThroughProxy(const ctx::Context& context, std::string_view upstream,
                                      std::string_view target) {
  if (upstream.empty()) {
    sys::UniqueFd fd = TRY(DialTCP(context, target));
    return UpstreamConn{.fd = std::move(fd)};
  }
  const netproxy::URL proxy = TRY(parseProviderProxyURL(upstream));
  if (proxy.scheme == "http" || proxy.scheme == "https") return dialHTTPProxyConnect(context, proxy, target);
  if (proxy.scheme == "socks5" || proxy.scheme == "socks5h") return SocksConnect(context, proxy, target);
  return std::unexpected(errors::New("unsupported proxy scheme"));
}

Result<std::shared_ptr<netproxy::Transport>> buildProviderProxyTransport(std::string_view upstream) {
  netproxy::TransportOptions options = netproxy::DefaultTransportOptions();
  options.proxy = {};
  // A connection that cannot be made is marked, so the follow shell can tell
  // a dead upstream from one that answered.
  netproxy::DialFunc base = options.dial ? options.dial : netproxy::DefaultDialer().AsFunc();
  options.dial = [base](const ctx::Context& context, std::string_view network,
                        std::string_view address) -> Result<sys::UniqueFd> {
    auto fd = base(context, network, address);
    if (!fd) return std::unexpected(errors::Make<DialOpError>(fd.error()));
    return fd;
  };
  if (!upstream.empty()) {
    const netproxy::URL proxy = TRY(parseProviderProxyURL(upstream));
    netproxy::URL via = proxy;
    // The HTTP client reconnects to the address a dial function reached, so
    // SOCKS goes through its own proxy support; socks5h keeps target names
    // unresolved as our own client does.
    if (via.scheme == "socks5") via.scheme = "socks5h";
    options.proxy = [via](const netproxy::Request&) -> Result<std::optional<netproxy::URL>> { return via; };
  }
  return std::make_shared<netproxy::Transport>(std::move(options));
}

}  // namespace zolt::sidecar::providerproxy
