#include "backend/adapters/mirrorlane/mirrorlane.h"

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/netproxy/clients.h"
#include "backend/primitives/netproxy/transport.h"
#include "backend/primitives/quote/quote.h"
#include "backend/primitives/sys/path.h"

namespace zolt::mirrorlane {
namespace {

// Encoded forms that would let a segment smuggle a separator, a dot segment or
// a second round of decoding past the checks.
constexpr std::array<std::string_view, 4> kDangerousEncodings = {"%2f", "%5c", "%2e", "%25"};

bool HasDangerousEncoding(std::string_view text) {
  const std::string lower = ascii::Lower(text);
  return std::ranges::any_of(kDangerousEncodings,
                             [&](std::string_view form) { return lower.find(form) != std::string::npos; });
}

bool HasForbiddenComponents(const netproxy::URL& url) {
  return url.user.has_value() || !url.raw_query.empty() || url.force_query || !url.fragment.empty();
}

// Whether cleaning leaves `path` as it is; the empty path (the host's root)
// counts as clean.
bool CleanUnchanged(std::string_view path) { return path.empty() || sys::CleanPath(path) == path; }

std::string EffectivePort(const netproxy::URL& url) {
  std::string port = url.Port();
  if (port.empty()) port = ascii::Lower(url.scheme) == "https" ? "443" : "80";
  return port;
}

// Letters, digits and "-._~" stay; every other byte becomes %XX.
std::string EscapeSegment(std::string_view segment) {
  std::string out;
  for (const char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<void> CheckSegment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == ".." || segment.find('/') != std::string_view::npos ||
      segment.find('\\') != std::string_view::npos) {
    return Fail(fmt::format("invalid mirror path segment {}", quote::Quote(segment)));
  }
  if (HasDangerousEncoding(segment)) {
    return Fail(fmt::format("pre-encoded mirror segment {}", quote::Quote(segment)));
  }
  return Ok();
}

// The checks every origin passes; the path loses its trailing "/".
Result<netproxy::URL> ParseOrigin(std::string_view raw) {
  netproxy::URL url = TRY(netproxy::ParseURL(raw));
  while (url.path.ends_with('/')) url.path.pop_back();
  if (HasForbiddenComponents(url) || !url.opaque.empty()) return Fail("origin contains forbidden URL components");
  if (url.path.find("//") != std::string::npos || url.path.find('\\') != std::string::npos ||
      HasDangerousEncoding(url.path) || !CleanUnchanged(url.path) || (!url.path.empty() && !url.path.starts_with('/'))) {
    return Fail("origin path is not canonical");
  }
  return url;
}

}  // namespace

const Error ErrZeroOrigin =
    errors::New("mirrorlane: zero Origin; construct one through ProductionOrigin or TestOrigin");

Result<std::string> Origin::ObjectURL(std::string_view lane, const std::vector<std::string>& segments) const {
  if (!base_) return Fail(ErrZeroOrigin);
  TRY(CheckSegment(lane));
  std::string path = base_->path;
  path += "/" + EscapeSegment(lane);
  for (const std::string& segment : segments) {
    TRY(CheckSegment(segment));
    path += "/" + EscapeSegment(segment);
  }
  netproxy::URL url = *base_;
  url.path = path;
  TRY(ValidateRequestURL(url, lane));
  return url.String();
}

Result<void> Origin::ValidateRequestURL(std::string_view url, std::string_view lane) const {
  if (!base_) return Fail(ErrZeroOrigin);
  const netproxy::URL parsed = TRY(netproxy::ParseURL(url));
  return ValidateRequestURL(parsed, lane);
}

Result<void> Origin::ValidateRequestURL(const netproxy::URL& url, std::string_view lane) const {
  if (!base_) return Fail(ErrZeroOrigin);
  if (HasForbiddenComponents(url) || !url.opaque.empty()) return Fail("request URL contains forbidden components");
  if (ascii::Lower(url.scheme) != ascii::Lower(base_->scheme) ||
      ascii::Lower(url.Hostname()) != ascii::Lower(base_->Hostname()) || EffectivePort(url) != EffectivePort(*base_)) {
    return Fail("request escaped approved origin");
  }
  if (!allow_http_ && (ascii::Lower(url.scheme) != "https" || EffectivePort(url) != "443")) {
    return Fail("production request is not HTTPS port 443");
  }
  if (HasDangerousEncoding(url.path)) return Fail("request path contains dangerous encoding");
  if (url.path.find("//") != std::string::npos || url.path.find('\\') != std::string::npos) {
    return Fail("request path is not canonical");
  }
  for (std::string_view segment : sys::SplitPath(url.path)) {
    if (segment == "." || segment == "..") return Fail("request path contains dot segment");
  }
  if (!CleanUnchanged(url.path)) return Fail("request path changes under canonicalization");
  if (!CleanUnchanged(base_->path)) return Fail("origin path changes under canonicalization");
  const std::string prefix = base_->path + "/" + EscapeSegment(lane);
  if (url.path != prefix && !url.path.starts_with(prefix + "/")) return Fail("request escaped lane prefix");
  return Ok();
}

Result<Origin> ProductionOrigin(std::string_view raw) {
  netproxy::URL url = TRY(ParseOrigin(raw));
  if (ascii::Lower(url.scheme) != "https" || EffectivePort(url) != "443") {
    return Fail("production origin must be HTTPS port 443");
  }
  Origin origin;
  origin.base_ = std::move(url);
  return origin;
}

Result<std::map<std::string, Origin>> TestOrigins(const std::map<std::string, std::string>& raw) {
  std::map<std::string, Origin> out;
  for (const auto& [id, text] : raw) {
    Result<netproxy::URL> parsed = [&]() -> Result<netproxy::URL> {
      netproxy::URL url = TRY(ParseOrigin(text));
      const std::string scheme = ascii::Lower(url.scheme);
      if (scheme != "http" && scheme != "https") return Fail("test origin scheme is invalid");
      const std::string host = ascii::Lower(url.Hostname());
      if ((host != "127.0.0.1" && host != "::1" && host != "localhost") || url.Port().empty()) {
        return Fail("test origin must be loopback");
      }
      return url;
    }();
    if (!parsed) {
      return Fail(errors::WrapText(fmt::format("test origin {}: {}", quote::Quote(id), parsed.error().Text()),
                                   parsed.error()));
    }
    Origin origin;
    origin.base_ = std::move(*parsed);
    origin.allow_http_ = true;
    out.emplace(id, std::move(origin));
  }
  return out;
}

std::shared_ptr<netproxy::RoundTripper> OwnerTransport(std::shared_ptr<netproxy::RoundTripper> transport) {
  if (transport) {
    const auto* standard = dynamic_cast<const netproxy::Transport*>(transport.get());
    if (standard == nullptr) return transport;
    netproxy::TransportOptions options = standard->options();
    options.response_header_timeout = kResponseHeaderTimeout;
    return std::make_shared<netproxy::Transport>(std::move(options));
  }
  // One mirror transport for the whole process, so its connections are shared.
  static const std::shared_ptr<netproxy::RoundTripper> shared = [] {
    std::shared_ptr<netproxy::Transport> t = netproxy::ProxyResolverTransport();
    t->options().response_header_timeout = kResponseHeaderTimeout;
    return std::shared_ptr<netproxy::RoundTripper>(std::move(t));
  }();
  return shared;
}

}  // namespace zolt::mirrorlane
