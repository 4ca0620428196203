#pragma once
// ASCII case folding for scheme, host and header names, which compare without
// regard to ASCII case only.

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace zolt::netproxy {

inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

inline bool AsciiEqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace zolt::netproxy
