#include "backend/adapters/loopbackhttp/loopbackhttp.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "backend/adapters/loopbackhttp/loopbackhttp_beast.h"
#include "backend/primitives/netproxy/transport.h"

namespace zolt::loopbackhttp {
namespace {

namespace http = boost::beast::http;

TEST(JSONRPCBoundary, RefusalTable) {
  const struct {
    const char* name;
    BoundaryRequest request;
    bool require_json;
    int status;  // 0: passes.
    const char* body;
  } cases[] = {
      {"bracketed ::1 with a port, no Origin", {.method = "POST", .host = "[::1]:9700", .content_type = "application/json"},
       true, 0, ""},
      {"127.0.0.1 with a port", {.method = "GET", .host = "127.0.0.1:80"}, true, 0, ""},
      {"localhost without a port", {.method = "GET", .host = "localhost"}, true, 0, ""},
      {"LOCALHOST in capitals", {.method = "GET", .host = "LOCALHOST:9700"}, true, 403, "loopback only\n"},
      {"public host", {.method = "GET", .host = "example.com"}, true, 403, "loopback only\n"},
      {"127.0.0.2", {.method = "GET", .host = "127.0.0.2:1"}, true, 403, "loopback only\n"},
      {"Origin null", {.method = "GET", .host = "localhost:1", .origin = "null"}, true, 403, "cross-origin blocked\n"},
      {"foreign Origin", {.method = "GET", .host = "localhost:1", .origin = "https://evil.example"}, true, 403,
       "cross-origin blocked\n"},
      {"loopback Origin", {.method = "GET", .host = "localhost:1", .origin = " http://127.0.0.1:5173/app "}, true, 0,
       ""},
      {"cross-site fetch", {.method = "GET", .host = "localhost:1", .sec_fetch_site = " Cross-Site "}, true, 403,
       "cross-site fetch blocked\n"},
      {"same-site fetch", {.method = "GET", .host = "localhost:1", .sec_fetch_site = "same-origin"}, true, 0, ""},
      {"private-network preflight",
       {.method = "OPTIONS", .host = "localhost:1", .access_control_request_private_network = " TRUE"}, true, 403,
       "private-network preflight blocked\n"},
      {"any other OPTIONS", {.method = "OPTIONS", .host = "localhost:1"}, false, 403,
       "cors preflight not supported\n"},
      {"JSON with charset", {.method = "POST", .host = "localhost:1", .content_type = "Application/JSON; charset=utf-8"},
       true, 0, ""},
      {"text/plain POST", {.method = "POST", .host = "localhost:1", .content_type = "text/plain"}, true, 415,
       "content-type must be application/json\n"},
      {"no content type", {.method = "POST", .host = "localhost:1"}, true, 415,
       "content-type must be application/json\n"},
      {"JSON not required", {.method = "POST", .host = "localhost:1", .content_type = "text/plain"}, false, 0, ""},
      {"lower-case post is not POST", {.method = "post", .host = "localhost:1", .content_type = "text/plain"}, true, 0,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refusal = JSONRPCBoundaryRefusal(c.request, c.require_json);
    EXPECT_EQ(refusal ? refusal->status : 0, c.status);
    EXPECT_EQ(refusal ? refusal->body : "", c.body);
  }
}

// A one-connection Beast server that answers through the guard, and our own
// client on the other side.
TEST(JSONRPCBoundary, BeastServerRefusesCrossSiteCallers) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  std::thread server([&] {
    for (int answered = 0; answered < 2;) {
      asio::ip::tcp::socket socket(io);
      acceptor.accept(socket);
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> request;
      boost::system::error_code ec;
      http::read(socket, buffer, request, ec);
      if (ec) continue;  // A connection that only picked the address.
      ++answered;
      http::response<http::string_body> response;
      if (EnforceJSONRPCBoundary(response, request, true)) {
        response.result(http::status::ok);
        response.version(request.version());
        response.body() = "{\"ok\":true}";
        response.prepare_payload();
      }
      response.keep_alive(false);
      http::write(socket, response);
    }
  });

  netproxy::Transport transport;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/rpc";
  auto refused = *netproxy::NewRequest(ctx::Context::Background(), "POST", url, "{}");
  refused.header.Set("Content-Type", "application/json");
  refused.header.Set("Sec-Fetch-Site", "cross-site");
  auto response = transport.RoundTrip(std::move(refused));
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status, 403);
  EXPECT_EQ(response->header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response->header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(netproxy::ReadAll(*response->body, 100).value_or("?"), "cross-site fetch blocked\n");

  auto allowed = *netproxy::NewRequest(ctx::Context::Background(), "POST", url, "{}");
  allowed.header.Set("Content-Type", "application/json");
  response = transport.RoundTrip(std::move(allowed));
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(netproxy::ReadAll(*response->body, 100).value_or("?"), "{\"ok\":true}");
  server.join();
}

TEST(JSONRPCBoundary, LoopbackHostsAndURLs) {
  for (const char* host : {"::1", "[::1]", "localhost:1", "127.0.0.1", "[::1]:1"}) {
    SCOPED_TRACE(host);
    // "::1" and "[::1]" without a port lose their last segment to the port rule.
    const bool want = std::string_view(host) != "::1" && std::string_view(host) != "[::1]";
    EXPECT_EQ(IsLoopbackHost(host), want);
  }
  EXPECT_TRUE(IsLoopbackURL("https://localhost:8443/x"));
  EXPECT_TRUE(IsLoopbackURL("http://[::1]:3000"));
  EXPECT_FALSE(IsLoopbackURL("ftp://localhost"));
  EXPECT_FALSE(IsLoopbackURL("null"));
}

// A body of `size` bytes handed out in small reads.
class CountingBody final : public netproxy::Body {
 public:
  explicit CountingBody(std::size_t size, bool fail = false) : left_(size), fail_(fail) {}
  Result<size_t> Read(std::span<char> out) override {
    if (fail_) return Fail("boom");
    const size_t n = std::min({out.size(), left_, size_t{1000}});
    left_ -= n;
    read_ += n;
    return n;
  }
  void Close() override { closed_ = true; }
  std::size_t read_ = 0;
  bool closed_ = false;

 private:
  std::size_t left_;
  bool fail_;
};

TEST(DrainAndClose, ReadsAtMostSixtyFourKiBAndOneThenCloses) {
  CountingBody big(1 << 20);
  DrainAndClose(&big);
  EXPECT_EQ(big.read_, 65537u);
  EXPECT_TRUE(big.closed_);
  CountingBody small(10);
  DrainAndClose(&small);
  EXPECT_EQ(small.read_, 10u);
  EXPECT_TRUE(small.closed_);
  CountingBody failing(10, true);
  DrainAndClose(&failing);
  EXPECT_TRUE(failing.closed_);
  DrainAndClose(nullptr);
}

}  // namespace
}  // namespace zolt::loopbackhttp
