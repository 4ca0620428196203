#pragma once
// The main window's page on Chromium: one page target of a cdp::Browser that
// loads the start page from the in-memory asset server and carries text
// messages between the page and the backend.
//
//   auto browser = TRY(cdp::Browser::Launch({..., .extra_args = webview::BrowserArgs()}));
//   auto view = TRY(webview::WebView::Open(*browser, assets,
//       [&](std::string_view m, shell::pagesink::PageSink& page) { dispatcher.Dispatch(m, page); }, {}, logger));
//   hub.AddFrontend(*view);                      // the page is the event hub's to notify
//   view->ExecJS("window.ready = true;");        // any thread
//   TRY(view->Close());                          // before the browser closes
//
// Requests. Every request for the start origin (from the page, its frames and
// its workers) is paused by the browser and answered by the asset server on a
// task of its own; with no asset server it is failed. None ever reaches the
// network.
//
// Page to backend. The page posts with `chrome.webview.postMessage(text)`,
// which a document-creation script builds on a page binding. A message is
// taken only from the main frame's default context whose origin the shell's
// origin validator allows (the start origin); any other is dropped with the
// log line "Blocked request from unauthorized origin: <origin>". The shell
// keeps "drag", "resize:<edge>", "runtime:ready", "zolt:renderer-ready:<n>"
// and file drops for itself; every other message goes to the message handler
// on a task of its own, with the WebView as its sender.
//
// Backend to page. The WebView is the page's PageSink: ExecJS runs scripts in
// the page in the order they were called, without waiting for them. Call
// answers and events reach the page that way, from the dispatcher and the
// event hub.
//
// Thread-safety: every member from any thread. The Browser must outlive the
// WebView.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include "backend/contract/errors/result.h"
#include "backend/platform/cdp/browser.h"
#include "backend/primitives/applog/logger.h"
#include "shell/assetserver/asset_server.h"
#include "shell/pagesink/page_sink.h"

namespace zolt::webview {

inline constexpr std::string_view kStartURL = "http://zolt.localhost/";
inline constexpr std::string_view kStartOrigin = "http://zolt.localhost";
// Appended to the "User-Agent" the asset server sees.
inline constexpr std::string_view kUserAgentToken = "zolt.localhost";

// Browser switches the page relies on: the start host resolves to nothing, so
// a request that ever escaped interception could not reach a local server.
std::vector<std::string> BrowserArgs();

// Takes one page message the shell does not keep, on a task of its own per
// message. `sender` is the WebView: the page's sink for answers and its
// identity as an event sender; it stays usable for the call's whole duration.
using MessageHandler = std::function<void(std::string_view message, shell::pagesink::PageSink& sender)>;

// The main window's side of the messages the page sends about its frame.
// Unset hooks do nothing.
struct WindowHooks {
  std::function<bool()> is_fullscreen{};
  std::function<Result<void>()> start_drag{};
  std::function<Result<void>(int hit_test)> start_resize{};
  // "zolt:renderer-ready:<n>", whole.
  std::function<void(std::string_view message)> renderer_ready{};
};

struct Options {
  std::string css_drag_property = "--pavix-draggable";
  std::string css_drag_value = "drag";
  std::string css_drop_property = "--pavix-drop-target";
  std::string css_drop_value = "drop";
  bool enable_file_drop = true;
  bool frameless_resizable = false;
  WindowHooks window{};
  // An existing page target to take over (an app window's page); empty: the
  // WebView opens a page target of its own.
  std::string page_target_id{};
  // Runs after the shim at the start of every document of the main page.
  std::string document_script{};
};

// The hit-test code of a resize edge word ("se-resize" 17, ...); 0 for any
// other word.
int ResizeHitTest(std::string_view edge);

class WebView final : public shell::pagesink::PageSink {
 public:
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;
  ~WebView() override;  // Close, dropping its error.

  // Opens a page target (or takes the one the options name), attaches to it, sets up request interception, the
  // page binding and its script, grants permissions to the start origin only,
  // and navigates to the start URL (without waiting for the load). `assets`
  // null: every start-origin request fails. Errors: the browser's, with the
  // command that failed. Blocks for the set-up commands; not on the
  // browser's event handlers.
  [[nodiscard]] static Result<std::unique_ptr<WebView>> Open(cdp::Browser& browser,
                                                             std::shared_ptr<const assetserver::AssetServer> assets,
                                                             MessageHandler handler, Options options,
                                                             applog::Logger logger);

  void ExecJS(std::string script) override;

  // Navigates the page's main frame (reloads and tests). Blocks for the command.
  [[nodiscard]] Result<void> Navigate(std::string_view url);
  // The page's session, for direct protocol calls (tests, DevTools).
  const std::string& session_id() const;
  // The page's target id.
  const std::string& target_id() const;

  // Stops taking messages and requests, waits for the tasks that are running,
  // and closes the page target. Later calls return the first result.
  Result<void> Close();

  struct Core;

 private:
  explicit WebView(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;  // Shared with the event handler and the tasks.
};

}  // namespace zolt::webview
