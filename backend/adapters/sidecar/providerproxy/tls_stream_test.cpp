#include "backend/adapters/sidecar/providerproxy/tls_stream.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "backend/adapters/sidecar/providerproxy/proxy_test_util.h"
#include "backend/adapters/sidecar/providerproxy/router.h"
#include "backend/adapters/sidecar/providerproxy/upstream.h"
#include "testsupport/loopback_server.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"
#include "testsupport/test_certificate.h"

namespace zolt::sidecar::providerproxy {
namespace {

using namespace testutil;
using namespace std::chrono_literals;

using testsupport::TestCertificate;

// An https proxy for one tunnel: TLS on a loopback port, CONNECT answered by
// connecting to the target itself, then bytes relayed both ways.
class TlsFrontProxy {
 public:
  explicit TlsFrontProxy(const TestCertificate& certificate) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, certificate.cert);
    SSL_CTX_use_PrivateKey(ctx_, certificate.key);
    listener_ = loopbackport::ListenLoopback(0, false);
    sockaddr_in in{};
    socklen_t len = sizeof in;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&in), &len);
    port_ = ntohs(in.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TlsFrontProxy() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  std::uint16_t port() const { return port_; }
  std::string head() const {
    const std::lock_guard lock(mu_);
    return head_;
  }

 private:
  void Serve() {
    // A client that went away fails this side's writes instead of raising SIGPIPE.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    sys::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) return;
    client_ = client.get();
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, client.get());
    if (SSL_accept(ssl) == 1) Relay(ssl);
    SSL_free(ssl);
  }
  void Relay(SSL* ssl) {
    std::string head;
    char buffer[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    {
      const std::lock_guard lock(mu_);
      head_ = head.substr(0, head.find("\r\n\r\n"));
    }
    const std::string target = head.substr(8, head.find(' ', 8) - 8);
    sys::UniqueFd upstream = ConnectLoopback(static_cast<std::uint16_t>(std::stoi(target.substr(target.rfind(':') + 1))));
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    SSL_write(ssl, ok.data(), static_cast<int>(ok.size()));
    const std::string early = head.substr(head.find("\r\n\r\n") + 4);
    if (!early.empty()) SendAll(upstream.get(), early);
    for (;;) {
      pollfd fds[2] = {{.fd = SSL_get_fd(ssl), .events = POLLIN, .revents = 0},
                       {.fd = upstream.get(), .events = POLLIN, .revents = 0}};
      if (SSL_pending(ssl) == 0 && ::poll(fds, 2, 60'000) <= 0) return;
      if (SSL_pending(ssl) > 0 || fds[0].revents != 0) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0 || !SendAll(upstream.get(), {buffer, static_cast<std::size_t>(n)})) return;
      }
      if (fds[1].revents != 0) {
        const ssize_t n = ::recv(upstream.get(), buffer, sizeof buffer, 0);
        if (n <= 0 || SSL_write(ssl, buffer, static_cast<int>(n)) <= 0) return;
      }
    }
  }

  SSL_CTX* ctx_ = nullptr;
  sys::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<int> client_{-1};
  std::thread thread_;
  mutable std::mutex mu_;
  std::string head_;  // Guarded by mu_.
};

TEST(HttpsProxyTunnel, CarriesTheTunnelOverTlsWithTheProxyLogin) {
  testsupport::TempHome home;
  testsupport::LoopbackServer target;
  target.AddRoute({.path = "/echo", .reply = {.body = "echo over tls"}});
  ASSERT_TRUE(target.Start().has_value());
  const TestCertificate certificate;
  certificate.WritePem(home.root() / "ca.pem");
  testsupport::ScopedEnv trust("SSL_CERT_FILE", (home.root() / "ca.pem").string());

  TlsFrontProxy front(certificate);
  auto router = providerProxyRouter::newFixedProviderProxyRouter(fmt::format("https://u:p@localhost:{}", front.port()));
  const RouterAddress address = SplitRouterURL(router->ensureStarted().value());
  sys::UniqueFd fd = ConnectLoopback(address.port);
  const std::string authority = fmt::format("127.0.0.1:{}", target.port());
  ASSERT_TRUE(SendAll(fd.get(), fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\nProxy-Authorization: {}\r\n\r\n"
                                            "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                            authority, authority, address.authorization)));
  std::string buffer;
  EXPECT_TRUE(ReadUntil(fd.get(), buffer, "echo over tls")) << buffer;
  EXPECT_NE(front.head().find("Proxy-Authorization: Basic dTpw"), std::string::npos) << front.head();
  router->close();
}

// A proxy that closes the connection under a write: an error, never a SIGPIPE
// that would end the program.
TEST(HttpsProxyTunnel, WritingToAProxyThatHungUpIsAnError) {
  testsupport::TempHome home;
  const TestCertificate certificate;
  certificate.WritePem(home.root() / "ca.pem");
  testsupport::ScopedEnv trust("SSL_CERT_FILE", (home.root() / "ca.pem").string());
  SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(server_ctx, certificate.cert);
  SSL_CTX_use_PrivateKey(server_ctx, certificate.key);
  sys::UniqueFd listener = loopbackport::ListenLoopback(0, false);
  sockaddr_in in{};
  socklen_t len = sizeof in;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&in), &len);
  std::thread server([&] {
    sys::UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    SSL* ssl = SSL_new(server_ctx);
    SSL_set_fd(ssl, client.get());
    (void)SSL_accept(ssl);
    SSL_free(ssl);  // Closes the connection without a word once the handshake is done.
  });
  auto stream = TlsStream::Handshake(ctx::Context::Background(), ConnectLoopback(ntohs(in.sin_port)), "localhost");
  server.join();
  ASSERT_TRUE(stream.has_value()) << stream.error().Text();
  const std::string chunk(64 * 1024, 'x');
  Result<void> written;
  for (int i = 0; i < 64 && written; ++i) {
    written = (*stream)->WriteAll(chunk, ctx::Context::Background(), std::chrono::steady_clock::now() + 10s);
  }
  EXPECT_FALSE(written.has_value());
  SSL_CTX_free(server_ctx);
}

TEST(HttpsProxyTunnel, UntrustedProxyCertificateFailsTheDial) {
  const TestCertificate certificate;
  TlsFrontProxy front(certificate);
  auto dialled = dialThroughProxy(ctx::Context::Background(), fmt::format("https://localhost:{}", front.port()),
                                  "example.test:443");
  ASSERT_FALSE(dialled.has_value());
  EXPECT_NE(dialled.error().Text().find("tls: handshake"), std::string::npos) << dialled.error().Text();
}

}  // namespace
}  // namespace zolt::sidecar::providerproxy
