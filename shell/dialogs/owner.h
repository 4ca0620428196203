#pragma once
// Keeps a GTK window above a foreign X11 window (the main window, which
// Chromium draws) once the GTK window has its own X11 window.

#include <cstdint>
#include <optional>

typedef struct _GtkWindow GtkWindow;

namespace zolt::shell::dialogs {

// On the GTK loop, before the window is shown.
void SetOwner(GtkWindow* window, std::optional<std::uint32_t> parent_window);

}  // namespace zolt::shell::dialogs
