#pragma once
// The desktop's light or dark preference, as the settings portal publishes it
// (org.freedesktop.appearance color-scheme).
#include "backend/contract/errors/result.h"

namespace zolt::shell::window {

enum class ColorScheme { kNoPreference = 0, kPreferDark = 1, kPreferLight = 2 };

// Asks the portal on the session bus, waiting at most one second. Errors: no
// session bus, no portal or no such setting ("color-scheme: <cause>").
[[nodiscard]] Result<ColorScheme> ReadPortalColorScheme();

}  // namespace zolt::shell::window
