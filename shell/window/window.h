#pragma once
// The main window: Chromium's app window for the start page, driven over the
// DevTools protocol (bounds, states, theme, screenshots) and, on X11, through
// x11win (withdraw and map, keep above, taskbar button, size limits,
// window-manager drags).
// It is the shell's runtime::Frontend.
//
//   auto browser = TRY(cdp::Browser::Launch({..., .app_url = std::string(window::kAppBlankURL),
//                                            .extra_args = window::BrowserArgs(options)}));
//   std::string target = TRY(window::AwaitAppTarget(*browser));
//   auto view = TRY(webview::WebView::Open(*browser, assets, handler,
//                                          {.page_target_id = target, .document_script =
//                                           window::kCloseGuardScript, ...}, logger));
//   auto main = TRY(window::MainWindow::Open(*browser, *view, loop, options, hooks, logger));
//   ctx.frontend = main.get();
//   hub.AddFrontend(*main);   // events reach the current page, also after Rebind
//
// The window is always launched off-screen and withdrawn as soon as it exists,
// so no half-built window is ever seen. It is first shown by the first load of
// the start page (unless the start is hidden) or by WindowShow/Show: moved to
// its frame (centred on the screen, or where it was last put), mapped and
// activated, then given its start state (maximised unless resizing is off,
// or full screen; a minimised start shows it normally). WindowMaximise and
// WindowMinimise before that first show only change the start state.
//
// Closing. Chromium cannot refuse a close of its window, so the page carries
// a `beforeunload` guard from the first script of every document. A close by
// the user opens the leave dialog, which the window answers "stay" before
// running the close action: hide with `hide_window_on_close`, else Quit. The
// guard stays quiet for the window's own reloads, the page's reload keys and
// a quit under way. A close the guard could not stop (a page without a user
// gesture gets no dialog) destroys the page; that is reported to
// Hooks::page_lost, which the application answers by starting Chromium again
// (hidden, unless a quit is under way).
//
// Without an X display (DISPLAY unset: a Wayland session without XWayland)
// Chromium picks its own platform, and the functions that need X11 log once
// and do nothing; the DevTools-protocol functions still work.
//
// Thread-safety: every member from any thread, except that none may be
// called from a cdp::Browser event handler. Operations the Frontend calls
// "UI" are queued to the UI loop and do not wait.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/contract/errors/result.h"
#include "backend/platform/cdp/browser.h"
#include "backend/platform/x11win/x11win.h"
#include "shell/notify/notifier.h"
#include "backend/primitives/applog/logger.h"
#include "shell/runtime/frontend.h"
#include "shell/uiloop/uiloop.h"
#include "shell/webview/webview.h"

namespace zolt::shell::window {

// The WM_CLASS class of the main window ("--class").
inline constexpr std::string_view kWindowClass = "zolt";
// What the app window opens before the start page is navigated to.
inline constexpr std::string_view kAppBlankURL = "about:blank";

// The document-start guard: keeps a `beforeunload` handler that asks to stay
// unless the page is being left on purpose (window.__zoltLeaving, set by the
// window before its own navigations and on quit, and by the reload keys).
extern const std::string_view kCloseGuardScript;

struct Options {
  std::string title{};
  int width = 0;
  int height = 0;
  int min_width = 0;  // 0: no limit, as for the three below.
  int min_height = 0;
  int max_width = 0;
  int max_height = 0;
  bool disable_resize = false;
  bool fullscreen = false;
  bool start_hidden = false;
  bool hide_window_on_close = false;
  bool always_on_top = false;
  int start_state = 0;  // 0 normal, 1 maximised, 2 minimised, 3 full screen.
  int theme = 0;        // 0 system default, 1 dark, 2 light.
  bool frameless_resizable = false;
  // Headless browsers (tests) have no X window; X11 is then left alone.
  bool headless = false;
};

struct Hooks {
  // The before-close hook; true cancels a quit.
  std::function<bool()> before_close{};
  // Ends the UI loop (the quit itself).
  std::function<void()> exit{};
  // The page target is gone without a quit (its window was closed anyway);
  // runs on a task of its own after the close action.
  std::function<void()> page_lost{};
  // Opens a URL in the system browser (checked there).
  std::function<void(std::string url)> open_url{};
  // The desktop's notifications; not owned, outlives the window. Null: the
  // notification functions answer that they are not available.
  notify::Notifier* notifications = nullptr;
};

// The window's outer bounds in screen pixels, and its state: "normal",
// "minimized", "maximized" or "fullscreen".
struct Bounds {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  std::string state{};
};

// Browser switches of the main window: its class, its size, an off-screen
// position (it is moved to its frame when first shown) and, when there is
// an X display, the X11 platform (a Wayland session is then served through
// XWayland). Empty for a headless browser.
std::vector<std::string> BrowserArgs(const Options& options);

// Waits up to `timeout` for the app window's page target and returns its id.
// Errors: the browser's, "the app window did not open" when time runs out.
// Blocks; not on a browser event handler.
[[nodiscard]] Result<std::string> AwaitAppTarget(cdp::Browser& browser,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

class MainWindow final : public runtime::Frontend {
 public:
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;
  ~MainWindow() override;  // Stops taking browser events; the window stays as it is.

  // Takes over the window of `view`'s page: finds its X window and withdraws
  // it (waiting up to 30 s for it to appear), applies title, size limits,
  // always-on-top and theme. `browser`, `view` and `loop` must outlive it.
  // Errors: the browser's for the window lookup; a missing X window is only
  // logged. Blocks.
  [[nodiscard]] static Result<std::unique_ptr<MainWindow>> Open(cdp::Browser& browser, webview::WebView& view,
                                                                uiloop::UILoop& loop, Options options, Hooks hooks,
                                                                applog::Logger logger);

  // Takes over the page of a browser started again after the page was lost:
  // the same frontend, now for `view`'s window, withdrawn until the next
  // show. The previous browser's window is let go. Errors as for Open. Blocks.
  [[nodiscard]] Result<void> Rebind(cdp::Browser& browser, webview::WebView& view);

  // What other parts of the shell read of the window.
  // The outer bounds and state (Browser.getWindowForTarget).
  [[nodiscard]] Result<Bounds> GetBounds();
  // The X window of the page's top-level window; nullopt without X11 or
  // before it was found.
  std::optional<x11win::WindowId> XWindow() const;
  // Its map state ("Viewable" once shown, "Unmapped" when hidden). Error:
  // x11win::ErrNoDisplay without X11, x11win::ErrWindowNotFound, the server's.
  [[nodiscard]] Result<x11win::MapState> MapState();
  // A PNG image of the page as it is painted now (Page.captureScreenshot).
  [[nodiscard]] Result<std::string> CaptureScreenshot();
  // A DevTools command on the main page's session (for what the shell reads
  // of the page beyond the above). Errors: the browser's. Blocks.
  [[nodiscard]] Result<nlohmann::json> CallPage(std::string_view method, const nlohmann::json& params);
  // Whether the window is full screen as this window last set it; never
  // blocks (for the page's messages, which arrive on the browser's reader).
  bool IsFullscreenAsSet() const;
  // Whether the window has been shown once.
  bool HasBeenShown() const;
  // The X11 connection the window uses; null without X11.
  x11win::Connection* X11() const;

  // A quit is under way: the close guard stands down and a close of the
  // page is no longer a close request. For a quit that did not come through
  // Quit (a signal).
  void MarkQuitting();

  // Lets the page paint before the window is first shown: maps the window
  // where it was launched, off-screen, without activating it. Nothing once
  // the window has been shown. Errors: x11win::ErrNoDisplay without X11,
  // x11win::ErrWindowNotFound, the server's.
  [[nodiscard]] Result<void> PrimeForFirstPaint();

  // Shows the window: the first time by the start state, later restored
  // when minimised; then mapped and activated. Queued to the UI loop.
  void ShowWindow();

  // Gives the window a taskbar button or takes it away; kept across hides.
  // Nothing without X11.
  void SetTaskbarVisible(bool shown);
  // Brings the window to the front and focuses it; a hidden window stays
  // hidden. Nothing without X11.
  void Raise();

  // runtime::Frontend.
  void ExecJS(std::string script) override;
  void Hide() override;
  void Show() override;
  void Quit() override;
  void BrowserOpenURL(std::string url) override;
  void WindowSetDarkTheme() override;
  void WindowSetLightTheme() override;
  void WindowSetSystemDefaultTheme() override;
  void WindowSetAlwaysOnTop(bool on) override;
  void WindowFullscreen() override;
  void WindowUnfullscreen() override;
  void WindowHide() override;
  void WindowShow() override;
  void WindowMaximise() override;
  void WindowUnmaximise() override;
  void WindowToggleMaximise() override;
  void WindowMinimise() override;
  void WindowUnminimise() override;
  void WindowReloadApp() override;
  void WindowCenter() override;
  void WindowSetTitle(std::string title) override;
  void WindowSetSize(int w, int h) override;
  void WindowSetPosition(int x, int y) override;
  void WindowSetMinSize(int w, int h) override;
  void WindowSetMaxSize(int w, int h) override;
  void WindowSetBackgroundColour(runtime::RGBA colour) override;
  runtime::Position WindowGetPosition() override;
  runtime::Size WindowGetSize() override;
  bool WindowIsNormal() override;
  bool WindowIsMaximised() override;
  bool WindowIsMinimised() override;
  bool WindowIsFullscreen() override;
  Result<std::vector<runtime::Screen>> ScreenGetAll() override;
  Result<std::string> ClipboardGetText() override;
  Result<void> ClipboardSetText(std::string text) override;
  Result<std::string> OpenDirectoryDialog(const runtime::OpenDialogOptions& options) override;
  Result<std::string> OpenFileDialog(const runtime::OpenDialogOptions& options) override;
  Result<std::vector<std::string>> OpenMultipleFilesDialog(const runtime::OpenDialogOptions& options) override;
  Result<std::string> SaveFileDialog(const runtime::SaveDialogOptions& options) override;
  Result<std::string> MessageDialog(const runtime::MessageDialogOptions& options) override;
  Result<void> InitializeNotifications() override;
  void CleanupNotifications() override;
  bool IsNotificationAvailable() override;
  Result<bool> RequestNotificationAuthorization() override;
  Result<bool> CheckNotificationAuthorization() override;
  Result<void> SendNotification(const runtime::NotificationOptions& options) override;
  Result<void> SendNotificationWithActions(const runtime::NotificationOptions& options) override;
  Result<void> RegisterNotificationCategory(const runtime::NotificationCategory& category) override;
  Result<void> RemoveNotificationCategory(std::string id) override;
  Result<void> RemoveAllPendingNotifications() override;
  Result<void> RemovePendingNotification(std::string id) override;
  Result<void> RemoveAllDeliveredNotifications() override;
  Result<void> RemoveDeliveredNotification(std::string id) override;
  Result<void> RemoveNotification(std::string id) override;

  // The page's "drag" and "resize:<edge>" (a hit-test code), handed to the
  // window manager; an error without X11.
  [[nodiscard]] Result<void> StartDrag();
  [[nodiscard]] Result<void> StartResize(int hit_test);

  struct Core;

 private:
  explicit MainWindow(std::shared_ptr<Core> core);
  void SetTheme(int theme);
  // The X11 window that dialogs stay above: the main window while it is shown.
  std::optional<std::uint32_t> DialogOwner();
  std::shared_ptr<Core> core() const { return core_.load(); }
  // The window of the current page; replaced by Rebind. Shared with the
  // browser event handler and queued work.
  std::atomic<std::shared_ptr<Core>> core_;
};

}  // namespace zolt::shell::window
