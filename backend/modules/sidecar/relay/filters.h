#pragma once
// The checks the gateway relay applies to what it sends and receives: the
// method, the API path, the caller's headers, the engine's answer headers, the
// answer body's size and the engine's base URL. Pure functions over values
// (the body reader blocks on its body); any thread. Every failure is one of
// the errors of relay_errors.h.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/primitives/netproxy/http.h"
#include "backend/primitives/netproxy/url.h"

namespace zolt::sidecar::relay {

// Header names to their values in order.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// The method trimmed and in upper case when it is one of GET, PUT, HEAD,
// POST, PATCH, DELETE and OPTIONS; else ErrRelayRequestInvalid.
Result<std::string> NormalizeRelayMethod(std::string_view method);

// An API path: "/api" or below it, at most 8192 bytes (query included), with
// no fragment, no empty, "." or ".." segment, and nothing left to unescape
// after one unescaping (so doubly escaped text is refused), no backslash and no
// control byte. The query passes unchanged. Else ErrRelayRequestInvalid.
struct RelayPath {
  std::string escaped_path;  // As it goes on the request line.
  std::string raw_query;
};
Result<RelayPath> ValidateRelayPath(std::string_view path);

struct HeaderLimits {
  int max_count = 0;  // Header values, counted over all names.
  int max_bytes = 0;  // The sum of name length plus value length over all values.
};

// The caller's headers under their canonical names, values in order. Refused
// whole (ErrRelayRequestInvalid) for a name that is not a token, a value with a
// control byte other than tab, or a hop-by-hop or credential header (TE, Host,
// Cookie, Trailer, Upgrade, Connection, Keep-Alive, Authorization,
// Content-Length, Proxy-Connection, Transfer-Encoding, Proxy-Authorization);
// ErrRelayHeadersTooLarge beyond `limits`.
Result<netproxy::Headers> CopyRequestHeaders(const HeaderMap& headers, const HeaderLimits& limits);

// The engine's answer headers the caller may see: hop-by-hop headers,
// Set-Cookie, Authorization, Proxy-Authenticate and every header that
// Connection names are dropped. ErrRelayResponseInvalid for a malformed name,
// value or Connection entry; ErrRelayHeadersTooLarge beyond `limits`.
Result<HeaderMap> CopyResponseHeaders(const netproxy::Headers& headers, const HeaderLimits& limits);

// Reads an answer body of `declared` bytes (-1: undeclared) of at most
// `max_bytes`: a declared length over the limit fails before anything is read;
// a declared length is read exactly (a shorter body fails with the read
// error); an undeclared one is read to at most the limit plus one byte.
// ErrRelayResponseBodyTooLarge past the limit. Blocks on `body`.
Result<std::string> ReadGatewayRelayBody(netproxy::Body& body, std::int64_t declared, std::int64_t max_bytes);

// The engine's base URL when it is a plain loopback origin: http or https,
// host "localhost" (any case) or a loopback IP, no user information, query,
// fragment or path (surrounding blanks and trailing "/" are dropped first).
// Else ErrEndpointNotTrustedLoopback.
Result<netproxy::URL> ValidateLoopbackBase(std::string_view base);

}  // namespace zolt::sidecar::relay
