#pragma once
// ASCII-only text functions: white space trimming and case folding for texts
// whose syntax is ASCII (schemes, host and header names, digests, settings
// values). Bytes outside ASCII are left alone. Pure functions; any thread.

#include <string>
#include <string_view>

namespace zolt::ascii {

// Bytes 9 to 13 and 32.
constexpr bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// `text` without leading and trailing IsSpace bytes; other white space such as
// a no-break space stays.
std::string_view TrimSpace(std::string_view text);

// `text` with A-Z lowered; every other byte (non-ASCII included) unchanged.
std::string Lower(std::string_view text);

// Whether `a` and `b` are equal once A-Z are lowered in both.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace zolt::ascii
