#pragma once
// ASCII case folding for scheme, host and header names, which compare without
// regard to ASCII case only.

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "backend/adapters/textutil/textutil.h"

namespace zolt::netproxy {

using textutil::AsciiLower;

inline bool AsciiEqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace zolt::netproxy
