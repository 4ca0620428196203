#pragma once
// The cap on one tool result text. Pure; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace zolt::sessionmcp::server {

inline constexpr std::size_t kToolResultCap = 65536;
inline constexpr std::string_view kTruncationNote = "\n[result truncated: exceeded the per-result size cap]";

// Bytes that are not valid UTF-8 become U+FFFD; then a text over the cap keeps
// its first 65,536 bytes, less an incomplete character at the cut, and gains
// the truncation note.
std::string ClampToolResult(std::string_view text);

}  // namespace zolt::sessionmcp::server
