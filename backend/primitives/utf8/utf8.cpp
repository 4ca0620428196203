#include "backend/primitives/utf8/utf8.h"

namespace zolt::utf8 {

DecodedRune DecodeRune(std::string_view text) {
  if (text.empty()) return {};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  const DecodedRune invalid{kReplacementChar, 1, false};
  std::size_t length = 0;
  char32_t rune = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    rune = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    rune = lead & 0x0f;
    if (lead == 0xe0) low = 0xa0;   // Overlong below U+0800.
    if (lead == 0xed) high = 0x9f;  // Surrogates.
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    rune = lead & 0x07;
    if (lead == 0xf0) low = 0x90;   // Overlong below U+10000.
    if (lead == 0xf4) high = 0x8f;  // Beyond U+10FFFF.
  } else {
    return invalid;
  }
  if (text.size() < length) return invalid;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char c = byte(i);
    if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xbf)) return invalid;
    rune = (rune << 6) | (c & 0x3f);
  }
  return {rune, length, true};
}

bool ValidUTF8(std::string_view text) {
  while (!text.empty()) {
    const DecodedRune r = DecodeRune(text);
    if (!r.valid) return false;
    text.remove_prefix(r.length);
  }
  return true;
}

bool IsUnicodeSpace(char32_t rune) {
  switch (rune) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return rune >= 0x2000 && rune <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view text) {
  while (!text.empty()) {
    const DecodedRune r = DecodeRune(text);
    if (!r.valid || !IsUnicodeSpace(r.rune)) break;
    text.remove_prefix(r.length);
  }
  // Walk back to the start of the last character: at most three continuation
  // bytes precede its lead byte.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const DecodedRune r = DecodeRune(text.substr(start));
    if (!r.valid || r.length != text.size() - start || !IsUnicodeSpace(r.rune)) break;
    text.remove_suffix(r.length);
  }
  return text;
}

std::size_t CharCount(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    text.remove_prefix(DecodeRune(text).length);
    ++count;
  }
  return count;
}

void AppendRune(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

}  // namespace zolt::utf8
