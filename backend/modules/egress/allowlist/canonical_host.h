#pragma once
// The one canonical form of a host name or address that every egress
// decision, grant and settings entry uses. Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace zolt::egress {

// The canonical host of `text`, or nullopt when it has none: trimmed, port
// stripped ("[v6]:port", "name:port"), one trailing dot dropped, Unicode lower
// case; an IP address in its standard text (IPv4-mapped IPv6 as plain IPv4,
// IPv6 compressed as RFC 5952 writes it, a zone kept); otherwise each label
// checked and any label beyond ASCII written as "xn--" + Punycode. No further
// IDNA mapping is applied, on purpose: the form must not depend on a Unicode
// table version.
std::optional<std::string> CanonicalHost(std::string_view text);

// Whether `canonical` (a CanonicalHost answer) is an IP address.
bool IsCanonicalIP(std::string_view canonical);

// The canonical host of an upstream endpoint: a bare host (with optional
// port), or the host of a URL containing "://".
std::optional<std::string> UpstreamHost(std::string_view text);

// RFC 3492 Punycode of `code_points`; nullopt on overflow.
std::optional<std::string> PunycodeEncode(std::u32string_view code_points);

}  // namespace zolt::egress
