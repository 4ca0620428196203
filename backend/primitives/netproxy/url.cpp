#include "backend/primitives/netproxy/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "backend/primitives/ascii/ascii.h"

namespace zolt::netproxy {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }


Error ParseError(std::string_view text, std::string_view reason) {
  return Error(fmt::format("parse \"{}\": {}", text, reason));
}

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; the reason text on failure.
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
      const std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
      return Fail(fmt::format("invalid URL escape \"{}\"", bad));
    }
    out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

void AppendEscaped(std::string& out, char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto u = static_cast<unsigned char>(c);
  out += '%';
  out += kHex[u >> 4];
  out += kHex[u & 15];
}

// User information keeps letters, digits, "-._~" and "$&+,;="; the rest is escaped.
std::string EscapeUserinfo(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (IsAlnum(c) || std::string_view("-_.~$&+,;=").find(c) != std::string_view::npos) {
      out += c;
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

// A decoded host written back: only "%" needs its escape again.
std::string EscapeHost(std::string_view host) {
  std::string out;
  for (const char c : host) {
    if (c == '%') {
      out += "%25";
    } else {
      out += c;
    }
  }
  return out;
}

bool ValidUserinfo(std::string_view s) {
  return std::ranges::all_of(s, [](char c) {
    return IsAlnum(c) || std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
  });
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::ranges::all_of(port.substr(1), IsDigit);
}

// Whether an escaped byte may stand in a host once decoded: only what could
// be written there unescaped and means nothing to the URL's structure, so the
// host printed back is the host that was read. A "%" (an IPv6 zone's
// separator) may stand inside brackets only; String() escapes it again.
bool EscapedHostByteAllowed(unsigned char u, bool in_brackets) {
  if (u >= 0x80) return true;
  const char c = static_cast<char>(u);
  if (c == '%') return in_brackets;
  return IsAlnum(c) || std::string_view("-._~!$&'()*+,;=<>\"").find(c) != std::string_view::npos;
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    const std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) return Fail(fmt::format("invalid port \"{}\" after host", colon_port));
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) return Fail(fmt::format("invalid port \"{}\" after host", colon_port));
  }
  for (const char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || c == '%') continue;
    const bool ok = IsAlnum(c) || std::string_view("-._~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
    if (!ok) return Fail(fmt::format("invalid character \"{}\" in host name", std::string(1, c)));
  }
  std::string decoded = TRY(Unescape(host));
  const bool in_brackets = !host.empty() && host[0] == '[';
  for (size_t i = host.find('%'); i != std::string_view::npos; i = host.find('%', i + 3)) {
    const auto u = static_cast<unsigned char>(HexValue(host[i + 1]) * 16 + HexValue(host[i + 2]));
    if (!EscapedHostByteAllowed(u, in_brackets)) {
      return Fail(fmt::format("invalid URL escape \"{}\" in host name", host.substr(i, 3)));
    }
  }
  return decoded;
}

Result<void> ParseAuthority(std::string_view authority, URL& url) {
  const size_t at = authority.rfind('@');
  url.host = TRY(ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1)));
  if (at == std::string_view::npos) return Ok();
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Fail("invalid userinfo");
  const size_t colon = userinfo.find(':');
  url.user = TRY(Unescape(userinfo.substr(0, colon)));
  if (colon != std::string_view::npos) url.password = TRY(Unescape(userinfo.substr(colon + 1)));
  return Ok();
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view path) {
  if (path.empty()) return "";
  std::vector<std::string_view> out;
  size_t pos = 0;
  const bool absolute = path[0] == '/';
  if (absolute) pos = 1;
  bool trailing_slash = false;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view seg = path.substr(pos, next - pos);
    trailing_slash = false;
    if (seg == ".") {
      trailing_slash = true;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing_slash = true;
    } else {
      out.push_back(seg);
    }
    pos = next + 1;
  }
  std::string result = absolute ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  if (trailing_slash && !result.ends_with('/')) result += '/';
  return result;
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    const size_t close = h.find(']');
    if (close != std::string_view::npos) return std::string(h.substr(1, close - 1));
  }
  const size_t colon = h.rfind(':');
  if (colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  const size_t close = h.rfind(']');
  if (close != std::string_view::npos && close > colon) return "";
  if (!h.empty() && h[0] == '[' && (close == std::string_view::npos || colon < close)) return "";
  return std::string(h.substr(colon + 1));
}

std::string URL::String() const {
  std::string out;
  if (!opaque.empty()) {
    out = scheme + ":" + opaque;
  } else {
    if (!scheme.empty()) out += scheme + ":";
    if (!scheme.empty() || !host.empty() || user) {
      if (!host.empty() || !path.empty() || user) out += "//";
      if (user) {
        out += EscapeUserinfo(*user);
        if (password) out += ":" + EscapeUserinfo(*password);
        out += "@";
      }
      out += EscapeHost(host);
    }
    if (!path.empty() && path[0] != '/' && !host.empty()) out += "/";
    out += path;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

Result<URL> URL::ResolveReference(std::string_view text) const {
  URL ref = TRY(ParseURL(text));
  URL out = ref;
  if (ref.scheme.empty()) out.scheme = scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    out.path = RemoveDotSegments(ref.path);
    return out;
  }
  if (!ref.opaque.empty()) return out;
  out.user = user;
  out.password = password;
  out.host = host;
  if (ref.path.empty() && ref.raw_query.empty() && !ref.force_query) {
    out.raw_query = raw_query;
    out.force_query = force_query;
  }
  if (ref.path.empty()) {
    out.path = path;
  } else if (ref.path[0] == '/') {
    out.path = RemoveDotSegments(ref.path);
  } else {
    std::string base = path.empty() && !host.empty() ? "/" : path;
    const size_t slash = base.rfind('/');
    base = slash == std::string::npos ? "" : base.substr(0, slash + 1);
    out.path = RemoveDotSegments(base + ref.path);
    if (!out.path.empty() && out.path[0] != '/') out.path = "/" + out.path;
  }
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(ParseError(text, "invalid control character in URL"));
    }
  }
  URL url;
  std::string_view rest = text;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(ParseError(text, "missing protocol scheme"));
      url.scheme = ascii::Lower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (rest.ends_with('?') && std::ranges::count(rest, '?') == 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Fail(ParseError(text, "first path segment in URL cannot contain colon"));
    }
  }
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = "";
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto parsed = ParseAuthority(authority, url); !parsed) {
      return Fail(ParseError(text, parsed.error().Text()));
    }
  }
  if (auto decoded = Unescape(rest); !decoded) return Fail(ParseError(text, decoded.error().Text()));
  url.path = std::string(rest);
  return url;
}

Result<std::string> PathUnescape(std::string_view path) { return Unescape(path); }

Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const auto decode = [](std::string_view part) -> Result<std::string> {
    std::string plus_as_blank(part);
    std::ranges::replace(plus_as_blank, '+', ' ');
    return Unescape(plus_as_blank);
  };
  while (!raw_query.empty()) {
    const size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) return Fail(std::string("invalid semicolon separator in query"));
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string name = TRY(decode(pair.substr(0, eq)));
    std::string value = eq == std::string_view::npos ? std::string() : TRY(decode(pair.substr(eq + 1)));
    pairs.emplace_back(std::move(name), std::move(value));
  }
  return pairs;
}

std::string QueryEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) { return Fail(fmt::format("address {}: {}", address, why)); };
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!address.empty() && address[0] == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == address.size()) return fail("missing port in address");
    if (close + 1 != colon) return fail(address[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = address.substr(1, close - 1);
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (address.find('[', 1) != std::string_view::npos) return fail("unexpected '[' in address");
  return std::pair<std::string, std::string>(std::string(host), std::string(address.substr(colon + 1)));
}

}  // namespace zolt::netproxy
