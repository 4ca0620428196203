#include "backend/modules/sessionmcp/server/clamp.h"

#include "backend/primitives/utf8/utf8.h"

namespace zolt::sessionmcp::server {
namespace {

// Each byte that is not part of valid UTF-8 as U+FFFD, so no result fails to encode.
std::string ValidUTF8(std::string_view text) {
  if (utf8::ValidUTF8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  while (!text.empty()) {
    const utf8::DecodedRune rune = utf8::DecodeRune(text);
    if (rune.valid) {
      out.append(text.substr(0, rune.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    text.remove_prefix(rune.length);
  }
  return out;
}

std::size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

std::string ClampToolResult(std::string_view text) {
  std::string valid = ValidUTF8(text);
  if (valid.size() <= kToolResultCap) return valid;
  std::size_t end = kToolResultCap;
  // Back up over at most three continuation bytes to the character's lead;
  // drop the character when it does not fit whole.
  for (std::size_t back = 1; back <= 4 && back <= end; ++back) {
    const auto byte = static_cast<unsigned char>(valid[end - back]);
    if ((byte & 0xC0) == 0x80) continue;  // A continuation byte.
    if (SequenceLength(byte) > back) end -= back;
    break;
  }
  valid.resize(end);
  valid.append(kTruncationNote);
  return valid;
}

}  // namespace zolt::sessionmcp::server
