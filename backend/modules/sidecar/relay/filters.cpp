#include "backend/modules/sidecar/relay/filters.h"

#include <algorithm>
#include <array>
#include <set>

#include "backend/modules/sidecar/relay/relay_errors.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/netproxy/ip.h"

namespace zolt::sidecar::relay {

const Error ErrRelayRequestInvalid = errors::New("gateway relay request is invalid");
const Error ErrRelayRequestBodyTooLarge = errors::New("gateway relay request body is too large");
const Error ErrRelayHeadersTooLarge = errors::New("gateway relay headers are too large");
const Error ErrRelayResponseInvalid = errors::New("gateway relay response is invalid");
const Error ErrRelayResponseBodyTooLarge = errors::New("gateway relay response body is too large");
const Error ErrEndpointNotReady = errors::New("gateway endpoint is not ready");
const Error ErrEndpointNotTrustedLoopback = errors::New("gateway endpoint is not trusted loopback");
const Error ErrRelayClosed = errors::New("gateway HTTP relay is closed");
const Error ErrScopeChangedBeforeDispatch = errors::New("mutation owner scope changed before dispatch");

namespace {

constexpr std::size_t kMaxPathBytes = 8192;

// Tab and every byte from 32 upwards except DEL.
bool IsFieldValue(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 32 && c != 127);
  });
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) {
      return Fail(ErrRelayRequestInvalid);
    }
    out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
    i += 2;
  }
  return out;
}

// The path as it goes on the request line: escapes already written stay, any
// byte a path may not carry bare is escaped.
std::string EscapePath(std::string_view raw) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size());
  for (const char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    const bool bare = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
                      std::string_view("-._~!$&'()*+,;=:@/%[]").find(ch) != std::string_view::npos;
    if (bare) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

const std::set<std::string, std::less<>>& RefusedRequestHeaders() {
  static const std::set<std::string, std::less<>> names = {
      "te",      "host",          "cookie",         "trailer",          "upgrade",           "connection",
      "keep-alive", "authorization", "content-length", "proxy-connection", "transfer-encoding", "proxy-authorization"};
  return names;
}

const std::set<std::string, std::less<>>& DroppedResponseHeaders() {
  static const std::set<std::string, std::less<>> names = {
      "te",         "trailer",       "upgrade",          "connection",        "keep-alive",
      "set-cookie", "authorization", "proxy-connection", "transfer-encoding", "proxy-authenticate"};
  return names;
}

// Counts header values and their bytes against the limits.
class HeaderBudget {
 public:
  explicit HeaderBudget(const HeaderLimits& limits) : limits_(limits) {}
  Result<void> Take(std::string_view name, std::string_view value) {
    ++count_;
    bytes_ += static_cast<std::int64_t>(name.size() + value.size());
    if (count_ > limits_.max_count || bytes_ > limits_.max_bytes) return Fail(ErrRelayHeadersTooLarge);
    return Ok();
  }

 private:
  HeaderLimits limits_;
  int count_ = 0;
  std::int64_t bytes_ = 0;
};

}  // namespace

Result<std::string> NormalizeRelayMethod(std::string_view method) {
  std::string upper(ascii::TrimSpace(method));
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static constexpr std::array<std::string_view, 7> kAllowed = {"GET",   "PUT",    "HEAD",   "POST",
                                                              "PATCH", "DELETE", "OPTIONS"};
  if (std::find(kAllowed.begin(), kAllowed.end(), upper) == kAllowed.end()) return Fail(ErrRelayRequestInvalid);
  return upper;
}

Result<RelayPath> ValidateRelayPath(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes || !path.starts_with("/api") || path.starts_with("//") ||
      path.find('#') != std::string_view::npos) {
    return Fail(ErrRelayRequestInvalid);
  }
  auto parsed = netproxy::ParseURL(path);
  if (!parsed || !parsed->scheme.empty() || !parsed->opaque.empty() || !parsed->host.empty() || parsed->user ||
      !parsed->fragment.empty()) {
    return Fail(ErrRelayRequestInvalid);
  }
  const std::string& raw = parsed->path;
  if (raw != "/api" && !raw.starts_with("/api/")) return Fail(ErrRelayRequestInvalid);
  const std::string escaped = EscapePath(raw);
  const std::string decoded = TRY(PercentDecode(escaped));
  if (decoded.find("//") != std::string::npos) return Fail(ErrRelayRequestInvalid);
  for (const char ch : decoded) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '%' || c == '\\' || c < 32 || c == 127) return Fail(ErrRelayRequestInvalid);
  }
  for (std::size_t start = 0; start <= decoded.size();) {
    const std::size_t slash = std::min(decoded.find('/', start), decoded.size());
    const std::string_view segment = std::string_view(decoded).substr(start, slash - start);
    if (segment == "." || segment == "..") return Fail(ErrRelayRequestInvalid);
    start = slash + 1;
  }
  return RelayPath{.escaped_path = escaped, .raw_query = parsed->raw_query};
}

Result<netproxy::Headers> CopyRequestHeaders(const HeaderMap& headers, const HeaderLimits& limits) {
  if (static_cast<std::int64_t>(headers.size()) > limits.max_count) return Fail(ErrRelayHeadersTooLarge);
  netproxy::Headers out;
  HeaderBudget budget(limits);
  for (const auto& [given, values] : headers) {
    const std::string name = netproxy::CanonicalHeaderKey(ascii::TrimSpace(given));
    if (!netproxy::IsHTTPToken(name) || RefusedRequestHeaders().contains(ascii::Lower(name))) return Fail(ErrRelayRequestInvalid);
    for (const std::string& value : values) {
      if (!IsFieldValue(value)) return Fail(ErrRelayRequestInvalid);
      TRY(budget.Take(name, value));
      out.Add(name, value);
    }
  }
  return out;
}

Result<HeaderMap> CopyResponseHeaders(const netproxy::Headers& headers, const HeaderLimits& limits) {
  HeaderMap grouped;
  for (const auto& [name, value] : headers.entries()) grouped[netproxy::CanonicalHeaderKey(name)].push_back(value);

  HeaderBudget budget(limits);
  std::set<std::string, std::less<>> named_by_connection;
  for (const auto& [name, values] : grouped) {
    if (!netproxy::IsHTTPToken(name)) return Fail(ErrRelayResponseInvalid);
    for (const std::string& value : values) {
      if (!IsFieldValue(value)) return Fail(ErrRelayResponseInvalid);
      TRY(budget.Take(name, value));
    }
    if (name != "Connection") continue;
    for (const std::string& value : values) {
      for (std::size_t start = 0; start <= value.size();) {
        const std::size_t comma = std::min(value.find(',', start), value.size());
        const std::string entry = netproxy::CanonicalHeaderKey(ascii::TrimSpace(std::string_view(value).substr(start, comma - start)));
        if (!netproxy::IsHTTPToken(entry)) return Fail(ErrRelayResponseInvalid);
        named_by_connection.insert(ascii::Lower(entry));
        start = comma + 1;
      }
    }
  }

  HeaderMap out;
  for (auto& [name, values] : grouped) {
    const std::string lower = ascii::Lower(name);
    if (DroppedResponseHeaders().contains(lower) || named_by_connection.contains(lower)) continue;
    out.emplace(name, std::move(values));
  }
  return out;
}

Result<std::string> ReadGatewayRelayBody(netproxy::Body& body, std::int64_t declared, std::int64_t max_bytes) {
  if (declared > max_bytes) return Fail(ErrRelayResponseBodyTooLarge);
  std::string out;
  if (declared >= 0) {
    out.resize(static_cast<std::size_t>(declared));
    std::size_t have = 0;
    while (have < out.size()) {
      const std::size_t n = TRY(body.Read(std::span<char>(out.data() + have, out.size() - have)));
      if (n == 0) return Fail("unexpected EOF");
      have += n;
    }
    return out;
  }
  const auto limit = static_cast<std::size_t>(max_bytes) + 1;
  char buf[32 * 1024];
  while (out.size() < limit) {
    const std::size_t n = TRY(body.Read(std::span<char>(buf, std::min(sizeof buf, limit - out.size()))));
    if (n == 0) return out;
    out.append(buf, n);
  }
  return Fail(ErrRelayResponseBodyTooLarge);
}

Result<netproxy::URL> ValidateLoopbackBase(std::string_view base) {
  std::string_view trimmed = ascii::TrimSpace(base);
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  auto url = netproxy::ParseURL(trimmed);
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->opaque.empty() ||
      url->Hostname().empty() || url->user || !url->raw_query.empty() || url->force_query ||
      !url->fragment.empty() || (!url->path.empty() && url->path != "/")) {
    return Fail(ErrEndpointNotTrustedLoopback);
  }
  const std::string host = url->Hostname();
  if (!ascii::EqualFold(host, "localhost")) {
    const auto ip = netproxy::ParseIP(host);
    if (!ip || !ip->IsLoopback()) return Fail(ErrEndpointNotTrustedLoopback);
  }
  url->path.clear();
  return *url;
}

}  // namespace zolt::sidecar::relay
