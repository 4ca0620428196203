#include "backend/primitives/icontoken/icontoken.h"

namespace zolt::icontoken {

bool ValidSlug(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool Valid(std::string_view key) {
  if (key.empty()) return true;
  if (key.size() > kMaxKeyBytes) return false;
  const std::size_t colon = key.find(':');
  if (!ValidSlug(key.substr(0, colon))) return false;
  if (colon == std::string_view::npos) return true;
  // A second ":" lands in the variant, which ValidSlug refuses.
  return ValidSlug(key.substr(colon + 1));
}

}  // namespace zolt::icontoken
