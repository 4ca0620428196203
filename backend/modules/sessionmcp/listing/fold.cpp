#include "backend/modules/sessionmcp/listing/fold.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <array>

namespace zolt::sessionmcp::listing {
namespace {

// Appends the full case folding of code point `c` as UTF-8.
void AppendFolded(UChar32 c, std::string& out) {
  std::array<UChar, 2> source{};
  int32_t length = 0;
  UBool error = false;
  U16_APPEND(source.data(), length, static_cast<int32_t>(source.size()), c, error);
  std::array<UChar, 8> folded{};
  UErrorCode status = U_ZERO_ERROR;
  const int32_t folded_length = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()), source.data(),
                                              length, U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status) || error) {
    std::array<char, 4> bytes{};
    int32_t n = 0;
    U8_APPEND_UNSAFE(bytes.data(), n, c);
    out.append(bytes.data(), static_cast<std::size_t>(n));
    return;
  }
  for (int32_t i = 0; i < folded_length;) {
    UChar32 f = 0;
    U16_NEXT(folded.data(), i, folded_length, f);
    std::array<char, 4> bytes{};
    int32_t n = 0;
    U8_APPEND_UNSAFE(bytes.data(), n, f);
    out.append(bytes.data(), static_cast<std::size_t>(n));
  }
}

template <typename OnCodePoint>
void Walk(std::string_view text, std::string& out, OnCodePoint&& on_code_point) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    const std::size_t before = out.size();
    if (bytes[i] < 0x80) {
      const char c = static_cast<char>(bytes[i++]);
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else {
      UChar32 c = 0;
      U8_NEXT(bytes, i, length, c);
      if (c < 0) {
        // Not UTF-8: the bytes read stay as they are.
        out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
      } else {
        AppendFolded(c, out);
      }
    }
    on_code_point(static_cast<std::size_t>(start), static_cast<std::size_t>(i), out.size() - before);
  }
}

}  // namespace

std::string CaseFold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Walk(text, out, [](std::size_t, std::size_t, std::size_t) {});
  return out;
}

FoldedText FoldWithOffsets(std::string_view text) {
  FoldedText result;
  result.folded.reserve(text.size());
  result.begin.reserve(text.size());
  result.end.reserve(text.size());
  Walk(text, result.folded, [&](std::size_t begin, std::size_t end, std::size_t added) {
    result.begin.insert(result.begin.end(), added, begin);
    result.end.insert(result.end.end(), added, end);
  });
  return result;
}

std::optional<Match> FindFolded(std::string_view text, std::string_view folded_query) {
  if (folded_query.empty()) return std::nullopt;
  // Most texts do not match: the offsets are worked out only for those that do.
  const std::size_t at = CaseFold(text).find(folded_query);
  if (at == std::string::npos) return std::nullopt;
  const FoldedText folded = FoldWithOffsets(text);
  return Match{folded.begin[at], folded.end[at + folded_query.size() - 1]};
}

}  // namespace zolt::sessionmcp::listing
