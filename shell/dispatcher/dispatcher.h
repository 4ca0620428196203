#pragma once
// Interprets the text messages the page posts: calls of bound methods (by name
// or by id), the shell's own system calls, events, log lines, window
// operations, links for the system browser, dropped files, and hide, show and
// quit. The page channel hands each message over, on a task of its own, with
// the page it came from:
//
//   dispatcher.Dispatch(message, page);  // answers arrive as scripts on `page`
//
// A call is answered with window.pavix.Callback("<{"result","error","callbackid"}>");
// a call that fails before its method runs (unreadable call, unknown name or
// id, wrong arguments) is answered with an error when it carries a callback
// id, so the page's promise settles. Every failure is logged as
//   process message error: <message> -> <error>
// and never ends the process: a panic, and a fatal log line written while the
// message is processed, only fail that message.
//
// Thread-safety: any thread, many messages at once; no state of its own.

#include <optional>
#include <string>
#include <string_view>

#include "backend/contract/errors/error.h"
#include "shell/events/events.h"
#include "shell/pagesink/page_sink.h"
#include "shell/runtime/runtime.h"
#include "shell/shelllog/shelllog.h"

namespace zolt::shell::bindings {
class Bindings;
}  // namespace zolt::shell::bindings

namespace zolt::shell::dispatcher {

// What processing one message gave: the text for the page and the failure.
struct Processed {
  // Empty, except "c" + answer JSON for a call, and the error answer JSON
  // (without "c") for a call that failed before its method ran.
  std::string result;
  std::optional<Error> error;
};

class Dispatcher {
 public:
  // All references must outlive the dispatcher. `ctx` names the frontend that
  // window operations go to (read at every message, so the frontend may be
  // set after the dispatcher is built) and the build type.
  Dispatcher(shelllog::Logger& log, const bindings::Bindings& bindings, events::Events& events,
             const runtime::Context& ctx)
      : log_(log), bindings_(bindings), events_(events), ctx_(ctx) {}

  // Processes `message` from `page` and delivers the answer to `page`: an
  // error is logged and its result text (often empty) handed to the page's
  // callback; "c" + JSON goes to the callback without its "c". Blocks while a
  // bound method runs.
  void Dispatch(std::string_view message, pagesink::PageSink& page);

  // The processing itself, without delivery. `page` is the sender: an event it
  // emits is not sent back to it.
  Processed ProcessMessage(std::string_view message, pagesink::PageSink& page);

 private:
  Processed Route(std::string_view message, pagesink::PageSink& page);
  Processed ProcessCall(std::string_view message, bool by_id);
  Processed ProcessEvent(std::string_view message, pagesink::PageSink& page);
  Processed ProcessLog(std::string_view message);
  Processed ProcessBrowser(std::string_view message);
  Processed ProcessDrop(std::string_view message);
  Processed ProcessWindow(std::string_view message);
  runtime::Frontend& frontend() const;

  shelllog::Logger& log_;
  const bindings::Bindings& bindings_;
  events::Events& events_;
  const runtime::Context& ctx_;
};

// The answer JSON {"result":null,"error":<text>,"callbackid":<id>}.
std::string NewErrorCallback(std::string_view error, std::string_view callback_id);

}  // namespace zolt::shell::dispatcher
