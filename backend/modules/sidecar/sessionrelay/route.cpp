#include "backend/modules/sidecar/sessionrelay/route.h"

#include <algorithm>

#include <fmt/format.h>

namespace zolt::sidecar::sessionrelay {
namespace {

bool Unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void AppendEscaped(std::string& out, char c) { out += fmt::format("%{:02X}", static_cast<unsigned char>(c)); }

std::string FormEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (Unreserved(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

}  // namespace

std::string PathSegment(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (Unreserved(c) || std::string_view("$&+,:;=@").find(c) != std::string_view::npos) {
      out += c;
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

Query& Query::Text(std::string_view key, std::string_view value) {
  if (value.empty()) return *this;
  return Always(key, value);
}

Query& Query::Always(std::string_view key, std::string_view value) {
  pairs_.emplace_back(key, value);
  return *this;
}

Query& Query::Number(std::string_view key, std::int64_t value) {
  if (value <= 0) return *this;
  return AnyNumber(key, value);
}

Query& Query::AnyNumber(std::string_view key, std::int64_t value) { return Always(key, std::to_string(value)); }

std::string Query::On(std::string_view path) const {
  if (pairs_.empty()) return std::string(path);
  auto sorted = pairs_;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out(path);
  char separator = '?';
  for (const auto& [key, value] : sorted) {
    out += separator;
    out += FormEscape(key);
    out += '=';
    out += FormEscape(value);
    separator = '&';
  }
  return out;
}

}  // namespace zolt::sidecar::sessionrelay
