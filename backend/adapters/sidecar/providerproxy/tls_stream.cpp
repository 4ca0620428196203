#include "backend/adapters/sidecar/providerproxy/tls_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "backend/primitives/safego/safego.h"

namespace zolt::sidecar::providerproxy {
namespace {

using Clock = std::chrono::steady_clock;

Error TlsError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  char text[256] = {};
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return errors::New(code != 0 ? fmt::format("tls: {}: {}", what, text) : fmt::format("tls: {}", what));
}

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE, ending the
// program, when the proxy has closed the connection. This one is the socket
// BIO with its writes sent with MSG_NOSIGNAL: a closed peer is an EPIPE error.
const BIO_METHOD* SocketWithoutSigpipe() {
  static const BIO_METHOD* method = [] {
    const BIO_METHOD* socket = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
    BIO_meth_set_create(m, BIO_meth_get_create(socket));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(socket));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(socket));
    BIO_meth_set_read(m, BIO_meth_get_read(socket));
    BIO_meth_set_puts(m, BIO_meth_get_puts(socket));
    BIO_meth_set_write(m, [](BIO* bio, const char* data, int size) -> int {
      int fd = -1;
      BIO_get_fd(bio, &fd);
      BIO_clear_retry_flags(bio);
      const ssize_t n = ::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
      return static_cast<int>(n);
    });
    return m;
  }();
  return method;
}

// Waits for `fd` to allow `events`, the context to end or the deadline.
Result<void> Wait(int fd, short events, const ctx::Context& context, TlsStream::Deadline deadline) {
  for (;;) {
    if (auto err = context.Err()) return std::unexpected(*err);
    int timeout_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return std::unexpected(errors::ErrIOTimeout);
      timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    pollfd fds[2] = {{.fd = fd, .events = events, .revents = 0},
                     {.fd = context.DoneFd(), .events = POLLIN, .revents = 0}};
    const int n = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout_ms);
    if (n < 0 && errno != EINTR) return std::unexpected(errors::Wrap(errors::Errno(errno), "poll"));
    if (n > 0 && fds[0].revents != 0) return {};
  }
}

// Runs `op` (an SSL call) until it succeeds, waiting as OpenSSL asks.
template <typename Op>
Result<int> Drive(SSL* ssl, int fd, const ctx::Context& context, TlsStream::Deadline deadline, std::string_view what,
                  Op op) {
  for (;;) {
    const int r = op();
    if (r > 0) return r;
    switch (SSL_get_error(ssl, r)) {
      case SSL_ERROR_WANT_READ: TRY(Wait(fd, POLLIN, context, deadline)); break;
      case SSL_ERROR_WANT_WRITE: TRY(Wait(fd, POLLOUT, context, deadline)); break;
      case SSL_ERROR_ZERO_RETURN: return std::unexpected(errors::New("unexpected EOF"));
      case SSL_ERROR_SYSCALL:
        ERR_clear_error();
        return std::unexpected(errno != 0 ? errors::Wrap(errors::Errno(errno), what) : errors::New("unexpected EOF"));
      default: return std::unexpected(TlsError(what));
    }
  }
}

bool SendAllPlain(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

struct TlsStream::State {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  sys::UniqueFd fd;
  ~State() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
};

TlsStream::TlsStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
TlsStream::~TlsStream() = default;

Result<std::unique_ptr<TlsStream>> TlsStream::Handshake(const ctx::Context& context, sys::UniqueFd fd,
                                                        const std::string& server_name) {
  auto state = std::make_shared<State>();
  state->fd = std::move(fd);
  state->ctx = SSL_CTX_new(TLS_client_method());
  if (!state->ctx) return std::unexpected(TlsError("context"));
  SSL_CTX_set_default_verify_paths(state->ctx);
  SSL_CTX_set_verify(state->ctx, SSL_VERIFY_PEER, nullptr);
  state->ssl = SSL_new(state->ctx);
  if (!state->ssl) return std::unexpected(TlsError("setup"));
  BIO* bio = BIO_new(SocketWithoutSigpipe());
  if (bio == nullptr) return std::unexpected(TlsError("setup"));
  BIO_set_fd(bio, state->fd.get(), BIO_NOCLOSE);
  SSL_set_bio(state->ssl, bio, bio);  // The connection owns the BIO now.
  SSL_set_tlsext_host_name(state->ssl, server_name.c_str());
  X509_VERIFY_PARAM* param = SSL_get0_param(state->ssl);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str()) != 1) {
    SSL_set1_host(state->ssl, server_name.c_str());
  }
  const int flags = ::fcntl(state->fd.get(), F_GETFL);
  ::fcntl(state->fd.get(), F_SETFL, flags | O_NONBLOCK);
  TRY(Drive(state->ssl, state->fd.get(), context, std::nullopt, "handshake",
            [&] { return SSL_connect(state->ssl); }));
  return std::unique_ptr<TlsStream>(new TlsStream(std::move(state)));
}

Result<void> TlsStream::WriteAll(std::string_view data, const ctx::Context& context, Deadline deadline) {
  while (!data.empty()) {
    const int n = TRY(Drive(state_->ssl, state_->fd.get(), context, deadline, "write", [&] {
      return SSL_write(state_->ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
    }));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> TlsStream::ReadSome(std::span<char> out, const ctx::Context& context, Deadline deadline) {
  const int n = TRY(Drive(state_->ssl, state_->fd.get(), context, deadline, "read", [&] {
    return SSL_read(state_->ssl, out.data(), static_cast<int>(std::min<std::size_t>(out.size(), 1 << 20)));
  }));
  return static_cast<std::size_t>(n);
}

Result<sys::UniqueFd> TlsStream::Detach(std::unique_ptr<TlsStream> stream) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(errors::Wrap(errors::Errno(errno), "socketpair"));
  }
  sys::UniqueFd outside(pair[0]);
  auto inside = std::make_shared<sys::UniqueFd>(pair[1]);
  std::shared_ptr<State> state = stream->state_;
  // One task drives both directions: OpenSSL allows one caller at a time.
  safego::Go("provider-proxy-tls", [state, inside] {
    SSL* ssl = state->ssl;
    const int tls_fd = state->fd.get();
    const int plain = inside->get();
    std::vector<char> buffer(32 * 1024);
    std::string to_tls;
    bool plain_open = true;
    for (;;) {
      // Decrypted bytes first: OpenSSL may hold some without the socket being readable.
      bool progressed = false;
      for (;;) {
        const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
        if (n > 0) {
          if (!SendAllPlain(plain, {buffer.data(), static_cast<std::size_t>(n)})) return;
          progressed = true;
          continue;
        }
        const int err = SSL_get_error(ssl, n);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
        ::shutdown(plain, SHUT_RDWR);
        return;
      }
      if (!to_tls.empty()) {
        const int n = SSL_write(ssl, to_tls.data(), static_cast<int>(to_tls.size()));
        if (n > 0) {
          to_tls.erase(0, static_cast<std::size_t>(n));
          progressed = true;
        } else {
          const int err = SSL_get_error(ssl, n);
          if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            ::shutdown(plain, SHUT_RDWR);
            return;
          }
        }
      }
      if (progressed) continue;
      pollfd fds[2] = {{.fd = tls_fd, .events = static_cast<short>(POLLIN | (to_tls.empty() ? 0 : POLLOUT)), .revents = 0},
                       {.fd = plain, .events = static_cast<short>(plain_open && to_tls.empty() ? POLLIN : 0), .revents = 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) {
        const ssize_t n = ::recv(plain, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
          plain_open = false;
          SSL_shutdown(ssl);
          ::shutdown(tls_fd, SHUT_WR);
          return;
        }
        to_tls.assign(buffer.data(), static_cast<std::size_t>(n));
      }
    }
  });
  return outside;
}

}  // namespace zolt::sidecar::providerproxy
