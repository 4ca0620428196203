#pragma once
// ASCII case folding for scheme, host and header names, which compare without
// regard to ASCII case only.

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

}  // namespace zolt::netproxy
