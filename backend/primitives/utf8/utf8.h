#pragma once
// UTF-8 reading shared by the text functions of the program. A byte that does
// not start a valid sequence (bad lead or continuation byte, overlong form,
// surrogate, beyond U+10FFFF, cut short) counts as one character of its own,
// U+FFFD. Pure functions; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace zolt::utf8 {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune = 0;        // U+FFFD for an invalid byte.
  std::size_t length = 0;   // Bytes taken: 1 for an invalid byte, 0 only for empty text.
  bool valid = false;       // False for an invalid byte and for empty text.
};

// The character at the start of `text`.
DecodedRune DecodeRune(std::string_view text);

// Whether `text` is entirely valid UTF-8.
bool ValidUTF8(std::string_view text);

// Whether `rune` has the Unicode White_Space property (tab to carriage return,
// space, U+0085, no-break space, the Unicode space separators, U+2028, U+2029).
bool IsUnicodeSpace(char32_t rune);

// `text` without leading and trailing Unicode white space.
std::string_view TrimUnicodeSpace(std::string_view text);

// The number of characters of `text`, each invalid byte counting as one.
std::size_t CharCount(std::string_view text);

// Appends the UTF-8 form of `rune` (at most U+10FFFF) to `out`.
void AppendRune(std::string& out, char32_t rune);

}  // namespace zolt::utf8
