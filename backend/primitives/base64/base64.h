#pragma once
// Standard Base64 (RFC 4648, with padding), as the DevTools protocol carries
// bodies and release signatures are written. Any thread.

#include <optional>
#include <string>
#include <string_view>

namespace zolt::base64 {

std::string Encode(std::string_view bytes);

// The bytes `text` encodes; none when it is not padded standard Base64 (its
// length not a multiple of four, or a character outside the alphabet).
std::optional<std::string> Decode(std::string_view text);

}  // namespace zolt::base64
