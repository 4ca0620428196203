#pragma once
// A small X11 client for the top-level windows of another program (Chromium's
// main window): find it, withdraw and map it, keep it above others or off the
// taskbar, activate it, give it size limits, and hand a drag or an edge resize
// to the window manager.
//
//   auto x = TRY(x11win::Connection::Open());           // $DISPLAY
//   x11win::WindowId w = TRY(x->FindWindow(browser_pid, "zolt"));
//   TRY(x->Unmap(w));                                   // hidden
//   TRY(x->Map(w));                                     // shown and activated
//
// Requests that change a window go through the window manager where one runs
// (the EWMH client messages) and are written on the window directly where
// none does, so they hold on a bare X server as well.
//
// Thread-safety: every member from any thread; requests are serialised.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"

struct xcb_connection_t;

namespace zolt::x11win {

using WindowId = std::uint32_t;

// "x11win: no X display": DISPLAY is unset or empty.
extern const Error ErrNoDisplay;
// "x11win: window not found": no top-level window of that process and class.
extern const Error ErrWindowNotFound;

// The map state the X server reports for a window.
enum class MapState { kUnmapped, kUnviewable, kViewable };
// "Unmapped", "Unviewable", "Viewable".
std::string_view MapStateName(MapState state);

// Directions of a window-manager drag or resize (their EWMH numbers).
enum class MoveResize : std::uint32_t {
  kSizeTopLeft = 0,
  kSizeTop = 1,
  kSizeTopRight = 2,
  kSizeRight = 3,
  kSizeBottomRight = 4,
  kSizeBottom = 5,
  kSizeBottomLeft = 6,
  kSizeLeft = 7,
  kMove = 8,
};

// The resize direction of a hit-test code of a window edge (10 left ... 17
// bottom right); nullopt for any other code.
std::optional<MoveResize> MoveResizeForHitTest(int hit_test);

// Size limits in pixels; 0 leaves a limit unset.
struct SizeLimits {
  int min_width = 0;
  int min_height = 0;
  int max_width = 0;
  int max_height = 0;
};

struct Geometry {
  int x = 0;  // Root coordinates of the window's inside.
  int y = 0;
  int width = 0;
  int height = 0;
};

// One monitor of the screen as the server's RandR reports it.
struct Monitor {
  bool primary = false;
  Geometry area;      // In pixels, root coordinates.
  int width_mm = 0;   // The physical size; 0 when the server does not know it.
  int height_mm = 0;
};

// One connection to an X server. The destructor closes it.
class Connection {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Connects to `display` ("" reads $DISPLAY). Errors: ErrNoDisplay, "x11win:
  // cannot connect to display <name>". Blocks for the connection set-up.
  [[nodiscard]] static Result<std::unique_ptr<Connection>> Open(std::string display = "");

  // The largest top-level client window (a child of the root, or of a window
  // manager's frame) whose _NET_WM_PID is `pid` and whose WM_CLASS class is
  // `wm_class`, mapped or not. Error: ErrWindowNotFound.
  [[nodiscard]] Result<WindowId> FindWindow(int pid, std::string_view wm_class);
  // FindWindow, waiting up to `timeout` for such a window that is mapped.
  // Errors: ErrWindowNotFound when time runs out, the connection's. Blocks.
  [[nodiscard]] Result<WindowId> AwaitWindow(int pid, std::string_view wm_class, std::chrono::milliseconds timeout);

  [[nodiscard]] Result<MapState> GetMapState(WindowId window);
  // The window's inside in root coordinates.
  [[nodiscard]] Result<Geometry> GetGeometry(WindowId window);
  // Withdraws the window: unmapped, and the window manager lets it go.
  [[nodiscard]] Result<void> Unmap(WindowId window);
  // Maps the window and, with `activate`, asks the window manager to
  // activate it.
  [[nodiscard]] Result<void> Map(WindowId window, bool activate = true);
  // Adds or removes _NET_WM_STATE_ABOVE.
  [[nodiscard]] Result<void> SetAbove(WindowId window, bool above);
  // Whether the window's _NET_WM_STATE holds _NET_WM_STATE_ABOVE.
  [[nodiscard]] Result<bool> IsAbove(WindowId window);
  // Adds or removes _NET_WM_STATE_SKIP_TASKBAR: the window gets no taskbar
  // button while it is set.
  [[nodiscard]] Result<void> SetSkipTaskbar(WindowId window, bool skip);
  [[nodiscard]] Result<bool> SkipsTaskbar(WindowId window);
  // Asks the window manager to raise and focus the window
  // (_NET_ACTIVE_WINDOW); without a manager, raises it. A withdrawn window
  // stays withdrawn.
  [[nodiscard]] Result<void> Activate(WindowId window);
  // Writes the minimum and maximum size of WM_NORMAL_HINTS, keeping the
  // window's other hints.
  [[nodiscard]] Result<void> SetSizeLimits(WindowId window, SizeLimits limits);
  [[nodiscard]] Result<SizeLimits> GetSizeLimits(WindowId window);
  // Hands a drag or resize that the pointer's first button started to the
  // window manager, from where the pointer is now.
  [[nodiscard]] Result<void> StartMoveResize(WindowId window, MoveResize direction);
  // Writes _NET_WM_NAME and WM_NAME.
  [[nodiscard]] Result<void> SetTitle(WindowId window, std::string_view title);
  // Asks for the window's property changes on this connection; they are
  // then read from raw()'s file descriptor with xcb_poll_for_event.
  [[nodiscard]] Result<void> WatchProperties(WindowId window);
  // The atom of `name` (0 when the server refuses it).
  std::uint32_t AtomOf(std::string_view name);
  // _NET_WM_NAME, else WM_NAME; "" when neither is set.
  [[nodiscard]] Result<std::string> Title(WindowId window);

  // The screen's active monitors in the server's order. Error: "x11win:
  // GetMonitors: X error <code>" when the server has no RandR 1.5.
  [[nodiscard]] Result<std::vector<Monitor>> Monitors();

  // Flushes and waits until the server has handled every request sent so far.
  [[nodiscard]] Result<void> Sync();

  xcb_connection_t* raw() const { return c_; }
  WindowId root() const { return root_; }

 private:
  Connection(xcb_connection_t* c, WindowId root, std::string display)
      : c_(c), root_(root), display_(std::move(display)) {}
  std::uint32_t Atom(std::string_view name);
  bool WindowManagerRunning();
  Result<void> SendToRoot(WindowId window, std::uint32_t type, const std::uint32_t (&data)[5]);
  // Adds or removes the _NET_WM_STATE atom `state`; holds mu_ itself.
  Result<void> SetState(WindowId window, std::string_view state, bool on);
  Result<bool> HasState(WindowId window, std::string_view state);

  std::mutex mu_;  // Serialises requests and guards the atom cache.
  xcb_connection_t* c_;
  WindowId root_;
  std::string display_;
  std::map<std::string, std::uint32_t, std::less<>> atoms_;  // Guarded by mu_.
};

}  // namespace zolt::x11win
