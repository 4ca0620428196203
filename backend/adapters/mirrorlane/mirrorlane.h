#pragma once
// The rules of the maker's CDN lanes: which origins a lane may be fetched
// from, how an object's URL under a lane is formed, and the check that every
// request (and every redirect target) stays inside the approved origin and
// the lane's prefix.
//
//   mirrorlane::Origin origin = TRY(mirrorlane::ProductionOrigin("https://cdn.example/downloads"));
//   std::string url = TRY(origin.ObjectURL("office-cli", {"releases", tag, "_complete"}));
//
// Thread-safety: origins are immutable values; any thread.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/primitives/netproxy/url.h"

namespace zolt::netproxy {
class RoundTripper;
}

namespace zolt::mirrorlane {

// "mirrorlane: zero Origin; construct one through ProductionOrigin or TestOrigin"
extern const Error ErrZeroOrigin;

// How long the mirror transport waits for response headers.
inline constexpr std::chrono::seconds kResponseHeaderTimeout{15};

// An approved CDN origin: its base URL (path without a trailing "/") and
// whether plain HTTP is allowed (loopback test origins only). A
// default-constructed origin is empty and fails every operation with
// ErrZeroOrigin.
class Origin {
 public:
  Origin() = default;

  bool IsZero() const { return !base_.has_value(); }
  bool AllowsHTTP() const { return allow_http_; }

  // The URL of the object `segments` under `lane`: the origin's path, "/",
  // the lane and the percent-escaped segments joined by "/". Every segment and
  // the lane must be non-empty, not "." or "..", free of "/" and "\" ("invalid
  // mirror path segment %q") and of "%2f", "%5c", "%2e" and "%25" in any case
  // ("pre-encoded mirror segment %q"); the result passes ValidateRequestURL.
  Result<std::string> ObjectURL(std::string_view lane, const std::vector<std::string>& segments) const;

  // Accepts `url` only when it has no user information, query or fragment,
  // the origin's scheme, host and effective port (HTTPS on 443 for a
  // production origin), a canonical path without dangerous encoding or dot
  // segments, at or below "<origin path>/<lane>".
  Result<void> ValidateRequestURL(const netproxy::URL& url, std::string_view lane) const;
  Result<void> ValidateRequestURL(std::string_view url, std::string_view lane) const;

 private:
  friend Result<Origin> ProductionOrigin(std::string_view raw);
  friend Result<std::map<std::string, Origin>> TestOrigins(const std::map<std::string, std::string>& raw);

  std::optional<netproxy::URL> base_;
  bool allow_http_ = false;
};

// An origin of the production CDN: HTTPS on port 443, no user information,
// query or fragment, a canonical path (trailing "/" dropped). Errors: the
// parse error, "origin contains forbidden URL components", "origin path is
// not canonical", "production origin must be HTTPS port 443".
Result<Origin> ProductionOrigin(std::string_view raw);

// Loopback origins for tests, by CDN id: http or https on 127.0.0.1, ::1 or
// localhost with an explicit port; otherwise like ProductionOrigin. Errors
// read "test origin %q: <cause>" with the causes "test origin must be
// loopback", "test origin scheme is invalid" and those of ProductionOrigin.
Result<std::map<std::string, Origin>> TestOrigins(const std::map<std::string, std::string>& raw);

// With a transport: a standard transport is copied with the 15 s
// response-header limit, any other is returned as it is. Without one: the
// program-wide mirror transport (the proxy-resolving transport with that
// limit), built once.
std::shared_ptr<netproxy::RoundTripper> OwnerTransport(std::shared_ptr<netproxy::RoundTripper> transport = nullptr);

}  // namespace zolt::mirrorlane
