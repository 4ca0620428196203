#include "backend/platform/x11win/x11win.h"

#include <poll.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cerrno>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace zolt::x11win {

const Error ErrNoDisplay = errors::New("x11win: no X display");
const Error ErrWindowNotFound = errors::New("x11win: window not found");

namespace {

template <typename T>
struct Freed {
  T* p = nullptr;
  ~Freed() { std::free(p); }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

constexpr std::uint32_t kSizeHintsFields = 18;
constexpr std::uint32_t kPMinSize = 16;
constexpr std::uint32_t kPMaxSize = 32;
constexpr std::uint32_t kStateRemove = 0;
constexpr std::uint32_t kStateAdd = 1;
constexpr std::uint32_t kSourceApplication = 1;

Error RequestError(std::string_view request, const xcb_generic_error_t* err) {
  return errors::New(fmt::format("x11win: {}: X error {}", request, err ? err->error_code : 0));
}

// The values of a 32-bit property; empty when it is unset or of another format.
std::vector<std::uint32_t> Cardinals(xcb_connection_t* c, WindowId window, std::uint32_t property,
                                     std::uint32_t type, std::uint32_t max_longs = 1024) {
  Freed<xcb_get_property_reply_t> reply{
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, max_longs), nullptr)};
  if (!reply || reply->format != 32) return {};
  const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.p));
  return {values, values + xcb_get_property_value_length(reply.p) / 4};
}

std::string Text(xcb_connection_t* c, WindowId window, std::uint32_t property) {
  Freed<xcb_get_property_reply_t> reply{
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
                             nullptr)};
  if (!reply || reply->format != 8) return "";
  return {static_cast<const char*>(xcb_get_property_value(reply.p)),
          static_cast<std::size_t>(xcb_get_property_value_length(reply.p))};
}

}  // namespace

std::string_view MapStateName(MapState state) {
  switch (state) {
    case MapState::kUnmapped:
      return "Unmapped";
    case MapState::kUnviewable:
      return "Unviewable";
    case MapState::kViewable:
      return "Viewable";
  }
  return "Unmapped";
}

std::optional<MoveResize> MoveResizeForHitTest(int hit_test) {
  switch (hit_test) {
    case 10:
      return MoveResize::kSizeLeft;
    case 11:
      return MoveResize::kSizeRight;
    case 12:
      return MoveResize::kSizeTop;
    case 13:
      return MoveResize::kSizeTopLeft;
    case 14:
      return MoveResize::kSizeTopRight;
    case 15:
      return MoveResize::kSizeBottom;
    case 16:
      return MoveResize::kSizeBottomLeft;
    case 17:
      return MoveResize::kSizeBottomRight;
    default:
      return std::nullopt;
  }
}

Result<std::unique_ptr<Connection>> Connection::Open(std::string display) {
  if (display.empty()) {
    const char* env = std::getenv("DISPLAY");
    if (env == nullptr || *env == '\0') return Fail(ErrNoDisplay);
    display = env;
  }
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(display.c_str(), &screen_number);
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    return Fail(fmt::format("x11win: cannot connect to display {}", display));
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  return std::unique_ptr<Connection>(new Connection(c, it.data->root, display));
}

Connection::~Connection() { xcb_disconnect(c_); }

std::uint32_t Connection::Atom(std::string_view name) {
  if (auto it = atoms_.find(name); it != atoms_.end()) return it->second;
  Freed<xcb_intern_atom_reply_t> reply{xcb_intern_atom_reply(
      c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr)};
  const std::uint32_t atom = reply ? reply->atom : std::uint32_t{XCB_ATOM_NONE};
  if (atom != XCB_ATOM_NONE) atoms_.emplace(std::string(name), atom);
  return atom;
}

bool Connection::WindowManagerRunning() {
  const auto check = Cardinals(c_, root_, Atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW);
  return !check.empty() && check[0] != XCB_WINDOW_NONE;
}

Result<void> Connection::SendToRoot(WindowId window, std::uint32_t type, const std::uint32_t (&data)[5]) {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = type;
  std::memcpy(event.data.data32, data, sizeof data);
  xcb_generic_error_t* err = xcb_request_check(
      c_, xcb_send_event_checked(c_, 0, root_,
                                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                                 reinterpret_cast<const char*>(&event)));
  if (err != nullptr) {
    Error e = RequestError("SendEvent", err);
    std::free(err);
    return Fail(std::move(e));
  }
  return Ok();
}

Result<WindowId> Connection::FindWindow(int pid, std::string_view wm_class) {
  std::lock_guard lock(mu_);
  const std::uint32_t pid_atom = Atom("_NET_WM_PID");
  WindowId best = XCB_WINDOW_NONE;
  long best_area = -1;
  // Clients sit under the root, or one or two levels down inside a window
  // manager's frames.
  std::vector<std::pair<WindowId, int>> pending{{root_, 0}};
  while (!pending.empty()) {
    const auto [parent, depth] = pending.back();
    pending.pop_back();
    Freed<xcb_query_tree_reply_t> tree{xcb_query_tree_reply(c_, xcb_query_tree(c_, parent), nullptr)};
    if (!tree) continue;
    const WindowId* children = xcb_query_tree_children(tree.p);
    for (int i = 0; i < xcb_query_tree_children_length(tree.p); ++i) {
      const WindowId w = children[i];
      if (depth < 2) pending.emplace_back(w, depth + 1);
      const auto pids = Cardinals(c_, w, pid_atom, XCB_ATOM_CARDINAL);
      if (pids.empty() || static_cast<int>(pids[0]) != pid) continue;
      // WM_CLASS is "instance\0class\0".
      const std::string classes = Text(c_, w, XCB_ATOM_WM_CLASS);
      const std::size_t split = classes.find('\0');
      if (split == std::string::npos) continue;
      std::string_view klass = std::string_view(classes).substr(split + 1);
      if (auto end = klass.find('\0'); end != std::string_view::npos) klass = klass.substr(0, end);
      if (klass != wm_class) continue;
      Freed<xcb_get_window_attributes_reply_t> attrs{
          xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr)};
      if (!attrs || attrs->override_redirect || attrs->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) continue;
      Freed<xcb_get_geometry_reply_t> geometry{xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr)};
      if (!geometry) continue;
      const long area = static_cast<long>(geometry->width) * geometry->height;
      if (area > best_area) {
        best = w;
        best_area = area;
      }
    }
  }
  if (best == XCB_WINDOW_NONE) return Fail(ErrWindowNotFound);
  return best;
}

Result<WindowId> Connection::AwaitWindow(int pid, std::string_view wm_class, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A connection of its own listens to the root's changes: events this
  // connection never reads must not pile up on the shared one.
  auto watcher = TRY(Open(display_));
  xcb_connection_t* w = watcher->raw();
  const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(w, watcher->root(), XCB_CW_EVENT_MASK, &mask);
  TRY(watcher->Sync());
  while (true) {
    // Looked for after the watch is in place, so a window mapped in between
    // still wakes the wait below.
    auto found = FindWindow(pid, wm_class);
    if (!found && !errors::Is(found.error(), ErrWindowNotFound)) return found;
    if (found && TRY(GetMapState(*found)) != MapState::kUnmapped) return found;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(ErrWindowNotFound);
    pollfd pfd{.fd = xcb_get_file_descriptor(w), .events = POLLIN, .revents = 0};
    // A client mapped inside a manager's frame is seen only through its
    // frame's events; the short cap re-checks whatever the events missed.
    const int wait_ms = static_cast<int>(std::min<long>(left.count(), 100));
    if (::poll(&pfd, 1, wait_ms) < 0 && errno != EINTR) {
      return Fail(fmt::format("x11win: poll: {}", std::strerror(errno)));
    }
    while (xcb_generic_event_t* event = xcb_poll_for_event(w)) std::free(event);
    if (xcb_connection_has_error(w) != 0) return Fail("x11win: the connection to the X server has failed");
  }
}

Result<MapState> Connection::GetMapState(WindowId window) {
  xcb_generic_error_t* err = nullptr;
  Freed<xcb_get_window_attributes_reply_t> attrs{
      xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), &err)};
  if (!attrs) {
    Error e = RequestError("GetWindowAttributes", err);
    std::free(err);
    return Fail(std::move(e));
  }
  switch (attrs->map_state) {
    case XCB_MAP_STATE_VIEWABLE:
      return MapState::kViewable;
    case XCB_MAP_STATE_UNVIEWABLE:
      return MapState::kUnviewable;
    default:
      return MapState::kUnmapped;
  }
}

Result<Geometry> Connection::GetGeometry(WindowId window) {
  xcb_generic_error_t* err = nullptr;
  Freed<xcb_get_geometry_reply_t> geometry{xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), &err)};
  if (!geometry) {
    Error e = RequestError("GetGeometry", err);
    std::free(err);
    return Fail(std::move(e));
  }
  Freed<xcb_translate_coordinates_reply_t> at{
      xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, window, root_, 0, 0), nullptr)};
  return Geometry{.x = at ? at->dst_x : geometry->x,
                  .y = at ? at->dst_y : geometry->y,
                  .width = geometry->width,
                  .height = geometry->height};
}

Result<std::vector<Monitor>> Connection::Monitors() {
  std::lock_guard lock(mu_);
  xcb_generic_error_t* err = nullptr;
  Freed<xcb_randr_get_monitors_reply_t> reply{
      xcb_randr_get_monitors_reply(c_, xcb_randr_get_monitors(c_, root_, /*get_active=*/1), &err)};
  if (!reply) {
    Error e = RequestError("GetMonitors", err);
    std::free(err);
    return Fail(std::move(e));
  }
  std::vector<Monitor> monitors;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.p); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t& info = *it.data;
    monitors.push_back(Monitor{.primary = info.primary != 0,
                               .area = {.x = info.x, .y = info.y, .width = info.width, .height = info.height},
                               .width_mm = static_cast<int>(info.width_in_millimeters),
                               .height_mm = static_cast<int>(info.height_in_millimeters)});
  }
  return monitors;
}

Result<void> Connection::Unmap(WindowId window) {
  std::lock_guard lock(mu_);
  xcb_generic_error_t* err = xcb_request_check(c_, xcb_unmap_window_checked(c_, window));
  if (err != nullptr) {
    Error e = RequestError("UnmapWindow", err);
    std::free(err);
    return Fail(std::move(e));
  }
  // The synthetic notice tells a window manager that the window is withdrawn,
  // not merely iconified.
  xcb_unmap_notify_event_t event{};
  event.response_type = XCB_UNMAP_NOTIFY;
  event.event = root_;
  event.window = window;
  xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&event));
  xcb_flush(c_);
  return Ok();
}

Result<void> Connection::Map(WindowId window, bool activate) {
  std::lock_guard lock(mu_);
  xcb_generic_error_t* err = xcb_request_check(c_, xcb_map_window_checked(c_, window));
  if (err != nullptr) {
    Error e = RequestError("MapWindow", err);
    std::free(err);
    return Fail(std::move(e));
  }
  if (activate && WindowManagerRunning()) {
    TRY(SendToRoot(window, Atom("_NET_ACTIVE_WINDOW"), {kSourceApplication, XCB_CURRENT_TIME, 0, 0, 0}));
  }
  xcb_flush(c_);
  return Ok();
}

Result<void> Connection::SetState(WindowId window, std::string_view state, bool on) {
  std::lock_guard lock(mu_);
  const std::uint32_t state_atom = Atom("_NET_WM_STATE");
  const std::uint32_t atom = Atom(state);
  Freed<xcb_get_window_attributes_reply_t> attrs{
      xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr)};
  const bool mapped = attrs && attrs->map_state != XCB_MAP_STATE_UNMAPPED;
  if (mapped && WindowManagerRunning()) {
    TRY(SendToRoot(window, state_atom, {on ? kStateAdd : kStateRemove, atom, 0, kSourceApplication, 0}));
    xcb_flush(c_);
    return Ok();
  }
  // A withdrawn window (or one no manager looks after) carries its state
  // itself; a manager reads it when the window is mapped.
  std::vector<std::uint32_t> states = Cardinals(c_, window, state_atom, XCB_ATOM_ATOM);
  std::erase(states, atom);
  if (on) states.push_back(atom);
  xcb_generic_error_t* err = xcb_request_check(
      c_, xcb_change_property_checked(c_, XCB_PROP_MODE_REPLACE, window, state_atom, XCB_ATOM_ATOM, 32,
                                      static_cast<std::uint32_t>(states.size()), states.data()));
  if (err != nullptr) {
    Error e = RequestError("ChangeProperty _NET_WM_STATE", err);
    std::free(err);
    return Fail(std::move(e));
  }
  return Ok();
}

Result<bool> Connection::HasState(WindowId window, std::string_view state) {
  std::lock_guard lock(mu_);
  const auto states = Cardinals(c_, window, Atom("_NET_WM_STATE"), XCB_ATOM_ATOM);
  return std::find(states.begin(), states.end(), Atom(state)) != states.end();
}

Result<void> Connection::SetAbove(WindowId window, bool above) { return SetState(window, "_NET_WM_STATE_ABOVE", above); }

Result<bool> Connection::IsAbove(WindowId window) { return HasState(window, "_NET_WM_STATE_ABOVE"); }

Result<void> Connection::SetSkipTaskbar(WindowId window, bool skip) {
  return SetState(window, "_NET_WM_STATE_SKIP_TASKBAR", skip);
}

Result<bool> Connection::SkipsTaskbar(WindowId window) { return HasState(window, "_NET_WM_STATE_SKIP_TASKBAR"); }

Result<void> Connection::Activate(WindowId window) {
  std::lock_guard lock(mu_);
  if (WindowManagerRunning()) {
    TRY(SendToRoot(window, Atom("_NET_ACTIVE_WINDOW"), {kSourceApplication, XCB_CURRENT_TIME, 0, 0, 0}));
    xcb_flush(c_);
    return Ok();
  }
  const std::uint32_t above = XCB_STACK_MODE_ABOVE;
  xcb_generic_error_t* err =
      xcb_request_check(c_, xcb_configure_window_checked(c_, window, XCB_CONFIG_WINDOW_STACK_MODE, &above));
  if (err != nullptr) {
    Error e = RequestError("ConfigureWindow", err);
    std::free(err);
    return Fail(std::move(e));
  }
  return Ok();
}

Result<void> Connection::SetSizeLimits(WindowId window, SizeLimits limits) {
  std::lock_guard lock(mu_);
  std::vector<std::uint32_t> hints =
      Cardinals(c_, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, kSizeHintsFields);
  hints.resize(kSizeHintsFields, 0);
  hints[0] &= ~(kPMinSize | kPMaxSize);
  if (limits.min_width > 0 || limits.min_height > 0) {
    hints[0] |= kPMinSize;
    hints[5] = static_cast<std::uint32_t>(std::max(limits.min_width, 0));
    hints[6] = static_cast<std::uint32_t>(std::max(limits.min_height, 0));
  }
  if (limits.max_width > 0 || limits.max_height > 0) {
    // An unset side of the maximum stays unlimited.
    constexpr std::uint32_t kUnlimited = 32767;
    hints[0] |= kPMaxSize;
    hints[7] = limits.max_width > 0 ? static_cast<std::uint32_t>(limits.max_width) : kUnlimited;
    hints[8] = limits.max_height > 0 ? static_cast<std::uint32_t>(limits.max_height) : kUnlimited;
  }
  xcb_generic_error_t* err = xcb_request_check(
      c_, xcb_change_property_checked(c_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS,
                                      XCB_ATOM_WM_SIZE_HINTS, 32, kSizeHintsFields, hints.data()));
  if (err != nullptr) {
    Error e = RequestError("ChangeProperty WM_NORMAL_HINTS", err);
    std::free(err);
    return Fail(std::move(e));
  }
  return Ok();
}

Result<SizeLimits> Connection::GetSizeLimits(WindowId window) {
  std::lock_guard lock(mu_);
  std::vector<std::uint32_t> hints =
      Cardinals(c_, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, kSizeHintsFields);
  hints.resize(kSizeHintsFields, 0);
  SizeLimits limits;
  if ((hints[0] & kPMinSize) != 0) {
    limits.min_width = static_cast<int>(hints[5]);
    limits.min_height = static_cast<int>(hints[6]);
  }
  if ((hints[0] & kPMaxSize) != 0) {
    limits.max_width = static_cast<int>(hints[7]);
    limits.max_height = static_cast<int>(hints[8]);
  }
  return limits;
}

Result<void> Connection::StartMoveResize(WindowId window, MoveResize direction) {
  std::lock_guard lock(mu_);
  Freed<xcb_query_pointer_reply_t> pointer{xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr)};
  if (!pointer) return Fail("x11win: QueryPointer failed");
  constexpr std::uint32_t kFirstButton = 1;
  TRY(SendToRoot(window, Atom("_NET_WM_MOVERESIZE"),
                 {static_cast<std::uint32_t>(pointer->root_x), static_cast<std::uint32_t>(pointer->root_y),
                  static_cast<std::uint32_t>(direction), kFirstButton, kSourceApplication}));
  xcb_flush(c_);
  return Ok();
}

Result<void> Connection::SetTitle(WindowId window, std::string_view title) {
  std::lock_guard lock(mu_);
  const auto length = static_cast<std::uint32_t>(title.size());
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, Atom("_NET_WM_NAME"), Atom("UTF8_STRING"), 8, length,
                      title.data());
  xcb_generic_error_t* err = xcb_request_check(
      c_, xcb_change_property_checked(c_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, Atom("UTF8_STRING"), 8,
                                      length, title.data()));
  if (err != nullptr) {
    Error e = RequestError("ChangeProperty WM_NAME", err);
    std::free(err);
    return Fail(std::move(e));
  }
  return Ok();
}

Result<void> Connection::WatchProperties(WindowId window) {
  std::lock_guard lock(mu_);
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_generic_error_t* err =
      xcb_request_check(c_, xcb_change_window_attributes_checked(c_, window, XCB_CW_EVENT_MASK, &mask));
  if (err != nullptr) {
    Error e = RequestError("ChangeWindowAttributes", err);
    std::free(err);
    return Fail(std::move(e));
  }
  return Ok();
}

std::uint32_t Connection::AtomOf(std::string_view name) {
  std::lock_guard lock(mu_);
  return Atom(name);
}

Result<std::string> Connection::Title(WindowId window) {
  std::lock_guard lock(mu_);
  std::string title = Text(c_, window, Atom("_NET_WM_NAME"));
  if (title.empty()) title = Text(c_, window, XCB_ATOM_WM_NAME);
  return title;
}

Result<void> Connection::Sync() {
  std::lock_guard lock(mu_);
  Freed<xcb_get_input_focus_reply_t> reply{xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)};
  if (!reply) return Fail("x11win: the connection to the X server has failed");
  return Ok();
}

}  // namespace zolt::x11win
