#pragma once
// The event slots of a native window: one handler per slot, raised
// synchronously on the UI thread by the window layer with a small data record.
//
//   window.events.on_size.Bind([](Event& e) { auto& size = std::get<SizeEventData>(e.data); ... });
//
// Thread-safety: none; bind and fire on the UI thread.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zolt::shell::winevents {

struct SizeEventData {
  unsigned type = 0;  // Restored, minimised, maximised, ... as the window system says.
  int x = 0;          // New client width.
  int y = 0;          // New client height.
};

struct MouseEventData {
  int x = 0;
  int y = 0;
  int button = 0;  // The mouse-key flags of the message.
  int wheel = 0;   // Never filled.
};

struct KeyUpEventData {
  int vkey = 0;           // Key code.
  std::int64_t code = 0;  // Repeat count, scan code and flags.
};

struct DropFilesEventData {
  int x = 0;  // Drop point in client coordinates.
  int y = 0;
  std::vector<std::string> files;  // In the order the system lists them.
};

using EventData = std::variant<std::monostate, SizeEventData, MouseEventData, KeyUpEventData, DropFilesEventData>;

struct Event {
  const void* sender = nullptr;  // The window (or menu owner) that raised it.
  EventData data;
};

using EventHandler = std::function<void(Event&)>;

// One slot: at most one handler.
class EventManager {
 public:
  // Replaces the handler; an empty one clears the slot.
  void Bind(EventHandler handler) { handler_ = std::move(handler); }
  // Calls the handler when one is bound; returns after it.
  void Fire(Event& event) const {
    if (handler_) handler_(event);
  }

 private:
  EventHandler handler_;
};

// The slots every native window carries.
struct ControlEvents {
  EventManager on_create, on_close, on_kill_focus, on_set_focus, on_drop_files, on_lb_down, on_lb_up, on_lb_dbl,
      on_mb_down, on_mb_up, on_rb_down, on_rb_up, on_rb_dbl, on_mouse_move, on_mouse_hover, on_mouse_leave,
      on_key_up, on_paint, on_size;
};

}  // namespace zolt::shell::winevents
