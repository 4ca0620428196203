#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/netproxy/http.h"

namespace zolt::netproxy {
namespace {

constexpr int kDefaultMaxRedirects = 10;
constexpr std::size_t kDrainLimit = 64 * 1024 + 1;

// "Get", "Post", ...: how errors name the method.
std::string MethodWord(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    const auto c = static_cast<unsigned char>(method[i]);
    out += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

Error RequestError(const Request& request, const Error& cause) {
  return errors::WrapText(fmt::format("{} \"{}\": {}", MethodWord(request.method), request.url.String(), cause.Text()),
                          cause);
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whether the request carries credentials of its own, which a redirect could
// hand to another server.
bool CarriesSecret(const Request& request) {
  return request.header.Has("Authorization") || request.header.Has("Proxy-Authorization") ||
         request.header.Has("Cookie");
}

// The body of a client response: closing it also ends the exchange's timeout.
class TimedBody final : public Body {
 public:
  TimedBody(std::unique_ptr<Body> inner, ctx::Canceler cancel) : inner_(std::move(inner)), cancel_(std::move(cancel)) {}
  ~TimedBody() override { Close(); }
  Result<size_t> Read(std::span<char> out) override { return inner_->Read(out); }
  void Close() override {
    inner_->Close();
    cancel_();
  }

 private:
  std::unique_ptr<Body> inner_;
  ctx::Canceler cancel_;
};

}  // namespace

bool IsHTTPToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
  });
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!IsHTTPToken(name)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

const Error ErrUseLastResponse = errors::New("use last response");

std::string Headers::Get(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    if (ascii::EqualFold(key, name)) return value;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : entries_) {
    if (ascii::EqualFold(key, name)) out.push_back(value);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::ranges::any_of(entries_, [&](const auto& e) { return ascii::EqualFold(e.first, name); });
}

void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  entries_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) { entries_.emplace_back(std::string(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const auto& e) { return ascii::EqualFold(e.first, name); });
}

Response::~Response() {
  if (body) body->Close();
}

Result<Request> NewRequest(const ctx::Context& context, std::string_view method, std::string_view url,
                           std::string body) {
  URL parsed = TRY(ParseURL(url));
  if (parsed.scheme.empty() || parsed.host.empty()) {
    return Fail(fmt::format("parse \"{}\": not an absolute URL with a host", url));
  }
  return Request{.method = std::string(method), .url = std::move(parsed), .body = std::move(body), .context = context};
}

void DrainAndClose(Body* body) {
  if (body == nullptr) return;
  char buf[16 * 1024];
  std::size_t total = 0;
  while (total < kDrainLimit) {
    auto n = body->Read(std::span<char>(buf, std::min(sizeof buf, kDrainLimit - total)));
    if (!n || *n == 0) break;
    total += *n;
  }
  body->Close();
}

Result<std::string> ReadAll(Body& body, std::size_t limit) {
  std::string out;
  char buf[32 * 1024];
  while (true) {
    const std::size_t n = TRY(body.Read(buf));
    if (n == 0) return out;
    if (out.size() + n > limit) return Fail(fmt::format("body exceeds {} bytes", limit));
    out.append(buf, n);
  }
}

Client::Client(std::shared_ptr<RoundTripper> transport, std::chrono::nanoseconds timeout,
               CheckRedirectFunc check_redirect)
    : transport_(std::move(transport)), timeout_(timeout), check_redirect_(std::move(check_redirect)) {}

Result<Response> Client::Get(const ctx::Context& context, std::string_view url) const {
  Request request = TRY(NewRequest(context, "GET", url));
  return Do(std::move(request));
}

Result<Response> Client::Do(Request request) const {
  // The overall timeout runs from here until the body is closed.
  ctx::Cancelable exchange = timeout_ > std::chrono::nanoseconds::zero()
                                 ? ctx::WithTimeout(request.context, timeout_)
                                 : ctx::WithCancel(request.context);
  request.context = exchange.context;
  const bool follow = (follow_credentialed_ && check_redirect_) || !CarriesSecret(request);
  std::vector<Request> via;
  Response response;
  while (true) {
    if (!via.empty()) {
      const Request& last = via.back();
      const std::string location = response.header.Get("Location");
      if (location.empty()) break;
      auto target = last.url.ResolveReference(location);
      if (!target) {
        exchange.cancel();
        return Fail(RequestError(last, Error(fmt::format("failed to parse Location header \"{}\": {}", location,
                                                         target.error().Text()))));
      }
      Request next{.method = last.method, .url = *target, .header = last.header, .body = last.body,
                   .context = exchange.context};
      if (response.status == 301 || response.status == 302 || response.status == 303) {
        if (next.method != "GET" && next.method != "HEAD") next.method = "GET";
        next.body.clear();
        next.header.Del("Content-Type");
        next.header.Del("Content-Length");
      }
      next.header.Del("Referer");
      // The referring page, unless that would leak an https address to http.
      if (!(last.url.scheme == "https" && next.url.scheme == "http")) {
        URL referer = last.url;
        referer.user.reset();
        referer.password.reset();
        referer.fragment.clear();
        next.header.Set("Referer", referer.String());
      }
      Result<void> allowed = check_redirect_ ? check_redirect_(next, via)
                                             : (via.size() >= kDefaultMaxRedirects
                                                    ? Result<void>(Fail("stopped after 10 redirects"))
                                                    : Result<void>());
      if (!allowed) {
        if (allowed.error().SameAs(ErrUseLastResponse)) break;
        DrainAndClose(response.body.get());
        exchange.cancel();
        return Fail(RequestError(next, allowed.error()));
      }
      DrainAndClose(response.body.get());
      request = std::move(next);
    }
    via.push_back(request);
    auto sent = transport_->RoundTrip(request);
    if (!sent) {
      exchange.cancel();
      return Fail(RequestError(request, sent.error()));
    }
    response = std::move(*sent);
    if (!follow || !IsRedirect(response.status)) break;
  }
  response.body = std::make_unique<TimedBody>(std::move(response.body), exchange.cancel);
  return response;
}

}  // namespace zolt::netproxy
