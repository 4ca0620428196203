#pragma once
// The screens the page is told about: every monitor of the X server with its
// size in pixels and in units of 96 per inch, which one is primary and which
// one holds the main window. Pure; any thread.

#include <cstddef>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/platform/x11win/x11win.h"
#include "shell/runtime/frontend.h"

namespace zolt::shell::window {

// One Screen per monitor, in the server's order. The main window's monitor is
// the one it overlaps most, else the nearest. A monitor whose physical size
// is unknown gives no scale: the whole answer is then the error
// "<n> errors encountered: [Error from monitor #<i>, unable to get DPI for screen ...]".
// The index in `monitors` of the main window's monitor: the one it overlaps
// most, else the nearest; 0 when there is none.
std::size_t MonitorOfWindow(const std::vector<x11win::Monitor>& monitors, const x11win::Geometry& main_window);

Result<std::vector<runtime::Screen>> ScreensOf(const std::vector<x11win::Monitor>& monitors,
                                               const x11win::Geometry& main_window);

}  // namespace zolt::shell::window
