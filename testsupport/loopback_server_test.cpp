#include "testsupport/loopback_server.h"

#include <future>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

namespace zolt::testsupport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// One client connection; failures to connect or send throw, which fails the test.
class Client {
 public:
  explicit Client(const LoopbackServer& server, bool ipv6 = false) {
    socket_.connect(tcp::endpoint(asio::ip::make_address(ipv6 ? "::1" : "127.0.0.1"),
                                  server.port()));
  }

  void Write(http::verb method, const std::string& target, const std::string& body = "",
             const HttpHeaders& headers = {}) {
    http::request<http::string_body> request(method, target, 11);
    request.set(http::field::host, "127.0.0.1");
    for (const auto& [name, value] : headers) request.insert(name, value);
    request.body() = body;
    request.prepare_payload();
    http::write(socket_, request);
  }

  // Reads one response; `ec` tells why there was none.
  http::response<http::string_body> Read(boost::system::error_code& ec) {
    http::response<http::string_body> response;
    http::read(socket_, buffer_, response, ec);
    return response;
  }

  http::response<http::string_body> Send(http::verb method, const std::string& target,
                                         const std::string& body = "",
                                         const HttpHeaders& headers = {}) {
    Write(method, target, body, headers);
    boost::system::error_code ec;
    auto response = Read(ec);
    EXPECT_FALSE(ec.failed()) << ec.message();
    return response;
  }

  void WriteRaw(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // Raw bytes until `needle` has arrived or the connection ends.
  std::string ReadRawUntil(std::string_view needle) {
    while (raw_.find(needle) == std::string::npos) {
      char chunk[1024];
      boost::system::error_code ec;
      const size_t n = socket_.read_some(asio::buffer(chunk), ec);
      if (ec) break;
      raw_.append(chunk, n);
    }
    return raw_;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_{io_};
  beast::flat_buffer buffer_;
  std::string raw_;
};

TEST(LoopbackServer, AnswersFromRouteTableAndRecordsRequests) {
  LoopbackServer server;
  server.AddRoute({.method = "GET",
                   .path = "/v1/info",
                   .reply = {.headers = {{"X-Reply", "fixed"}}, .body = "{}"}});
  server.AddRoute({.method = "POST", .path = "/v1/info", .handler = [](const HttpRequest& r) {
                     return Reply{.status = 201, .body = "got " + r.body};
                   }});
  server.AddRoute({.path = "/files/", .prefix = true, .handler = [](const HttpRequest& r) {
                     return Reply{.body = r.Path() + "|" + r.Header("x-client")};
                   }});
  Result<void> started = server.Start();
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  EXPECT_EQ(server.url("/a"), "http://127.0.0.1:" + std::to_string(server.port()) + "/a");

  const struct {
    http::verb method;
    std::string target;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {http::verb::get, "/v1/info", "", 200, "{}"},
      {http::verb::post, "/v1/info", "hello", 201, "got hello"},
      {http::verb::get, "/files/a/b?x=1", "", 200, "/files/a/b|c1"},
      {http::verb::put, "/files/up", "data", 200, "/files/up|c1"},
      {http::verb::get, "/files", "", 404, "no route for /files"},
      {http::verb::delete_, "/v1/info", "", 404, "no route for /v1/info"},
  };
  Client client(server);  // One connection: it is kept alive throughout.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    auto response = client.Send(c.method, c.target, c.body, {{"X-Client", "c1"}});
    EXPECT_EQ(response.result_int(), static_cast<unsigned>(c.status));
    EXPECT_EQ(response.body(), c.reply);
  }

  const std::vector<HttpRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(cases[i].target);
    EXPECT_EQ(requests[i].method, std::string(http::to_string(cases[i].method)));
    EXPECT_EQ(requests[i].target, cases[i].target);
    EXPECT_EQ(requests[i].body, cases[i].body);
    EXPECT_EQ(requests[i].Header("X-CLIENT"), "c1");
  }

  // The latest matching route wins.
  server.AddRoute({.path = "/v1/info", .reply = {.status = 503, .body = "later"}});
  auto response = client.Send(http::verb::get, "/v1/info");
  EXPECT_EQ(response.result_int(), 503u);
  EXPECT_EQ(response.body(), "later");
  EXPECT_TRUE(response["X-Reply"].empty());
}

TEST(LoopbackServer, AnswersExpectContinueBeforeTheBody) {
  LoopbackServer server;
  server.AddRoute({.path = "/upload", .handler = [](const HttpRequest& r) {
                     return Reply{.body = "stored " + r.body};
                   }});
  ASSERT_TRUE(server.Start().has_value());
  Client client(server);
  client.WriteRaw(
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  const std::string interim = client.ReadRawUntil("\r\n\r\n");
  EXPECT_TRUE(interim.starts_with("HTTP/1.1 100 Continue\r\n")) << interim;
  client.WriteRaw("data");
  EXPECT_TRUE(client.ReadRawUntil("stored data").ends_with("stored data"));
}

TEST(LoopbackServer, StreamedBodyArrivesInParts) {
  LoopbackServer server;
  // Declared after the server, so it is destroyed first and a failed test does
  // not leave the handler waiting while the server joins it.
  std::promise<void> second_part;
  std::shared_future<void> release = second_part.get_future().share();
  server.AddRoute({.path = "/events", .stream = [release](const HttpRequest&, BodyStream& out) {
                     out.Begin(200, {{"Content-Type", "text/event-stream"}});
                     out.Write("data: 1\n\n");
                     release.wait();
                     out.Write("data: 2\n\n");
                   }});
  ASSERT_TRUE(server.Start().has_value());

  Client client(server);
  client.Write(http::verb::get, "/events");
  const std::string first = client.ReadRawUntil("data: 1\n\n");
  EXPECT_NE(first.find("Transfer-Encoding: chunked"), std::string::npos) << first;
  EXPECT_EQ(first.find("data: 2"), std::string::npos) << "second part came before release";
  second_part.set_value();
  const std::string all = client.ReadRawUntil("0\r\n\r\n");
  EXPECT_NE(all.find("data: 2\n\n"), std::string::npos) << all;
  EXPECT_TRUE(all.ends_with("\r\n0\r\n\r\n")) << all;

  // The connection stays usable after a finished stream.
  server.AddRoute({.path = "/next", .reply = {.body = "next"}});
  EXPECT_EQ(client.Send(http::verb::get, "/next").body(), "next");
}

TEST(LoopbackServer, CutBodyWithContentLength) {
  LoopbackServer server;
  server.AddRoute({.path = "/big.bin", .stream = [](const HttpRequest&, BodyStream& out) {
                     out.Begin(200, {{"Content-Length", "10"}});
                     out.Write("abcd");
                     out.CloseAfterHandler();
                   }});
  ASSERT_TRUE(server.Start().has_value());
  Client client(server);
  client.Write(http::verb::get, "/big.bin");
  boost::system::error_code ec;
  auto response = client.Read(ec);
  EXPECT_EQ(ec, http::error::partial_message) << ec.message();
}

TEST(LoopbackServer, CloseHangAndStop) {
  LoopbackServer server;
  server.AddRoute({.path = "/close", .action = RouteAction::kClose});
  server.AddRoute({.path = "/hang", .action = RouteAction::kHang});
  server.AddRoute({.path = "/slow", .stream = [](const HttpRequest&, BodyStream& out) {
                     out.Begin(200, {});
                     out.Write("started");
                     out.Pause(std::chrono::hours(1));  // Stop cuts it short.
                   }});
  ASSERT_TRUE(server.Start().has_value());

  Client closing(server);
  closing.Write(http::verb::get, "/close");
  boost::system::error_code ec;
  closing.Read(ec);
  EXPECT_EQ(ec, http::error::end_of_stream) << ec.message();

  Client hanging(server);
  hanging.Write(http::verb::get, "/hang");
  Client slow(server);
  slow.Write(http::verb::get, "/slow");
  EXPECT_NE(slow.ReadRawUntil("started").find("started"), std::string::npos);
  ASSERT_TRUE(server.WaitForRequests(3));

  server.Stop();  // Returns although a connection hangs and a stream pauses.
  server.Stop();
  hanging.Read(ec);
  EXPECT_EQ(ec, http::error::end_of_stream) << "the hanging route answered: " << ec.message();
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(LoopbackServer, ListensOnIpv6Loopback) {
  LoopbackServer server({.ipv6 = true});
  server.AddRoute({.path = "/", .reply = {.body = "six"}});
  Result<void> started = server.Start();
  if (!started.has_value()) GTEST_SKIP() << "no IPv6 loopback here: " << started.error().Text();
  EXPECT_EQ(server.url(), "http://[::1]:" + std::to_string(server.port()));
  Client client(server, /*ipv6=*/true);
  EXPECT_EQ(client.Send(http::verb::get, "/").body(), "six");
}

}  // namespace
}  // namespace zolt::testsupport
