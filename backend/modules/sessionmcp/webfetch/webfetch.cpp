#include "backend/modules/sessionmcp/webfetch/webfetch.h"

#include <array>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include "backend/adapters/nethost/nethost.h"
#include "backend/modules/sessionmcp/listing/listing.h"
#include "backend/modules/sessionmcp/webfetch/charset.h"
#include "backend/modules/sessionmcp/webfetch/content_type.h"
#include "backend/modules/sessionmcp/webfetch/html_text.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/netproxy/transport.h"
#include "backend/primitives/quote/quote.h"

namespace zolt::sessionmcp::webfetch {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kCredentialMarker = "webcred:";
constexpr size_t kCredentialScanBudget = 8 * 1024 * 1024;
constexpr size_t kMaxHeaders = 24;
constexpr size_t kMaxRawBytes = 256 * 1024;
constexpr size_t kMaxBodyBytes = 32 * 1024;
constexpr size_t kMinExtractedBytes = 128;
constexpr int kMaxRequestsPerChain = 5;
constexpr auto kConnectTimeout = 10s;
constexpr auto kTLSHandshakeTimeout = 10s;

// The request's own framing and host come from the URL and the body only.
bool IsFramingHeader(std::string_view canonical) {
  return canonical == "Host" || canonical == "Content-Length" || canonical == "Transfer-Encoding" ||
         canonical == "Trailer";
}

struct Arguments {
  std::string url;
  std::string method;
  std::map<std::string, std::string> headers;
  std::string body;
};

// A text member: absent and null give "", any other non-text fails.
std::optional<std::string> TextMember(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<Arguments> DecodeArguments(std::string_view raw) {
  json value = json::parse(raw, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  if (value.is_null()) return Arguments{};
  if (!value.is_object()) return std::nullopt;
  Arguments args;
  auto url = TextMember(value, "url");
  auto method = TextMember(value, "method");
  auto body = TextMember(value, "body");
  if (!url || !method || !body) return std::nullopt;
  args.url = std::move(*url);
  args.method = std::move(*method);
  args.body = std::move(*body);
  if (const auto it = value.find("headers"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    for (const auto& [name, header] : it->items()) {
      if (header.is_null()) {
        args.headers[name] = "";
      } else if (header.is_string()) {
        args.headers[name] = header.get<std::string>();
      } else {
        return std::nullopt;
      }
    }
  }
  return args;
}

// The address a host written as a number means to browsers and to the C
// resolver ("2130706433", "0x7f.1", "017700000001"): one to four dotted
// parts, each decimal, octal (leading 0) or hex (0x), the last filling the
// remaining bytes. nullopt for anything else.
std::optional<netproxy::IP> NumericIPv4(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  std::array<std::uint64_t, 4> parts{};
  size_t count = 0;
  while (true) {
    const size_t dot = host.find('.');
    std::string_view part = host.substr(0, dot);
    if (part.empty() || count == parts.size()) return std::nullopt;
    int base = 10;
    if (part.size() > 1 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
      base = 16;
      part.remove_prefix(2);
    } else if (part.size() > 1 && part[0] == '0') {
      base = 8;
      part.remove_prefix(1);
    }
    std::uint64_t number = 0;
    if (!part.empty()) {
      const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), number, base);
      if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    }
    parts[count++] = number;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  std::uint64_t address = 0;
  for (size_t i = 0; i + 1 < count; ++i) {
    if (parts[i] > 255) return std::nullopt;
    address |= parts[i] << (8 * (3 - i));
  }
  if (parts[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  address |= parts[count - 1];
  return netproxy::IP::V4(static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
                          static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address));
}

// The public-host check, which also judges hosts written as numbers by the
// address they stand for, without a lookup.
nethost::HostGuard PublicHost(const netproxy::LookupFunc& lookup) {
  return [public_host = nethost::PublicHostGuard(lookup)](std::string_view host) -> Result<void> {
    if (auto numeric = NumericIPv4(ascii::TrimSpace(host)); numeric && nethost::IsBlockedIP(numeric)) {
      return Fail(nethost::ErrNotPublic);
    }
    return public_host(host);
  };
}

netproxy::LookupFunc LookupOf(const FetchOptions& options) {
  return options.lookup ? options.lookup : netproxy::SystemLookup();
}

// Whether `host` is `origin` or one of its subdomains.
bool WithinOrigin(std::string_view host, std::string_view origin) {
  const std::string h = ascii::Lower(host);
  const std::string o = ascii::Lower(origin);
  return h == o || (h.size() > o.size() && h.ends_with(o) && h[h.size() - o.size() - 1] == '.');
}

// A gzip-encoded body read decompressed.
class GzipBody final : public netproxy::Body {
 public:
  explicit GzipBody(std::unique_ptr<netproxy::Body> inner) : inner_(std::move(inner)) {
    ok_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzipBody() override {
    Close();
    if (ok_) inflateEnd(&stream_);
  }
  GzipBody(const GzipBody&) = delete;
  GzipBody& operator=(const GzipBody&) = delete;

  Result<size_t> Read(std::span<char> out) override {
    if (!ok_) return Fail("gzip: cannot start decompression");
    while (!ended_) {
      if (stream_.avail_in == 0 && !inner_done_) {
        const size_t n = TRY(inner_->Read(input_));
        if (n == 0) {
          inner_done_ = true;
        } else {
          started_ = true;
          stream_.next_in = reinterpret_cast<Bytef*>(input_.data());
          stream_.avail_in = static_cast<uInt>(n);
        }
      }
      if (!started_ && inner_done_) return size_t{0};  // No body at all (HEAD, 204).
      stream_.next_out = reinterpret_cast<Bytef*>(out.data());
      stream_.avail_out = static_cast<uInt>(out.size());
      const int status = inflate(&stream_, Z_NO_FLUSH);
      const size_t produced = out.size() - stream_.avail_out;
      if (status == Z_STREAM_END) ended_ = true;
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return Fail("gzip: invalid data");
      if (produced > 0) return produced;
      if (inner_done_ && stream_.avail_in == 0 && !ended_) return Fail("gzip: unexpected EOF");
    }
    return size_t{0};
  }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<netproxy::Body> inner_;
  z_stream stream_{};
  std::array<char, 32 * 1024> input_{};
  bool ok_ = false;
  bool started_ = false;
  bool inner_done_ = false;
  bool ended_ = false;
};

// Up to `limit` bytes of `body` and whether more followed.
Result<std::pair<std::string, bool>> ReadLimited(netproxy::Body& body, size_t limit) {
  std::string out;
  std::array<char, 32 * 1024> buffer{};
  while (out.size() <= limit) {
    const size_t want = std::min(buffer.size(), limit + 1 - out.size());
    const size_t n = TRY(body.Read(std::span<char>(buffer.data(), want)));
    if (n == 0) return std::pair{std::move(out), false};
    out.append(buffer.data(), n);
  }
  out.resize(limit);
  return std::pair{std::move(out), true};
}

}  // namespace

std::pair<std::string, bool> DecodeWebCredentialPercentEscapes(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return {std::string(text), false};
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  bool changed = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
      changed = true;
    } else {
      out += text[i];
    }
  }
  if (!changed) return {std::string(text), false};
  return {std::move(out), true};
}

bool ContainsWebCredentialMarker(std::string_view text) {
  size_t examined = 0;
  std::string current(text);
  while (true) {
    if (current.size() > kCredentialScanBudget - examined) return true;
    examined += current.size();
    if (ascii::Lower(current).find(kCredentialMarker) != std::string::npos) return true;
    auto [peeled, changed] = DecodeWebCredentialPercentEscapes(current);
    if (!changed) return false;
    current = std::move(peeled);
  }
}

bool ContainsWebCredentialMarkerInArgs(std::string_view url, std::string_view method,
                                       const std::map<std::string, std::string>& headers, std::string_view body) {
  if (ContainsWebCredentialMarker(method) || ContainsWebCredentialMarker(url) || ContainsWebCredentialMarker(body)) {
    return true;
  }
  for (const auto& [name, value] : headers) {
    if (ContainsWebCredentialMarker(name) || ContainsWebCredentialMarker(value)) return true;
  }
  return false;
}

netproxy::Client WebSourceClient(const FetchOptions& options) {
  const netproxy::LookupFunc lookup = LookupOf(options);
  const nethost::HostGuard guard = PublicHost(lookup);
  auto transport = std::make_shared<netproxy::Transport>();  // No proxy function: always direct.
  transport->options().tls_handshake_timeout = kTLSHandshakeTimeout;
  transport->options().ca_file_for_test = options.ca_file_for_test;
  netproxy::DialFunc connect =
      options.dial ? options.dial
                   : netproxy::Dialer{.timeout = kConnectTimeout, .keep_alive = 30s, .lookup = lookup}.AsFunc();
  transport->options().dial = nethost::GuardedDialContext(std::move(connect), guard, /*pin=*/true, lookup);
  netproxy::Client client(std::move(transport), options.exchange_timeout);
  client.SetCheckRedirect([policy = nethost::GuardedRedirectPolicyWithOptions(kMaxRequestsPerChain, guard, {})](
                              netproxy::Request& next, std::span<const netproxy::Request> via) -> Result<void> {
    TRY(policy(next, via));
    if (!WithinOrigin(next.url.Hostname(), via.front().url.Hostname())) {
      next.header.Del("Authorization");
      next.header.Del("Www-Authenticate");
      next.header.Del("Cookie");
    }
    return Ok();
  });
  client.FollowCredentialedRedirects();
  return client;
}

Result<std::string> WebSourceFetch(const ctx::Context& call, std::string_view arguments,
                                   const FetchOptions& options) {
  const std::optional<Arguments> args = DecodeArguments(arguments);
  if (!args) return Fail("invalid arguments");
  if (ContainsWebCredentialMarkerInArgs(args->url, args->method, args->headers, args->body)) {
    return Fail("credential placeholders are disabled until they can be bound to a trusted web source");
  }

  const std::string_view raw_url = ascii::TrimSpace(args->url);
  if (raw_url.empty()) return Fail("url is required");
  auto url = netproxy::ParseURL(raw_url);
  if (!url) return Fail("invalid url");
  const std::string scheme = ascii::Lower(url->scheme);
  if (scheme != "http" && scheme != "https") return Fail("only http and https urls are supported");
  const netproxy::LookupFunc lookup = LookupOf(options);
  if (auto allowed = PublicHost(lookup)(url->Hostname()); !allowed) return Fail(allowed.error());

  std::string method(ascii::TrimSpace(args->method));
  for (char& c : method) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (method.empty()) method = "GET";
  if (method != "GET" && method != "HEAD") return Fail(fmt::format("unsupported method {}", quote::Quote(method)));
  if (args->headers.size() > kMaxHeaders) return Fail(fmt::format("too many headers (max {})", kMaxHeaders));

  netproxy::Request request{.method = method, .url = std::move(*url), .header = {}, .body = args->body,
                            .context = call};
  for (const auto& [name, value] : args->headers) {
    // Names and values that would split the request's header block are refused.
    if (!netproxy::IsHTTPToken(name)) {
      return Fail(fmt::format("fetch failed: invalid header field name {}", quote::Quote(name)));
    }
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Fail(fmt::format("fetch failed: invalid header field value for {}", quote::Quote(name)));
    }
    const std::string canonical = netproxy::CanonicalHeaderKey(name);
    if (!IsFramingHeader(canonical)) request.header.Set(canonical, value);
  }
  const bool ask_gzip = !request.header.Has("Accept-Encoding");
  if (ask_gzip) request.header.Set("Accept-Encoding", "gzip");

  auto sent = WebSourceClient(options).Do(std::move(request));
  if (!sent) {
    if (errors::Is(sent.error(), nethost::ErrNotPublic)) return Fail(nethost::ErrNotPublic);
    return Fail(errors::Wrap(sent.error(), "fetch failed"));
  }
  netproxy::Response response = std::move(*sent);
  if (ask_gzip && ascii::EqualFold(ascii::TrimSpace(response.header.Get("Content-Encoding")), "gzip")) {
    response.body = std::make_unique<GzipBody>(std::move(response.body));
  }
  auto read = ReadLimited(*response.body, kMaxRawBytes);
  response.body->Close();
  if (!read) return Fail("could not read response");
  auto [raw, truncated] = std::move(*read);

  const std::string content_type = response.header.Get("Content-Type");
  std::string body;
  bool extracted = false;
  bool decoded = false;
  if (IsHTMLContentType(content_type)) {
    body = DecodeToUTF8(raw, content_type);
    decoded = true;
    if (LooksLikeHTML(body)) {
      ExtractedText text = HtmlToText(body);
      if (text.text.size() >= kMinExtractedBytes) {
        body = std::move(text.text);
        extracted = true;
        truncated = truncated || text.stopped_early;
      }
    }
  }
  if (!extracted) {
    if (!decoded) body = std::move(raw);
    if (truncated) body.resize(TrimTornTailRune(body).size());
  }
  if (body.size() > kMaxBodyBytes) {
    body.resize(TrimTornTailRune(std::string_view(body).substr(0, kMaxBodyBytes)).size());
    truncated = true;
  }

  nlohmann::ordered_json answer = {{"status", response.status}};
  if (!content_type.empty()) answer["content_type"] = content_type;
  answer["bytes"] = body.size();
  if (truncated) answer["truncated"] = true;
  if (extracted) answer["extracted"] = true;
  answer["body"] = std::move(body);
  return listing::MarshalToolJSON(answer);
}

}  // namespace zolt::sessionmcp::webfetch
