#pragma once
// Case-insensitive matching that keeps positions: a text is case-folded code
// point by code point (full Unicode folding, so "ß" becomes "ss"), and every
// folded byte remembers the bytes of the original code point it came from, so
// a match in the folded text maps back to a range of the original. Bytes that
// are not valid UTF-8 stay as they are.
//
// Pure functions; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zolt::sessionmcp::listing {

std::string CaseFold(std::string_view text);

struct FoldedText {
  std::string folded{};
  // For each folded byte: the original code point's first byte and the byte after it.
  std::vector<std::size_t> begin{};
  std::vector<std::size_t> end{};
};
FoldedText FoldWithOffsets(std::string_view text);

struct Match {
  std::size_t begin = 0;  // In the original text.
  std::size_t end = 0;
};
// The first match of `folded_query` (already folded, not empty) in `text`, as
// original byte positions; whole code points of the original are covered.
std::optional<Match> FindFolded(std::string_view text, std::string_view folded_query);

}  // namespace zolt::sessionmcp::listing
