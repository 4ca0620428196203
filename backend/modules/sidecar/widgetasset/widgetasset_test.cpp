#include "backend/modules/sidecar/widgetasset/widgetasset.h"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/primitives/base64/base64.h"
#include "backend/primitives/loopbackport/loopbackport.h"
#include "testsupport/temp_home.h"
#include "testsupport/test_certificate.h"

namespace zolt::sidecar::widgetasset {
namespace {

using testsupport::TestCertificate;

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  bool declare_length = true;
};

// An https server on 127.0.0.1: one answer per path, one request per
// connection, every request path recorded.
class HttpsServer {
 public:
  explicit HttpsServer(const TestCertificate& certificate) {
    // A client that stops reading (a body over the limit) must not end the
    // test program while the server still writes.
    ::signal(SIGPIPE, SIG_IGN);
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
  ~HttpsServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  void Route(const std::string& path, Answer answer) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(answer);
  }
  std::string url(std::string_view path) const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  void Serve() {
    // A client that went away fails this side's writes instead of raising SIGPIPE.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    for (;;) {
      sys::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, client.get());
      if (SSL_accept(ssl) == 1) Answer1(ssl);
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
  }
  void Answer1(SSL* ssl) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t start = head.find(' ') + 1;
    const std::string path = head.substr(start, head.find(' ', start) - start);
    Answer answer{.status = 404, .body = "no route"};
    {
      std::lock_guard lock(mu_);
      paths_.push_back(path);
      if (auto it = routes_.find(path); it != routes_.end()) answer = it->second;
    }
    std::string out = fmt::format("HTTP/1.1 {} X\r\nConnection: close\r\n", answer.status);
    for (const auto& [name, value] : answer.headers) out += fmt::format("{}: {}\r\n", name, value);
    if (answer.declare_length) out += fmt::format("Content-Length: {}\r\n", answer.body.size());
    out += "\r\n" + answer.body;
    for (std::size_t at = 0; at < out.size();) {
      const int n = SSL_write(ssl, out.data() + at, static_cast<int>(std::min<std::size_t>(out.size() - at, 1 << 20)));
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  sys::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Answer> routes_;  // Guarded by mu_.
  std::vector<std::string> paths_;        // Guarded by mu_.
};

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR", 8);

// PNG bytes padded to `size`.
std::string PngOfSize(std::size_t size) { return kPng + std::string(size - kPng.size(), 'p'); }

class WidgetFetchTest : public ::testing::Test {
 protected:
  WidgetFetchTest() {
    certificate_.WritePem(home_.root() / "ca.pem");
    other_.Route("/img", {.headers = {{"Content-Type", "text/plain"}}, .body = kPng});
  }
  // The service over a fetcher that lets the loopback servers pass as
  // public hosts and trusts their authority.
  WidgetAssetService Loopback() {
    return WidgetAssetService(std::make_shared<GuardedWidgetFetcher>(GuardedWidgetFetcher::Options{
        .host_guard = [](std::string_view) -> Result<void> { return Ok(); },
        .root_ca_file_for_test = (home_.root() / "ca.pem").string()}));
  }

  testsupport::TempHome home_;
  TestCertificate certificate_;
  HttpsServer server_{certificate_};
  HttpsServer other_{certificate_};
};

TEST_F(WidgetFetchTest, ImagesBecomeDataURLsByTheirBytes) {
  server_.Route("/png-as-text", {.headers = {{"Content-Type", "text/plain"}}, .body = kPng});
  server_.Route("/svg", {.headers = {{"Content-Type", "image/svg+xml"}},
                         .body = R"(<svg xmlns="http://www.w3.org/2000/svg"></svg>)"});
  server_.Route("/full", {.body = PngOfSize(kMaxImageBytes)});
  server_.Route("/over", {.body = PngOfSize(kMaxImageBytes + 1)});
  server_.Route("/over-undeclared", {.body = PngOfSize(kMaxImageBytes + 1), .declare_length = false});
  server_.Route("/gif", {.body = "GIF89a......"});
  server_.Route("/empty", {.body = ""});
  server_.Route("/gone", {.status = 404, .body = "gone"});
  server_.Route("/no-content", {.status = 204, .body = ""});
  server_.Route("/partial", {.status = 206, .body = kPng});
  struct Case {
    std::string path;
    std::string want;  // The data URL, or the error.
  };
  const std::vector<Case> cases = {
      {"/png-as-text", "data:image/png;base64," + base64::Encode(kPng)},
      {"/gif", "data:image/gif;base64," + base64::Encode("GIF89a......")},
      {"/svg", "[widget] 该地址返回的不是受支持的图片格式"},
      {"/full", "data:image/png;base64," + base64::Encode(PngOfSize(kMaxImageBytes))},
      {"/over", "[widget] 图片过大（上限 4194304 字节）"},
      {"/over-undeclared", "[widget] 图片过大（上限 4194304 字节）"},
      {"/empty", "[widget] 图片内容为空"},
      {"/gone", "[widget] 图片下载失败（HTTP 404）"},
      {"/no-content", "[widget] 图片下载失败（HTTP 204）"},
      {"/partial", "[widget] 图片下载失败（HTTP 206）"},
  };
  WidgetAssetService service = Loopback();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::string> got = service.FetchWidgetImageDataURL("  " + server_.url(c.path) + " ");
    EXPECT_EQ(got ? *got : got.error().Text(), c.want);
  }
}

TEST_F(WidgetFetchTest, RedirectsStayOnTheHostAndStopAfterTwo) {
  server_.Route("/same-host", {.status = 302, .headers = {{"Location", other_.url("/img")}}});
  server_.Route("/other-host",
                {.status = 302, .headers = {{"Location", fmt::format("https://localhost:{}/img", other_.port())}}});
  server_.Route("/downgrade",
                {.status = 302, .headers = {{"Location", fmt::format("http://127.0.0.1:{}/img", other_.port())}}});
  server_.Route("/two", {.status = 302, .headers = {{"Location", server_.url("/one")}}});
  server_.Route("/one", {.status = 302, .headers = {{"Location", other_.url("/img")}}});
  server_.Route("/three", {.status = 302, .headers = {{"Location", server_.url("/two")}}});
  struct Case {
    std::string path;
    std::string want;
  };
  const std::string png = "data:image/png;base64," + base64::Encode(kPng);
  const std::vector<Case> cases = {
      {"/same-host", png},
      {"/two", png},
      {"/other-host", "[widget] 图片下载失败"},
      {"/downgrade", "[widget] 图片下载失败"},
      {"/three", "[widget] 图片下载失败"},
  };
  WidgetAssetService service = Loopback();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::string> got = service.FetchWidgetImageDataURL(server_.url(c.path));
    EXPECT_EQ(got ? *got : got.error().Text(), c.want);
  }
  // The cross-host target was never asked.
  for (const std::string& path : other_.paths()) EXPECT_EQ(path, "/img");
}

TEST_F(WidgetFetchTest, UntrustedCertificatesFailTheDownload) {
  server_.Route("/img", {.body = kPng});
  WidgetAssetService service(std::make_shared<GuardedWidgetFetcher>(
      GuardedWidgetFetcher::Options{.host_guard = [](std::string_view) -> Result<void> { return Ok(); }}));
  Result<std::string> got = service.FetchWidgetImageDataURL(server_.url("/img"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "[widget] 图片下载失败");
}

TEST(WidgetAddresses, RefusedBeforeAnyFetch) {
  const std::string not_public = "target host is not a public address (SSRF guard)";
  struct Case {
    std::string address;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"   ", "[widget] 缺少图片地址"},
      {"https://cdn.example.com/" + std::string(2048, 'a'), "[widget] 图片地址过长"},
      {"https://[::1/a.png", "[widget] 图片地址无效"},
      {"http://cdn.example.com/a.png", "[widget] 仅支持 https 图片地址"},
      {"HTTP://cdn.example.com/a.png", "[widget] 仅支持 https 图片地址"},
      {"https://user:pw@cdn.example.com/a.png", "[widget] 图片地址不得包含身份信息"},
      {"https://LOCALHOST/a.png", not_public},
      {"https://x.localhost/a.png", not_public},
      {"https://127.0.0.1/a.png", not_public},
      {"https://[::1]/a.png", not_public},
      {"https://10.0.0.1/a.png", not_public},
      {"https://100.64.0.1/a.png", not_public},
      {"https://169.254.169.254/latest", not_public},
      {"https://[::ffff:192.168.1.1]/a.png", not_public},
  };
  const std::shared_ptr<WidgetAssetAPI> api = NewWidgetAssetAPI();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Result<std::string> got = api->FetchWidgetImageDataURL(c.address);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // A name with one private address among public ones is refused whole.
  const netproxy::LookupFunc mixed = [](const ctx::Context&, std::string_view) -> Result<std::vector<netproxy::IP>> {
    return std::vector<netproxy::IP>{*netproxy::ParseIP("93.184.216.34"), *netproxy::ParseIP("10.1.2.3")};
  };
  WidgetAssetService service(std::make_shared<GuardedWidgetFetcher>(
      GuardedWidgetFetcher::Options{.host_guard = nethost::PublicHostGuard(mixed)}));
  Result<std::string> got = service.FetchWidgetImageDataURL("https://mixed.example/a.png");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), not_public);
}

}  // namespace
}  // namespace zolt::sidecar::widgetasset
