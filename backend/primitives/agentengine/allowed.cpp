#include "backend/primitives/agentengine/allowed.h"

#include <algorithm>

#include "backend/primitives/utf8/utf8.h"

namespace zolt::agentengine {
namespace {

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += ',';
    out += part;
  }
  return out;
}

}  // namespace

bool IsEngineID(std::string_view name) {
  if (name.empty() || name == "*") return false;
  while (!name.empty()) {
    const utf8::DecodedRune r = utf8::DecodeRune(name);
    if (r.rune == ',' || utf8::IsUnicodeSpace(r.rune) || r.rune <= 0x1F || (r.rune >= 0x7F && r.rune <= 0x9F)) {
      return false;
    }
    name.remove_prefix(r.length);
  }
  return true;
}

std::string AllowedValue(const std::vector<std::string>& names) {
  if (names.empty()) return "*";
  std::vector<std::string> kept;
  for (const std::string& name : names) {
    const std::string_view trimmed = utf8::TrimUnicodeSpace(name);
    if (!IsEngineID(trimmed) || std::find(kept.begin(), kept.end(), trimmed) != kept.end()) continue;
    kept.emplace_back(trimmed);
  }
  return kept.empty() ? std::string(kOwnEngine) : Join(kept);
}

std::string AllowedOutcome(std::string_view value) {
  value = utf8::TrimUnicodeSpace(value);
  if (value == "*") return "*";
  std::vector<std::string> parts;
  for (std::string_view part : Split(value, ',')) {
    part = utf8::TrimUnicodeSpace(part);
    if (part.empty() || part == kOwnEngine || part == "*") continue;
    if (std::find(parts.begin(), parts.end(), part) == parts.end()) parts.emplace_back(part);
  }
  std::sort(parts.begin(), parts.end());
  return Join(parts);
}

}  // namespace zolt::agentengine
