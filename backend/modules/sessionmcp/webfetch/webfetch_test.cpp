// The fetch tool against real servers: plain and TLS listeners on 127.0.0.2
// reached through names a test resolver gives documentation addresses for
// (203.0.113.0/24, public as far as the guards know), which the test's
// connection step maps to 127.0.0.2. Loopback itself stays refused, and every
// listener counts the connections it accepted, so a refusal is seen to reach
// nothing.

#include <sys/socket.h>
#include <zlib.h>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "backend/adapters/nethost/nethost.h"
#include "backend/modules/sessionmcp/webfetch/html_text.h"
#include "backend/modules/sessionmcp/webfetch/webfetch.h"
#include "backend/primitives/netproxy/url.h"
#include "backend/primitives/utf8/utf8.h"
#include "testsupport/temp_home.h"
#include "testsupport/test_certificate.h"

namespace zolt::sessionmcp::webfetch {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

constexpr const char* kNotPublic = "target host is not a public address (SSRF guard)";

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
};
using Request = http::request<http::string_body>;

// An HTTP/1.1 server, TLS when given a certificate, answering one request
// per connection from its handler and counting every connection it accepts.
class TestServer {
 public:
  TestServer(std::string address, std::function<Reply(const Request&)> handler,
             const testsupport::TestCertificate* tls = nullptr)
      : handler_(std::move(handler)) {
    boost::system::error_code ec;
    acceptor_.open(asio::ip::make_address(address).is_v6() ? tcp::v6() : tcp::v4(), ec);
    if (!ec) acceptor_.bind(tcp::endpoint(asio::ip::make_address(address), 0), ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return;
    port_ = acceptor_.local_endpoint().port();
    if (tls != nullptr) {
      tls_.emplace(asio::ssl::context::tls_server);
      SSL_CTX_use_certificate(tls_->native_handle(), tls->cert);
      SSL_CTX_use_PrivateKey(tls_->native_handle(), tls->key);
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~TestServer() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }

  bool listening() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stopping_) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) {
        if (stopping_) return;
        continue;
      }
      ++accepted_;
      if (tls_) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (!ec) Answer(stream);
      } else {
        Answer(socket);
      }
    }
  }

  template <typename Stream>
  void Answer(Stream& stream) {
    boost::beast::flat_buffer buffer;
    Request request;
    boost::system::error_code ec;
    http::read(stream, buffer, request, ec);
    if (ec) return;  // A connection that only picked the address.
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    const Reply reply = handler_(request);
    http::response<http::string_body> response(static_cast<http::status>(reply.status), 11);
    for (const auto& [name, value] : reply.headers) response.set(name, value);
    response.body() = reply.body;
    response.keep_alive(false);
    response.prepare_payload();
    http::write(stream, response, ec);
  }

  std::function<Reply(const Request&)> handler_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::optional<asio::ssl::context> tls_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::atomic<int> accepted_ = 0;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::thread thread_;
};

std::string Gzip(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Paragraphs(int count) {
  std::string html = "<html><body>";
  for (int i = 0; i < count; ++i) html += fmt::format("<p>paragraph {} \xC3\xA9t\xC3\xA9 \xE6\x97\xA5</p>", i);
  return html + "</body></html>";
}

// The routes every plain and TLS listener answers; "/stall" answers once
// `released` is ready (or after a minute).
Reply Route(const Request& r, const std::function<std::uint16_t()>& plain_port,
            const std::shared_future<void>& released = {}) {
  const std::string target(r.target());
  if (target == "/stall") {
    if (released.valid()) (void)released.wait_for(std::chrono::minutes(1));
    return {.body = "late"};
  }
  if (target == "/page") return {.headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = Paragraphs(40000)};
  if (target == "/short") {
    return {.headers = {{"Content-Type", "text/html"}}, .body = "<html><body><p>short</p></body></html>"};
  }
  if (target == "/cp1252") {
    std::string body = "<html><body><p>\x93quoted\x94 caf\xE9 costs \x80" "5.</p>";
    for (int i = 0; i < 8; ++i) body += "<p>more words on a line of their own</p>";
    return {.headers = {{"Content-Type", "text/html; charset=windows-1252"}}, .body = body + "</body></html>"};
  }
  if (target == "/gbk") {
    std::string body = "<html><head><meta charset=\"gbk\"></head><body><p>\xD6\xD0\xCE\xC4</p>";
    for (int i = 0; i < 8; ++i) body += "<p>more words on a line of their own</p>";
    return {.headers = {{"Content-Type", "text/html"}}, .body = body + "</body></html>"};
  }
  if (target == "/big-text") {
    std::string body;
    while (body.size() < 300 * 1024) body += "\xE6\x97\xA5\xE6\x9C\xAC ";
    return {.headers = {{"Content-Type", "text/plain"}}, .body = body};
  }
  if (target == "/binary") return {.headers = {{"Content-Type", "application/octet-stream"}}, .body = "ab\xFF\xFE"};
  if (target == "/gzip") {
    if (r[http::field::accept_encoding] != "gzip") {
      return {.headers = {{"Content-Type", "text/plain"}}, .body = "identity"};
    }
    return {.headers = {{"Content-Type", "text/plain"}, {"Content-Encoding", "gzip"}},
            .body = Gzip("decompressed text")};
  }
  if (target == "/missing") return {.status = 404, .headers = {{"Content-Type", "text/plain"}}, .body = "no such page"};
  if (target == "/echo") {
    json seen = json::object();
    for (const auto& field : r) seen[std::string(field.name_string())] = std::string(field.value());
    seen["method"] = std::string(r.method_string());
    seen["body"] = r.body();
    return {.headers = {{"Content-Type", "application/json"}}, .body = seen.dump()};
  }
  // /hop/<n>: n more redirects before the echo.
  if (target.starts_with("/hop/")) {
    const int n = std::stoi(target.substr(5));
    return {.status = 302, .headers = {{"Location", n <= 1 ? "/echo" : fmt::format("/hop/{}", n - 1)}}};
  }
  if (target.starts_with("/redirect?to=")) return {.status = 302, .headers = {{"Location", target.substr(13)}}};
  if (target == "/to-http") {
    return {.status = 301, .headers = {{"Location", fmt::format("http://public.test:{}/echo", plain_port())}}};
  }
  return {.status = 404};
}

class WebSourceFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plain_.listening());
    ASSERT_TRUE(tls_server_.listening());
    ASSERT_TRUE(loopback_.listening());
    certificate_.WritePem(ca_file_);
  }

  // The answers of the test resolver; "flip.test" answers a public address
  // once, then loopback.
  Result<std::vector<netproxy::IP>> Lookup(std::string_view host) {
    ++lookups_[std::string(host)];
    if (auto ip = netproxy::ParseIP(host)) return std::vector{*ip};
    if (host == "public.test" || host == "www.public.test") return std::vector{netproxy::IP::V4(203, 0, 113, 7)};
    if (host == "other.test") return std::vector{netproxy::IP::V4(203, 0, 113, 8)};
    if (host == "private.test") return std::vector{netproxy::IP::V4(10, 0, 0, 5)};
    if (host == "mixed.test") return std::vector{netproxy::IP::V4(203, 0, 113, 7), netproxy::IP::V4(192, 168, 1, 1)};
    if (host == "flip.test") {
      if (lookups_[std::string(host)] == 1) return std::vector{netproxy::IP::V4(203, 0, 113, 7)};
      return std::vector{netproxy::IP::V4(127, 0, 0, 2)};
    }
    return Fail(fmt::format("lookup {}: no such host", host));
  }

  FetchOptions Options() {
    return {.lookup = [this](const ctx::Context&, std::string_view host) { return Lookup(host); },
            // The documentation addresses stand for the listeners on 127.0.0.2.
            .dial = [](const ctx::Context& c, std::string_view network, std::string_view address) {
              auto [host, port] = *netproxy::SplitHostPort(address);
              if (host.starts_with("203.0.113.")) host = "127.0.0.2";
              return netproxy::Dialer{.timeout = std::chrono::seconds(30)}.DialContext(
                  c, network, netproxy::JoinHostPort(host, port));
            },
            .ca_file_for_test = ca_file_.string()};
  }

  Result<json> Fetch(const json& arguments) {
    const std::string answer = TRY(WebSourceFetch(ctx::Context::Background(), arguments.dump(), Options()));
    return json::parse(answer);
  }

  int AllAccepted() const {
    return plain_.accepted() + tls_server_.accepted() + loopback_.accepted() +
           (loopback6_.listening() ? loopback6_.accepted() : 0);
  }

  std::string PlainURL(std::string_view path, std::string_view host = "public.test") const {
    return fmt::format("http://{}:{}{}", host, plain_.port(), path);
  }
  std::string TLSURL(std::string_view path) const {
    return fmt::format("https://public.test:{}{}", tls_server_.port(), path);
  }

  testsupport::TempHome home_;
  std::filesystem::path ca_file_ = home_.root() / "ca.pem";
  testsupport::TestCertificate certificate_{"DNS:public.test"};
  std::map<std::string, int> lookups_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  TestServer plain_{"127.0.0.2",
                    [this](const Request& r) { return Route(r, [this] { return plain_.port(); }, released_); }};
  TestServer tls_server_{"127.0.0.2", [this](const Request& r) { return Route(r, [this] { return plain_.port(); }); },
                         &certificate_};
  // Plain listeners on the loopback addresses the guards must never reach.
  TestServer loopback_{"127.0.0.1", [](const Request&) { return Reply{.body = "reached"}; }};
  TestServer loopback6_{"::1", [](const Request&) { return Reply{.body = "reached"}; }};
};

TEST_F(WebSourceFetchTest, RefusesNonPublicTargetsWithoutConnecting) {
  const std::uint16_t port = loopback_.port();
  const std::uint16_t port6 = loopback6_.listening() ? loopback6_.port() : port;
  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {fmt::format("http://localhost:{}/", port), kNotPublic},
      {fmt::format("http://api.localhost:{}/", port), kNotPublic},
      {fmt::format("http://[::1]:{}/", port6), kNotPublic},
      {fmt::format("http://[::ffff:127.0.0.1]:{}/", port), kNotPublic},
      {fmt::format("http://127.0.0.1:{}/", port), kNotPublic},
      {fmt::format("http://127.0.0.2:{}/page", plain_.port()), kNotPublic},
      {fmt::format("http://2130706433:{}/", port), kNotPublic},
      {fmt::format("http://0x7f.1:{}/", port), kNotPublic},
      {fmt::format("http://0177.0.0.1:{}/", port), kNotPublic},
      {"http://10.0.0.5/", kNotPublic},
      {"http://169.254.169.254/latest/meta-data/", kNotPublic},
      {"http://100.64.0.1/", kNotPublic},
      {"http://[64:ff9b::a00:5]/", kNotPublic},
      {"http://[2002:a00:5::1]/", kNotPublic},
      {"http://[fe80::1]/", kNotPublic},
      {"http://private.test/", kNotPublic},
      {"http://mixed.test/", kNotPublic},
      {"http://nowhere.test/", "could not resolve host"},
      {"https:///nohost", "url host is empty"},
      {"ftp://public.test/", "only http and https urls are supported"},
      {"file:///etc/passwd", "only http and https urls are supported"},
      {"http://public.test/%2577ebcred:key",
       "credential placeholders are disabled until they can be bound to a trusted web source"},
      {"   ", "url is required"},
      {"http://[::1", "invalid url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto answer = Fetch({{"url", c.url}});
    ASSERT_FALSE(answer.has_value()) << answer->dump();
    EXPECT_EQ(answer.error().Text(), c.error);
  }
  EXPECT_EQ(AllAccepted(), 0);
}

TEST_F(WebSourceFetchTest, RefusesBadArgumentsBeforeAnyRequest) {
  const struct {
    const char* name;
    std::string arguments;
    std::string error;
  } cases[] = {
      {"not an object", "[1]", "invalid arguments"},
      {"not JSON", "{", "invalid arguments"},
      {"url not text", R"({"url": 5})", "invalid arguments"},
      {"header value not text", R"({"url": "http://public.test/", "headers": {"A": 1}})", "invalid arguments"},
      {"no url", "{}", "url is required"},
      {"method", R"({"url": "http://public.test/", "method": " post "})", "unsupported method \"POST\""},
      {"marker in a header behind an escape", R"({"url": "http://public.test/", "headers": {"X": "%77ebcred:k"}})",
       "credential placeholders are disabled until they can be bound to a trusted web source"},
      {"marker in the body", R"({"url": "http://public.test/", "body": "WEBCRED:k"})",
       "credential placeholders are disabled until they can be bound to a trusted web source"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = WebSourceFetch(ctx::Context::Background(), c.arguments, Options());
    ASSERT_FALSE(answer.has_value()) << *answer;
    EXPECT_EQ(answer.error().Text(), c.error);
  }
  json too_many = {{"url", PlainURL("/echo")}, {"headers", json::object()}};
  for (int i = 0; i < 25; ++i) too_many["headers"][fmt::format("X-H{}", i)] = "v";
  auto answer = Fetch(too_many);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().Text(), "too many headers (max 24)");
  EXPECT_EQ(AllAccepted(), 0);
}

TEST_F(WebSourceFetchTest, RefusesRedirectsThatLeaveThePublicWeb) {
  const struct {
    std::string name;
    std::string url;
    std::string error;
  } cases[] = {
      {"to a private address", PlainURL("/redirect?to=http://10.0.0.5/"), kNotPublic},
      {"to a loopback name", PlainURL(fmt::format("/redirect?to=http://localhost:{}/", loopback_.port())), kNotPublic},
      {"to a name of a private address", PlainURL("/redirect?to=http://private.test/"), kNotPublic},
      {"to another scheme", PlainURL("/redirect?to=ftp://public.test/"),
       "redirect would downgrade the request scheme"},
      {"with credentials", PlainURL(fmt::format("/redirect?to=http://u:p@public.test:{}/echo", plain_.port())),
       "redirect target must not contain credentials"},
      {"https down to http", TLSURL("/to-http"), "redirect would downgrade the request scheme"},
      {"a fifth redirect", PlainURL("/hop/5"), "too many redirects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t echoes_before = plain_.requests().size();
    auto answer = Fetch({{"url", c.url}});
    ASSERT_FALSE(answer.has_value()) << answer->dump();
    EXPECT_TRUE(answer.error().Text().ends_with(c.error)) << answer.error().Text();
    if (std::string(c.error) != kNotPublic) {
      EXPECT_TRUE(answer.error().Text().starts_with("fetch failed: "));
    }
    // The refused hop was never requested.
    for (size_t i = echoes_before; i < plain_.requests().size(); ++i) EXPECT_NE(plain_.requests()[i].target(), "/echo");
  }
  EXPECT_EQ(loopback_.accepted(), 0);
  // Four redirects are still followed.
  auto followed = Fetch({{"url", PlainURL("/hop/4")}});
  ASSERT_TRUE(followed.has_value()) << followed.error().Text();
  EXPECT_EQ((*followed)["status"], 200);
}

TEST_F(WebSourceFetchTest, RefusesANameThatRebindsAfterTheCheck) {
  auto answer = Fetch({{"url", PlainURL("/page", "flip.test")}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().Text(), kNotPublic);
  EXPECT_GE(lookups_["flip.test"], 2);  // The connection looked again, and refused what it found.
  EXPECT_EQ(AllAccepted(), 0);
}

TEST_F(WebSourceFetchTest, AnswersBodies) {
  const struct {
    std::string name;
    json arguments;
    int status;
    std::string content_type;
    bool extracted;
    bool truncated;
    std::function<void(const std::string&)> body;
  } cases[] = {
      {"a long page is extracted and cut on a character", {{"url", PlainURL("/page")}}, 200,
       "text/html; charset=utf-8", true, true,
       [](const std::string& body) {
         EXPECT_LE(body.size(), 32768u);
         EXPECT_GT(body.size(), 32000u);
         EXPECT_TRUE(utf8::ValidUTF8(body));
         EXPECT_TRUE(body.starts_with("paragraph 0 \xC3\xA9t\xC3\xA9 \xE6\x97\xA5\nparagraph 1"));
       }},
      {"windows-1252", {{"url", PlainURL("/cp1252")}}, 200, "text/html; charset=windows-1252", true, false,
       [](const std::string& body) {
         EXPECT_TRUE(body.starts_with("\xE2\x80\x9Cquoted\xE2\x80\x9D caf\xC3\xA9 costs \xE2\x82\xAC" "5.\n")) << body;
       }},
      {"GBK declared in a meta tag", {{"url", PlainURL("/gbk")}}, 200, "text/html", true, false,
       [](const std::string& body) { EXPECT_TRUE(body.starts_with("\xE4\xB8\xAD\xE6\x96\x87\n")) << body; }},
      {"too little text gives the markup", {{"url", PlainURL("/short")}}, 200, "text/html", false, false,
       [](const std::string& body) { EXPECT_EQ(body, "<html><body><p>short</p></body></html>"); }},
      {"a long text is cut on a character", {{"url", PlainURL("/big-text")}}, 200, "text/plain", false, true,
       [](const std::string& body) {
         EXPECT_LE(body.size(), 32768u);
         EXPECT_GT(body.size(), 32760u);
         EXPECT_TRUE(utf8::ValidUTF8(body));
       }},
      {"binary bytes are written as U+FFFD", {{"url", PlainURL("/binary")}}, 200, "application/octet-stream", false,
       false, [](const std::string& body) { EXPECT_EQ(body, "ab\xEF\xBF\xBD\xEF\xBF\xBD"); }},
      {"gzip asked for and undone", {{"url", PlainURL("/gzip")}}, 200, "text/plain", false, false,
       [](const std::string& body) { EXPECT_EQ(body, "decompressed text"); }},
      {"a caller's Accept-Encoding is passed on as is",
       {{"url", PlainURL("/gzip")}, {"headers", {{"accept-encoding", "identity"}}}}, 200, "text/plain", false, false,
       [](const std::string& body) { EXPECT_EQ(body, "identity"); }},
      {"an error status is an answer", {{"url", PlainURL("/missing")}}, 404, "text/plain", false, false,
       [](const std::string& body) { EXPECT_EQ(body, "no such page"); }},
      {"HEAD", {{"url", PlainURL("/missing")}, {"method", "head"}}, 404, "text/plain", false, false,
       [](const std::string& body) { EXPECT_EQ(body, ""); }},
      {"over TLS", {{"url", TLSURL("/short")}}, 200, "text/html", false, false,
       [](const std::string& body) { EXPECT_EQ(body, "<html><body><p>short</p></body></html>"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = Fetch(c.arguments);
    ASSERT_TRUE(answer.has_value()) << answer.error().Text();
    EXPECT_EQ((*answer)["status"], c.status);
    EXPECT_EQ(answer->value("content_type", ""), c.content_type);
    EXPECT_EQ(answer->contains("extracted"), c.extracted);
    EXPECT_EQ(answer->contains("truncated"), c.truncated);
    const std::string body = (*answer)["body"];
    if (c.name != "binary bytes are written as U+FFFD") {
      EXPECT_EQ((*answer)["bytes"], body.size());
    }
    c.body(body);
  }
}

TEST_F(WebSourceFetchTest, TheWholeExchangeIsBounded) {
  FetchOptions options = Options();
  options.exchange_timeout = std::chrono::milliseconds(300);
  auto answer = WebSourceFetch(ctx::Context::Background(), json{{"url", PlainURL("/stall")}}.dump(), options);
  release_.set_value();
  ASSERT_FALSE(answer.has_value()) << *answer;
  EXPECT_TRUE(answer.error().Text().starts_with("fetch failed: ")) << answer.error().Text();
}

TEST_F(WebSourceFetchTest, SendsTheCallersHeadersButNotItsFraming) {
  auto answer = Fetch({{"url", PlainURL("/echo")},
                       {"headers",
                        {{"x-custom-thing", "one"},
                         {"Host", "evil.test"},
                         {"Content-Length", "999"},
                         {"Transfer-Encoding", "chunked"},
                         {"Trailer", "X"}}},
                       {"body", "payload"}});
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  const json seen = json::parse(std::string((*answer)["body"]));
  EXPECT_EQ(seen["X-Custom-Thing"], "one");
  EXPECT_EQ(seen["Host"], fmt::format("public.test:{}", plain_.port()));
  EXPECT_EQ(seen["Content-Length"], "7");
  EXPECT_EQ(seen["body"], "payload");
  EXPECT_FALSE(seen.contains("Transfer-Encoding"));
  EXPECT_FALSE(seen.contains("Trailer"));

  auto split = Fetch({{"url", PlainURL("/echo")}, {"headers", {{"X-A", "v\r\nX-Injected: 1"}}}});
  ASSERT_FALSE(split.has_value());
  EXPECT_TRUE(split.error().Text().starts_with("fetch failed: invalid header field value")) << split.error().Text();
}

TEST_F(WebSourceFetchTest, CredentialsStayWithTheFirstHostAndItsSubdomains) {
  const struct {
    std::string name;
    std::string target;
    bool kept;
  } cases[] = {
      {"same host", fmt::format("http://public.test:{}/echo", plain_.port()), true},
      {"subdomain", fmt::format("http://www.public.test:{}/echo", plain_.port()), true},
      {"other host", fmt::format("http://other.test:{}/echo", plain_.port()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = Fetch({{"url", PlainURL("/redirect?to=" + c.target)},
                         {"headers", {{"Authorization", "Bearer t"}, {"Cookie", "c=1"}, {"X-Other", "kept"}}}});
    ASSERT_TRUE(answer.has_value()) << answer.error().Text();
    const json seen = json::parse(std::string((*answer)["body"]));
    EXPECT_EQ(seen.contains("Authorization"), c.kept);
    EXPECT_EQ(seen.contains("Cookie"), c.kept);
    EXPECT_EQ(seen["X-Other"], "kept");
  }
}

}  // namespace
}  // namespace zolt::sessionmcp::webfetch
