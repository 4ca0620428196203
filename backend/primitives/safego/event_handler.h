#pragma once
// Page-event listeners that cannot take the shell's event dispatch down: a
// panic inside the listener is logged with the event's name and handed to the
// process-wide panic handler, and the listener returns normally.
//
//   hub.On("zolt:renderer-pagehide", safego::Handler<const json&>("zolt:renderer-pagehide", OnPagehide));
//
// Thread-safety: the wrapped listener runs on whatever thread calls it.

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace zolt::safego {

// Logs "[safego] event handler <quoted name> recovered from panic: <value>"
// and reports the exception being handled. Call only inside a catch block.
void RecoverEventPanic(std::string_view event_name);

template <typename... Args>
std::function<void(Args...)> Handler(std::string event_name,
                                     std::type_identity_t<std::function<void(Args...)>> handler) {
  return [event_name = std::move(event_name), handler = std::move(handler)](Args... args) {
    try {
      handler(std::forward<Args>(args)...);
    } catch (...) {
      RecoverEventPanic(event_name);
    }
  };
}

}  // namespace zolt::safego
