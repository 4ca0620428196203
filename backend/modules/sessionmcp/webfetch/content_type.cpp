#include "backend/modules/sessionmcp/webfetch/content_type.h"

#include <algorithm>

#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/netproxy/http.h"

namespace zolt::sessionmcp::webfetch {
namespace {

void SkipBlanks(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// The leading run of token characters of `s`, taken off it.
std::string_view TakeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && netproxy::IsHTTPToken(s.substr(n, 1))) ++n;
  const std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A quoted string at the start of `s` (backslash escapes a byte), taken off it.
std::optional<std::string> TakeQuoted(std::string_view& s) {
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> MediaType::Parameter(std::string_view name) const {
  for (const auto& [key, value] : parameters) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<MediaType> ParseMediaType(std::string_view value) {
  std::string_view s = ascii::TrimSpace(value);
  const std::string_view type = TakeToken(s);
  if (type.empty() || s.empty() || s.front() != '/') return std::nullopt;
  s.remove_prefix(1);
  const std::string_view subtype = TakeToken(s);
  if (subtype.empty()) return std::nullopt;
  MediaType out{.type = ascii::Lower(type) + "/" + ascii::Lower(subtype), .parameters = {}};
  while (true) {
    SkipBlanks(s);
    if (s.empty()) return out;
    if (s.front() != ';') return std::nullopt;
    s.remove_prefix(1);
    SkipBlanks(s);
    if (s.empty()) return out;  // A trailing ";" is harmless.
    const std::string name = ascii::Lower(TakeToken(s));
    if (name.empty() || s.empty() || s.front() != '=') return std::nullopt;
    s.remove_prefix(1);
    std::string parameter_value;
    if (!s.empty() && s.front() == '"') {
      auto quoted = TakeQuoted(s);
      if (!quoted) return std::nullopt;
      parameter_value = std::move(*quoted);
    } else {
      parameter_value = std::string(TakeToken(s));
      if (parameter_value.empty()) return std::nullopt;
    }
    if (out.Parameter(name)) return std::nullopt;
    out.parameters.emplace_back(name, std::move(parameter_value));
  }
}

bool IsHTMLContentType(std::string_view value) {
  const auto parsed = ParseMediaType(value);
  return parsed && (parsed->type == "text/html" || parsed->type == "application/xhtml+xml");
}

}  // namespace zolt::sessionmcp::webfetch
