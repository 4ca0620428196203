#pragma once
// One error shape for a tool that cannot run because a plugin is missing,
// unauthorised or not configured: the message, a marker the page turns into a
// one-tap button, and a note that tells the AI model to point at that button
// instead of listing manual steps. Pure functions; any thread.

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "backend/contract/errors/error.h"

namespace zolt::pluginblocker {

inline constexpr std::string_view kNotInstalled = "not_installed";
inline constexpr std::string_view kAuthRequired = "auth_required";
inline constexpr std::string_view kNeedsConfig = "needs_config";

// "[zolt-plugin-blocked:<kind>:<plugin>]", or empty text when `kind` is not one
// of the three kinds or `plugin` is not 1 to 64 letters, digits, ".", "_" and
// "-" beginning with a letter or digit.
std::string Marker(std::string_view kind, std::string_view plugin);

// A plain error (no cause) whose text is the message, the marker, the trimmed
// extra note when not blank and the kind's note for the model, joined by
// single spaces; the message alone when there is no marker.
Error ErrorWithModelNote(std::string_view kind, std::string_view plugin, std::string_view extra_note,
                         std::string message);

// As ErrorWithModelNote, with the message formatted from `format` and `args`.
template <typename... Args>
Error ErrorfWithModelNote(std::string_view kind, std::string_view plugin, std::string_view extra_note,
                          fmt::format_string<Args...> format, Args&&... args) {
  return ErrorWithModelNote(kind, plugin, extra_note, fmt::format(format, std::forward<Args>(args)...));
}

// ErrorfWithModelNote without an extra note.
template <typename... Args>
Error Errorf(std::string_view kind, std::string_view plugin, fmt::format_string<Args...> format, Args&&... args) {
  return ErrorWithModelNote(kind, plugin, {}, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace zolt::pluginblocker
