#pragma once
// The window shell's entry: the app host calls Run once, on the program's
// initial thread, which becomes the UI thread; Run returns when the program
// is to end.
//
//   shell::app::App options{.title = "Zolt", .asset_server = assets, .on_startup = Startup, ...};
//   if (auto ran = shell::app::Run(std::move(options)); !ran) log.Error(ran.error().Text());
//
// CreateApp checks first that Chromium is there and builds nothing else when it
// is not: no browser starts, no window appears. Then the logger, the
// bound-method registry, the event hub, the dispatcher and the asset server.
// Run of the application starts the browser with the page, calls OnStartup on
// a task of its own, runs the UI loop until Quit (or the first SIGINT or
// SIGTERM), closes the page and the browser, waits for the lifecycle tasks
// still running, and calls OnShutdown. OnDomReady runs on a task of its own
// each time the start page has loaded.
//
// Browser failures: when the logger output the options give is also a
// recoveryhooks::NativeRendererHost, a crashed page renderer (kind 1), a
// crashed frame renderer (kind 3) and the browser's own exit (kind 0) go to
// it, and it reloads the page through the shell; without such a host they
// are only logged.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <glib.h>
#include <nlohmann/json_fwd.hpp>

#include "backend/contract/errors/result.h"
#include "backend/platform/cdp/browser.h"
#include "shell/app/options.h"
#include "shell/assetserver/asset_server.h"
#include "shell/bindings/bindings.h"
#include "shell/dispatcher/dispatcher.h"
#include "shell/events/events.h"
#include "shell/notify/notifier.h"
#include "shell/recoveryhooks/host.h"
#include "shell/runtime/runtime.h"
#include "shell/shelllog/shelllog.h"
#include "shell/uiloop/uiloop.h"
#include "shell/webview/webview.h"
#include "shell/window/window.h"

namespace zolt::shell::app {

Result<void> Run(App options);

// The built shell. Thread-safety: Create, Run and the destructor on the
// thread that becomes the UI thread; Quit from any thread.
class Application {
 public:
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  ~Application();

  // CreateApp: fills the defaults into `options` and builds the shell.
  // Errors, with nothing started: preflight::ErrChromiumNotInstalled, the
  // asset server's (assetserver::ErrInvalidOptions when it is given neither
  // files, handler nor middleware), the UI loop's.
  [[nodiscard]] static Result<std::unique_ptr<Application>> Create(App options);

  // Runs the shell once and returns after the loop ended and OnShutdown
  // returned. Errors: the browser's start or the page's set-up (then the loop
  // does not run and OnShutdown is not called), or closing the page.
  [[nodiscard]] Result<void> Run();

  // Ends the loop; before the loop runs, it ends on its first turn.
  void Quit();

  // The lifecycle context the callbacks receive.
  const runtime::Context& ctx() const { return ctx_; }

 private:
  friend Result<void> Run(App options);

  explicit Application(App options);
  window::Options WindowOptions() const;
  Result<void> OpenPage();
  Result<void> StartFrontend();
  // The page was lost without a quit: a new browser, withdrawn, for the same
  // window. On the UI thread.
  void RestartHidden();
  webview::WindowHooks WindowHooks();
  void StartLifecycleTask(const char* name, const LifecycleCallback& callback);
  void OnPageEvent(const cdp::Event& event);
  // The browser's own events (targets), on its reader.
  void OnBrowserEvent(const cdp::Event& event);
  Result<void> WindowClose();
  // Browser failures, on the UI thread: offered to the recovery host.
  void OnProcessFailed(int kind, int reason, std::int32_t exit_code);
  void WatchBrowserExit();
  void UnwatchBrowserExit();

  App options_;
  shelllog::Logger log_;
  bindings::Bindings bindings_;
  events::Events hub_;
  runtime::Context ctx_;
  dispatcher::Dispatcher dispatcher_;
  std::shared_ptr<const assetserver::AssetServer> assets_;
  std::unique_ptr<uiloop::UILoop> loop_;
  // Browsers and pages replaced by RestartHidden, closed; kept while calls
  // that started before may still use them.
  std::vector<std::unique_ptr<cdp::Browser>> retired_browsers_;
  std::vector<std::unique_ptr<webview::WebView>> retired_views_;
  std::unique_ptr<cdp::Browser> browser_;
  std::unique_ptr<webview::WebView> view_;
  // Outlives the window, which uses it.
  std::unique_ptr<notify::Notifier> notifier_;
  std::mutex window_mu_;  // Guards window_ for the page's messages; set once by StartFrontend.
  std::unique_ptr<window::MainWindow> window_;

  std::mutex mu_;
  std::condition_variable tasks_done_;
  int tasks_running_ = 0;     // Guarded by mu_: OnStartup and OnDomReady calls not yet returned.
  std::string loading_page_;  // Guarded by mu_: the session whose main frame is on the start page.
  // Guarded by mu_: the page may finish loading before the window is in the
  // context; OnDomReady then waits until it is, so it never sees no frontend.
  bool frontend_set_ = false;
  bool dom_ready_held_ = false;
  int page_events_ = -1;      // The browser subscription of OnPageEvent.
  std::string page_target_;        // Guarded by mu_: the page's target, once open.
  std::set<std::string> frames_;   // Guarded by mu_: the browser's frame (iframe) targets.
  std::string page_url_;           // Guarded by mu_: the main page's document URL.

  // UI thread only.
  recoveryhooks::Hooks recovery_;
  GSource* browser_exit_ = nullptr;  // Watches the current browser's pidfd.
};

// The failure a Target.targetCrashed event reports: kind 1 for the page's
// target, 3 for a frame's, nullopt for any other; the reason from the
// termination status (crashed 3, killed 2, oom 5, failed to launch 4, else
// 0) and the exit code from `errorCode`.
struct CrashedTarget {
  int kind = 0;
  int reason = 0;
  std::int32_t exit_code = 0;
};
std::optional<CrashedTarget> CrashedTargetOf(const nlohmann::json& params, std::string_view page_target,
                                             const std::set<std::string>& frames);

// CreateApp with `options`, then, with SIGINT and SIGTERM set to quit it, Run.
[[nodiscard]] Result<void> Run(App options = {});

}  // namespace zolt::shell::app
