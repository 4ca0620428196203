#include "backend/contract/pluginblocker/pluginblocker.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace zolt::pluginblocker {
namespace {

// What the model is told after the marker, per kind.
std::string_view ModelNote(std::string_view kind) {
  if (kind == kNotInstalled || kind == kNeedsConfig) {
    return "Zolt already shows the user a one-tap button that opens the plugin panel pre-searched for it; "
           "point at that button instead of listing manual navigation steps.";
  }
  if (kind == kAuthRequired) {
    return "Zolt also shows the user a one-tap button that opens the plugin panel pre-searched for it; "
           "if they would rather fix it themselves, point at that button instead of listing manual "
           "navigation steps.";
  }
  return {};
}

// `text` without leading and trailing characters of the Unicode White_Space
// property; an invalid byte ends the trimming. (The contract layer sits below
// the primitives' UTF-8 functions, so ICU reads the text here.)
std::string_view TrimWhiteSpace(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t start = 0;
  while (start < length) {
    std::int32_t next = start;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  std::int32_t end = length;
  while (end > start) {
    std::int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(bytes, start, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool ValidPlugin(std::string_view plugin) {
  if (plugin.empty() || plugin.size() > 64 || !IsAlnum(plugin.front())) return false;
  for (const char c : plugin) {
    if (!IsAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace

std::string Marker(std::string_view kind, std::string_view plugin) {
  if (ModelNote(kind).empty() || !ValidPlugin(plugin)) return {};
  return fmt::format("[zolt-plugin-blocked:{}:{}]", kind, plugin);
}

Error ErrorWithModelNote(std::string_view kind, std::string_view plugin, std::string_view extra_note,
                         std::string message) {
  const std::string marker = Marker(kind, plugin);
  if (marker.empty()) return Error(std::move(message));
  extra_note = TrimWhiteSpace(extra_note);
  if (extra_note.empty()) return Error(fmt::format("{} {} {}", message, marker, ModelNote(kind)));
  return Error(fmt::format("{} {} {} {}", message, marker, extra_note, ModelNote(kind)));
}

}  // namespace zolt::pluginblocker
