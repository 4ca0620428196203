#pragma once
// A Chromium browser process driven over the DevTools protocol on a pipe.
//
//   auto browser = TRY(cdp::Browser::Launch({.profile_dir = dir, .headless = true}));
//   auto target = TRY(browser->Call("Target.createTarget", {{"url", "about:blank"}}));
//   auto attached = TRY(browser->Call("Target.attachToTarget",
//                                     {{"targetId", target["targetId"]}, {"flatten", true}}));
//   std::string session = attached["sessionId"];
//   browser->Subscribe([](const cdp::Event& e) { ... });   // runs on the reader task
//   auto value = TRY(browser->Call("Runtime.evaluate", {{"expression", "1+2"}}, session));
//   TRY(browser->Close());
//
// The browser is started as `<binary> --remote-debugging-pipe`: it reads
// commands on its descriptor 3 and writes answers and events on 4, each a JSON
// text ended by a NUL byte. No TCP debugging port is ever opened. Sessions are
// flattened: a command for a page carries the page's `sessionId`, and so do
// that page's answers and events.
//
// The browser leads a process group of its own; Close (or the destructor) asks
// it to close, waits for it, and then kills whatever is left in its group, so
// no Chromium process outlives the Browser. Should this program die first,
// the browser reads the end of its command pipe and quits by itself.
//
// Thread-safety: every member may be called from any thread, except that
// Call must not be called from an event handler or an answer callback (they
// run on the reader task, which Call would wait for).
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <nlohmann/json_fwd.hpp>
#include "backend/contract/errors/result.h"

namespace zolt::cdp {

// Where Debian installs the browser itself (the /usr/bin wrapper adds
// behaviour of its own and is never used).
inline constexpr std::string_view kChromiumPath = "/usr/lib/chromium/chromium";

// "cdp: the browser has closed": the answer of every command that was pending
// or is sent once the browser's pipe has ended.
extern const Error ErrBrowserClosed;

struct LaunchOptions {
  std::string binary{kChromiumPath};
  // --user-data-dir; created when missing and always left with mode 0700.
  std::filesystem::path profile_dir{};
  bool headless = false;              // --headless=new (tests).
  std::string app_url{};              // --app=<url> when not empty (the main window).
  std::vector<std::string> extra_args{};
};

// One event of the browser, or of the page whose session is `session_id`
// (empty for the browser's own events).
struct Event {
  std::string method;
  const nlohmann::json& params;
  std::string session_id;
};

class Browser {
 public:
  using EventHandler = std::function<void(const Event&)>;
  // Receives the command's `result` object, or its error: the protocol's
  // error as "<method>: <message> (<code>)", or ErrBrowserClosed.
  using AnswerHandler = std::function<void(Result<nlohmann::json>)>;

  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;
  ~Browser();  // Close, dropping its error.

  // Starts the browser. The argv is the binary, --remote-debugging-pipe,
  // --user-data-dir, the quiet-start switches, --no-sandbox only when this
  // program runs with effective uid 0, --headless=new or --app as asked, then
  // `extra_args`. Errors: "create the browser profile <dir>: ...", the start
  // error of the process ("fork/exec <binary>: ..."). Blocks only to start.
  [[nodiscard]] static Result<std::unique_ptr<Browser>> Launch(const LaunchOptions& options);

  // Sends a command and waits up to `timeout` for its answer. Errors as for
  // AnswerHandler, or "<method>: i/o timeout" (matching errors::ErrIOTimeout).
  [[nodiscard]] Result<nlohmann::json> Call(std::string_view method, const nlohmann::json& params,
                                            std::string_view session_id = {},
                                            std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends a command and returns at once; `done` (may be empty) gets the
  // answer on the reader task. Commands go out in the order of the calls.
  void Send(std::string_view method, const nlohmann::json& params, std::string_view session_id, AnswerHandler done);

  // Adds a handler for every event; handlers run on the reader task in the
  // order they were added, one event at a time, and must not block. Returns an
  // id for Unsubscribe.
  int Subscribe(EventHandler handler);
  // Removes a handler; when this returns, the handler is not running and never
  // runs again (unless called from that handler itself).
  void Unsubscribe(int id);

  // Asks the browser to close (Browser.close), ends the pipe, waits up to
  // 10 s for the process, kills it when it is still there, and kills what is
  // left of its process group. Later calls return the first call's result.
  Result<void> Close();

  // The browser's process id (the leader of its process group).
  int Pid() const;
  // The argv it was started with.
  const std::vector<std::string>& Argv() const;

  struct State;

 private:
  explicit Browser(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;  // Shared with the reader task.
};

}  // namespace zolt::cdp
