#include "backend/contract/pluginblocker/pluginblocker.h"

#include "backend/adapters/textutil/utf8.h"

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
  extra_note = textutil::TrimUnicodeSpace(extra_note);
  if (extra_note.empty()) return Error(fmt::format("{} {} {}", message, marker, ModelNote(kind)));
  return Error(fmt::format("{} {} {} {}", message, marker, extra_note, ModelNote(kind)));
}

}  // namespace zolt::pluginblocker
