#pragma once
// The launch window controller: decides when the hidden main window is first
// shown. It listens to the page's launch-surface events, primes the hidden
// window so the page can paint into it, checks natively that pixels arrived,
// then reveals and shows it. When the page stays silent, a watchdog releases
// the window by force and the fallback surface tells the user what is going
// on, at its last stage with a way out. It also starts the renderer heartbeat
// watchdog when it starts listening.
//
//   launchwindow::Controller launch({.start_hidden = hidden, .has_runtime = ..., .show_main_window = ...,
//                                    .shell_shutting_down = ..., .native = native, .marks = marks});
//   launch.Listen(shell_ctx, life, on);   // in the start hook
//   launch.ArmWatchdog();
//   if (launch.RequestShow()) ShowWindow();   // the app's Show
//
// Thread-safety: every operation from any thread. Page events, watchdogs and
// the reveal each run on tasks of their own; one decision point (the gate)
// makes a paint and a watchdog racing each other decide exactly once.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "backend/appwiring/heartbeat/watchdog.h"
#include "backend/appwiring/launchwindow/native.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/ctx/context.h"
#include "shell/runtime/runtime.h"

namespace zolt::launchwindow {

// Boot-phase marks: the app fills these from its boot-phase recorder.
struct Marks {
  std::function<void(std::string_view name)> mark;
  // The time since the process started at which the mark was taken, the
  // first time `name` is given; nullopt afterwards.
  std::function<std::optional<std::chrono::nanoseconds>(std::string_view name)> mark_once;
};

// The waits of the launch; tests shorten them.
struct Timings {
  std::chrono::nanoseconds launch_timeout = std::chrono::seconds(8);
  std::chrono::nanoseconds show_request_timeout = std::chrono::milliseconds(1500);
  std::chrono::nanoseconds reveal_settle = std::chrono::milliseconds(250);
  // Counted from process start.
  std::chrono::nanoseconds diagnosis_budget = std::chrono::seconds(30);
  std::chrono::nanoseconds retire_poll = std::chrono::milliseconds(500);
  heartbeat::Config renderer{};
};

// Every function, `native` and both marks must be set.
struct Options {
  bool start_hidden = false;  // A first paint then does not show the window.
  std::function<bool()> has_runtime;          // The shell's context is attached.
  std::function<void()> show_main_window;     // The app's show-main-window operation.
  std::function<bool()> shell_shutting_down;  // The app has begun shutting its window down.
  std::shared_ptr<Native> native;             // Shared with the controller's tasks.
  Marks marks;
  applog::Logger log = applog::For("app");
  Timings timings{};
};

// A page-event listener; receives the event's argument list.
using Handler = std::function<void(const nlohmann::json& args)>;
// Registers `handler` for the page event `name`.
using On = std::function<void(std::string name, Handler handler)>;

class Controller {
 public:
  explicit Controller(Options options);
  // Ends the waits of its tasks; a task in the middle of a step finishes it.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Subscribes "zolt:launch-surface-ready", "zolt:launch-surface-painted",
  // "zolt:renderer-heartbeat" and "zolt:renderer-hidden" through `on`, and
  // starts the renderer heartbeat watchdog ("renderer-watchdog") until `life`
  // ends. `shell` (living as long as the process) carries the page events the
  // controller sends and the window's minimised state.
  void Listen(const shell::runtime::Context* shell, const ctx::Context& life, const On& on);

  // Starts "launch-window-watchdog": after the launch timeout it releases a
  // window that is still undecided.
  void ArmWatchdog();

  // True when the launch is decided: the caller shows the window itself.
  // Otherwise the show is remembered for the decision, a watchdog releases
  // the window after the show-request timeout, and the caller must not show
  // it now.
  bool RequestShow();

  // The launch shows (or showed) the window.
  bool WouldPresent();

  struct Core;

 private:
  std::shared_ptr<Core> core_;  // Shared with every task and listener.
};

}  // namespace zolt::launchwindow
