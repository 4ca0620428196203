#pragma once
// Character sets of fetched pages: the encoding a page declares or implies,
// the way browsers sniff it (byte-order mark, the Content-Type charset, a
// <meta> declaration among the first 1024 bytes, else UTF-8 or
// windows-1252), and the conversion of the page to UTF-8. Pure functions;
// any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace zolt::sessionmcp::webfetch {

// Decoded HTML kept: 512 KiB and room for one more character.
inline constexpr std::size_t kMaxDecodedBytes = 512 * 1024 + 4;

// The name ICU opens for the encoding `body` is in, given the Content-Type
// it came with.
std::string SniffEncoding(std::string_view body, std::string_view content_type);

// `body` converted to UTF-8 from the encoding SniffEncoding finds, at most
// kMaxDecodedBytes and never ending inside a character; bytes the encoding
// cannot map become U+FFFD. `body` unchanged when it is empty or the
// conversion cannot be set up or fails.
std::string DecodeToUTF8(std::string_view body, std::string_view content_type);

// `text` without the broken character at its end that a byte cut leaves: at
// most three trailing bytes that complete no character are dropped; a whole
// character, U+FFFD included, stops the trimming.
std::string_view TrimTornTailRune(std::string_view text);

}  // namespace zolt::sessionmcp::webfetch
