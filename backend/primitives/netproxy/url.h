#pragma once
// The URL value of the network layer: scheme, optional user information, host
// (with its port, as written), path, query and fragment, read and printed the
// way web clients do. Outgoing requests, proxy settings and redirects all use it.
// A plain value; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/contract/errors/result.h"

namespace zolt::netproxy {

struct URL {
  std::string scheme;    // Lower case; empty for a relative reference.
  std::string opaque;    // "scheme:opaque" forms without "//" (host:port typed bare).
  std::optional<std::string> user;      // Decoded; present when "@" was written.
  std::optional<std::string> password;  // Decoded; present when "user:" was written.
  std::string host;      // Host and optional ":port"; IPv6 literals keep their brackets.
  std::string path;      // As written (still escaped).
  std::string raw_query;  // Without the "?".
  bool force_query = false;  // A "?" with nothing after it.
  std::string fragment;  // Without the "#".

  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port as written, or "" when none.
  std::string Port() const;
  // The canonical text: scheme, "//", escaped user information, host, path,
  // query and fragment.
  std::string String() const;
  // `ref` resolved against this URL (redirect targets).
  Result<URL> ResolveReference(std::string_view ref) const;
};

// Parses an absolute URL or a relative reference. Errors read
//   parse "<text>": <reason>
// (missing protocol scheme, invalid port, invalid character in host name, ...).
[[nodiscard]] Result<URL> ParseURL(std::string_view text);

// A path as written with its %XX escapes decoded ("+" stays). Error on a bad
// escape: invalid URL escape "%zz".
[[nodiscard]] Result<std::string> PathUnescape(std::string_view path);

// The name=value pairs of a form-encoded query, in order ("+" is a blank,
// %XX decoded, empty pairs skipped). Errors: a bad escape, or
//   invalid semicolon separator in query
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view raw_query);

// `text` as one query component: letters, digits and "-_.~" kept, a blank
// as "+", every other byte as %XX.
std::string QueryEscape(std::string_view text);

// "host:port", with an IPv6 host put in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Splits "host:port" or "[v6]:port". Errors name the address like
//   address <text>: missing port in address
[[nodiscard]] Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

}  // namespace zolt::netproxy
