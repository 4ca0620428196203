#pragma once
// The program's HTTP request and response values and the client that sends
// them. A Client follows redirects itself (every hop goes back through its
// redirect check and its transport's dial, so host guards see each one) and
// applies its overall timeout to the whole exchange, body included.
//
//   netproxy::Client client = TRY(netproxy::HTTPClient("", std::chrono::seconds(10)));
//   netproxy::Request request = TRY(netproxy::NewRequest(ctx, "GET", "https://example.com/x"));
//   netproxy::Response response = TRY(client.Do(std::move(request)));
//   std::string body = TRY(netproxy::ReadAll(*response.body, 1 << 20));

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/netproxy/url.h"

namespace zolt::netproxy {

// Header fields in order; names compare without regard to case.
class Headers {
 public:
  // The first value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name`.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Whether `text` is a non-empty run of the HTTP token characters (RFC 7230).
bool IsHTTPToken(std::string_view text);
// `name` with its first letter and every letter after "-" in upper case and
// the others in lower case; unchanged when it is not a token.
std::string CanonicalHeaderKey(std::string_view name);

// An outgoing request. The context bounds the whole exchange.
struct Request {
  std::string method = "GET";
  URL url{};
  Headers header{};
  std::string body{};
  ctx::Context context = ctx::Context::Background();
};

// A request for `url`, which must parse and be absolute.
[[nodiscard]] Result<Request> NewRequest(const ctx::Context& context, std::string_view method,
                                         std::string_view url, std::string body = "");

// A response body being received. Read blocks until bytes arrive, the body
// ends (0) or the exchange fails; Close gives the connection back (or drops
// it when the body was not read to its end). One thread at a time.
class Body {
 public:
  virtual ~Body() = default;
  virtual Result<size_t> Read(std::span<char> out) = 0;
  virtual void Close() = 0;
};

// A response. The body is closed when the response is destroyed.
struct Response {
  int status = 0;
  Headers header{};
  std::int64_t content_length = -1;  // -1 when the server declared none.
  std::unique_ptr<Body> body{};      // Never null for a response a client returns.
  Request request{};                 // The request (the last hop) that got this answer.

  Response() = default;
  Response(Response&&) noexcept = default;
  Response& operator=(Response&&) noexcept = default;
  ~Response();
};

// Reads the rest of `body`, failing with "body exceeds <limit> bytes" past `limit`.
[[nodiscard]] Result<std::string> ReadAll(Body& body, std::size_t limit);
// Reads and discards at most 65,537 bytes of `body`, then closes it. Null is
// ignored; errors are dropped.
void DrainAndClose(Body* body);

// Sends one request and returns its answer; no redirects are followed.
// Thread-safety: any thread, many requests at once.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Result<Response> RoundTrip(Request request) = 0;
};

// Decides before each redirect is followed: `next` is the request about to be
// made (and may be changed), `via` the requests made so far, oldest first.
// ErrUseLastResponse stops and returns the redirect response itself; any other
// error fails the exchange.
using CheckRedirectFunc = std::function<Result<void>(Request& next, std::span<const Request> via)>;
extern const Error ErrUseLastResponse;

class Client {
 public:
  // A zero timeout means no overall limit. Without a redirect check at most
  // 10 redirects are followed ("stopped after 10 redirects").
  explicit Client(std::shared_ptr<RoundTripper> transport, std::chrono::nanoseconds timeout = {},
                  CheckRedirectFunc check_redirect = {});

  // Sends `request` and follows redirects (301, 302, 303, 307, 308). A request
  // that carries credentials of its own (Authorization, Proxy-Authorization or
  // Cookie) never follows a redirect: its 3xx answer is returned as is, unless
  // the client follows credentialed redirects.
  // Errors read `<Method> "<url>": <cause>`, the cause kept for errors::Is.
  // Blocks; any thread.
  Result<Response> Do(Request request) const;
  Result<Response> Get(const ctx::Context& context, std::string_view url) const;

  const std::shared_ptr<RoundTripper>& transport() const { return transport_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }
  void SetCheckRedirect(CheckRedirectFunc check) { check_redirect_ = std::move(check); }
  // Lets requests with credentials follow redirects too; the redirect check
  // then decides which credentials each hop keeps.
  void FollowCredentialedRedirects() { follow_credentialed_ = true; }

 private:
  std::shared_ptr<RoundTripper> transport_;
  std::chrono::nanoseconds timeout_;
  CheckRedirectFunc check_redirect_;
  bool follow_credentialed_ = false;
};

// Given an outgoing request, the proxy that carries it (none: direct) or an error.
using ProxyFunc = std::function<Result<std::optional<URL>>(const Request& request)>;

}  // namespace zolt::netproxy
