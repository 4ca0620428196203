#include "backend/primitives/memoryembedder/memoryembedder.h"

#include <algorithm>
#include <array>

#include "backend/adapters/textutil/utf8.h"

namespace zolt::memoryembedder {

std::optional<std::string> KernelName(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kVocabulary = {"auto",   "local",  "hash", "gemini",
                                                                   "openai", "vertex", "hub"};
  name = textutil::TrimUnicodeSpace(name);
  std::string lower;
  lower.reserve(name.size());
  for (const char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (std::find(kVocabulary.begin(), kVocabulary.end(), lower) == kVocabulary.end()) return std::nullopt;
  return lower;
}

}  // namespace zolt::memoryembedder
