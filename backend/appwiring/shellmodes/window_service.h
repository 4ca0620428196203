#pragma once
// What the shell modes need of the desktop beyond the window shell's runtime:
// the main window's native state for the log, its raise, its taskbar button,
// its place at the top right of its screen, and the waits that let a
// maximised or full-screen window settle before it changes shape.
//
// The native parts work on the shell's main window over its X11 connection;
// where the context's frontend is another one, or the window has no X11
// window, they do nothing or find nothing. Positions and sizes are the window
// shell's (screen pixels).
//
// Thread-safety: any thread but the UI loop's; the calls block on the browser.
#include <chrono>
#include <optional>
#include <string>

#include "shell/runtime/runtime.h"

namespace zolt::shellmodes {

// The main window as the desktop sees it.
struct NativeState {
  bool resolved = false;  // The main window was found.
  std::string err{};      // Why not, when not resolved.
  bool visible = false;   // Mapped and viewable.
  std::string state{};    // "normal", "maximized", "minimized" or "fullscreen".
  int x = 0;              // The outer frame.
  int y = 0;
  int width = 0;
  int height = 0;
  bool above = false;         // Kept above other windows.
  bool skip_taskbar = false;  // No taskbar button.
};

// How long a change of the window's state may take to show, and how often it
// is looked at.
struct Settle {
  std::chrono::milliseconds poll{25};
  std::chrono::milliseconds limit{1500};
};

// Without the main window: not resolved, err "window host is unavailable".
NativeState DescribeShellWindow(const shell::runtime::Context& ctx);

// Brings the main window to the front and focuses it.
void RaiseShellToForeground(const shell::runtime::Context& ctx);

// Gives the main window a taskbar button, or takes it away.
void SetShellTaskbarVisible(const shell::runtime::Context& ctx, bool shown);

// Where a window `width` wide goes at the top right of the main window's
// monitor, `right_margin` from its right edge (never left of the monitor)
// and `top_margin` below its top; nullopt without the main window or its
// monitors.
std::optional<shell::runtime::Position> ShellTopRight(const shell::runtime::Context& ctx, int width,
                                                      int right_margin, int top_margin);

// When the main window is maximised: restores it and waits (within
// `settle`) until its frame has left the maximised one; true then.
bool LeaveMaximisedForMorph(const shell::runtime::Context& ctx, Settle settle = {});

// Whether the main window was in full screen, and whether it has left it.
struct FullscreenExit {
  bool was_fullscreen = false;
  bool left = true;
};

// When the main window is in full screen: leaves it and waits (within
// `settle`) until it is out and its frame has changed. The browser reports
// the new state before the window manager has moved the window, so both are
// waited for.
FullscreenExit LeaveNativeFullscreen(const shell::runtime::Context& ctx, Settle settle = {});

// Moves the main window to the frame in 13 steps, one every `tick`, with a
// cubic ease-in-out, then sets the exact frame; nothing when it is there.
void WalkShellMorph(const shell::runtime::Context& ctx, int x, int y, int width, int height,
                    std::chrono::milliseconds tick = std::chrono::milliseconds(16));

}  // namespace zolt::shellmodes
