#pragma once
// Private to canonjson: shared by the encoder and the strict decoder.

#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "backend/primitives/utf8/utf8.h"

namespace zolt::canonjson::internal {

// Length of the well-formed UTF-8 sequence (utf8::DecodeRune's rules: no
// overlong forms, no surrogates, nothing above U+10FFFF) that starts at
// text[i], or 0 when the byte there does not start one. ASCII gives 1.
inline std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
  if (static_cast<unsigned char>(text[i]) < 0x80) return 1;
  const utf8::DecodedRune r = utf8::DecodeRune(text.substr(i));
  return r.valid ? r.length : 0;
}

// Length of the longest prefix of `text` that is a JSON number,
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, or 0 when none is.
std::size_t NumberLiteralLength(std::string_view text);

inline bool IsNumberLiteral(std::string_view literal) {
  return !literal.empty() && NumberLiteralLength(literal) == literal.size();
}

// A raw number node for a literal already known to be valid.
nlohmann::ordered_json RawNumberNode(std::string_view literal);

}  // namespace zolt::canonjson::internal
