#include "backend/primitives/memoryembedder/memoryembedder.h"

#include <algorithm>
#include <array>

#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::memoryembedder {

std::optional<std::string> KernelName(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kVocabulary = {"auto",   "local",  "hash", "gemini",
                                                                   "openai", "vertex", "hub"};
  // Non-ASCII bytes stay as they are and so never match the ASCII vocabulary.
  std::string lower = ascii::Lower(utf8::TrimUnicodeSpace(name));
  if (std::find(kVocabulary.begin(), kVocabulary.end(), lower) == kVocabulary.end()) return std::nullopt;
  return lower;
}

}  // namespace zolt::memoryembedder
