#include "shell/app/app.h"

#include <glib-unix.h>

#include <utility>

#include <nlohmann/json.hpp>

#include "backend/contract/errors/panic.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/safego/safego.h"
#include "backend/primitives/sysproc/pidfd.h"
#include "shell/app/signals.h"
#include "shell/browseropen/browseropen.h"
#include "shell/pagescript/pagescript.h"
#include "shell/preflight/preflight.h"

namespace zolt::shell::app {
namespace {

assetserver::Options AssetServerOptions(const App& options) {
  if (options.asset_server) return *options.asset_server;
  return {.assets = options.assets, .handler = options.assets_handler};
}

netproxy::URL StartURL() {
  auto url = netproxy::ParseURL(webview::kStartURL);
  ZOLT_CHECK(url.has_value());
  return *url;
}

// Chromium's names of the ways a process ended, as failure reasons.
int ReasonOf(std::string_view status) {
  if (status == "crashed") return 3;
  if (status == "killed") return 2;
  if (status == "oom") return 5;
  if (status == "failed to launch" || status == "failed-to-launch") return 4;
  return 0;
}

}  // namespace

std::optional<CrashedTarget> CrashedTargetOf(const nlohmann::json& params, std::string_view page_target,
                                             const std::set<std::string>& frames) {
  const std::string target = params.value("targetId", "");
  int kind;
  if (!page_target.empty() && target == page_target) {
    kind = 1;
  } else if (frames.contains(target)) {
    kind = 3;
  } else {
    return std::nullopt;
  }
  const nlohmann::json code = params.value("errorCode", nlohmann::json());
  return CrashedTarget{.kind = kind,
                       .reason = ReasonOf(params.value("status", "")),
                       .exit_code = code.is_number_integer() ? code.get<std::int32_t>() : 0};
}

Application::Application(App options)
    : options_(std::move(options)),
      log_(*options_.logger),
      // The lifecycle callbacks are plain functions of the options, never
      // methods of a bound object, so nothing has to be kept from binding.
      bindings_(log_, options_.bind, {}),
      hub_(log_),
      ctx_{.frontend = nullptr, .events = &hub_, .build_type = "production"},
      dispatcher_(log_, bindings_, hub_, ctx_),
      recovery_(dynamic_cast<recoveryhooks::NativeRendererHost*>(options_.logger.get()), StartURL(),
                [this](std::function<void()> fn) { loop_->Invoke(std::move(fn)); }) {
  log_.SetLogLevel(options_.log_level_production);
  if (!options_.linux_options.notification_categories_file.empty()) {
    notifier_ = std::make_unique<notify::Notifier>(
        notify::Notifier::Options{.categories_file = options_.linux_options.notification_categories_file, .log = &log_});
  }
}

Application::~Application() { UnwatchBrowserExit(); }

Result<std::unique_ptr<Application>> Application::Create(App options) {
  MergeDefaults(options);
  TRY(preflight::PreflightChecks(options.linux_options.browser_binary, applog::For("shell")));
  const assetserver::Options asset_options = AssetServerOptions(options);
  std::unique_ptr<Application> app(new Application(std::move(options)));
  app->assets_ = TRY(assetserver::AssetServer::New(TRY(app->bindings_.ToJSON()), asset_options,
                                                   /*serving_from_disk=*/false, applog::For("shell"),
                                                   pagescript::RuntimeAssets()));
  app->loop_ = TRY(uiloop::UILoop::Create());
  return app;
}

Result<void> Application::Run() {
  if (auto started = StartFrontend(); !started) {
    (void)WindowClose();  // The start error is the one to report.
    return started;
  }
  loop_->Run();
  Result<void> closed = WindowClose();
  if (options_.on_shutdown) options_.on_shutdown(ctx_);
  return closed;
}

void Application::Quit() {
  // The close was allowed: recovery must not bring the page back now.
  recovery_.Stop();
  // Queued rather than called: a Quit before the loop runs would be lost.
  loop_->Invoke([this] { loop_->Quit(); });
}

window::Options Application::WindowOptions() const {
  return {.title = options_.title,
          .width = options_.width,
          .height = options_.height,
          .min_width = options_.min_width,
          .min_height = options_.min_height,
          .max_width = options_.max_width,
          .max_height = options_.max_height,
          .disable_resize = options_.disable_resize,
          .fullscreen = options_.fullscreen,
          .start_hidden = options_.start_hidden,
          .hide_window_on_close = options_.hide_window_on_close,
          .always_on_top = options_.always_on_top,
          .start_state = options_.window_start_state,
          .theme = options_.windows ? options_.windows->theme : 0,
          .frameless_resizable = options_.frameless && !options_.disable_resize,
          .headless = options_.linux_options.headless_for_test};
}

Result<void> Application::OpenPage() {
  // A new incarnation for the web view about to be made.
  recovery_.Attach();
  const LinuxOptions& linux_options = options_.linux_options;
  const window::Options window_options = WindowOptions();
  std::vector<std::string> args = webview::BrowserArgs();
  for (std::string& arg : window::BrowserArgs(window_options)) args.push_back(std::move(arg));
  browser_ = TRY(cdp::Browser::Launch({.binary = linux_options.browser_binary,
                                       .profile_dir = linux_options.webview_user_data_path,
                                       .headless = linux_options.headless_for_test,
                                       .app_url = window_options.headless ? "" : std::string(window::kAppBlankURL),
                                       .extra_args = std::move(args)}));
  // A window (not headless) is Chromium's app window, whose page the WebView
  // takes over.
  std::string page_target;
  if (!window_options.headless) page_target = TRY(window::AwaitAppTarget(*browser_));
  // Before the page opens, so its first load is seen.
  page_events_ = browser_->Subscribe([this](const cdp::Event& event) { OnPageEvent(event); });
  const DragAndDrop& drop = *options_.drag_and_drop;
  webview::Options view_options{.css_drag_property = options_.css_drag_property,
                                .css_drag_value = options_.css_drag_value,
                                .css_drop_property = drop.css_drop_property,
                                .css_drop_value = drop.css_drop_value,
                                .enable_file_drop = drop.enable_file_drop,
                                .frameless_resizable = options_.frameless && !options_.disable_resize,
                                .window = WindowHooks(),
                                .page_target_id = page_target,
                                .document_script = std::string(window::kCloseGuardScript)};
  view_ = TRY(webview::WebView::Open(
      *browser_, assets_,
      [this](std::string_view message, pagesink::PageSink& page) { dispatcher_.Dispatch(message, page); },
      std::move(view_options), applog::For("shell")));
  {
    std::lock_guard lock(mu_);
    page_target_ = view_->target_id();
  }
  WatchBrowserExit();
  return {};
}

void Application::WatchBrowserExit() {
  UnwatchBrowserExit();
  auto pidfd = sysproc::PidFd::Open(browser_->Pid());
  if (!pidfd) {
    applog::For("shell").Warn("the browser's exit cannot be watched", {{"error", pidfd.error()}});
    return;
  }
  // The source owns the descriptor from here on; it becomes readable once
  // the browser has exited.
  struct Watch {
    Application* app;
    sysproc::PidFd pidfd;
  };
  auto* watch = new Watch{this, std::move(*pidfd)};
  browser_exit_ = g_unix_fd_source_new(watch->pidfd.fd(), G_IO_IN);
  g_source_set_callback(
      browser_exit_,
      G_SOURCE_FUNC(+[](int, GIOCondition, gpointer data) -> gboolean {
        Application& app = *static_cast<Watch*>(data)->app;
        applog::For("shell").Error("the browser has exited");
        app.OnProcessFailed(0, -1, 0);
        return G_SOURCE_REMOVE;
      }),
      watch, [](gpointer data) { delete static_cast<Watch*>(data); });
  g_source_attach(browser_exit_, loop_->context());
}

void Application::UnwatchBrowserExit() {
  if (browser_exit_ == nullptr) return;
  g_source_destroy(browser_exit_);
  g_source_unref(browser_exit_);
  browser_exit_ = nullptr;
}

void Application::OnProcessFailed(int kind, int reason, std::int32_t exit_code) {
  const bool taken = recovery_.OfferFailure(
      kind,
      [this](std::string_view url) -> Result<void> {
        if (!view_) return Fail("native renderer is not attached");
        return view_->Navigate(url);
      },
      [reason, exit_code] { return std::pair<int, std::int32_t>{reason, exit_code}; });
  if (!taken) {
    applog::For("shell").Warn("a browser process failed", {{"kind", kind}, {"reason", reason}, {"exit_code", exit_code}});
  }
}

Result<void> Application::StartFrontend() {
  TRY(OpenPage());
  window::Hooks hooks{
      .before_close = [this] { return options_.on_before_close && options_.on_before_close(ctx_); },
      .exit = [this] { Quit(); },
      .page_lost = [this] { loop_->Invoke([this] { RestartHidden(); }); },
      .open_url = [this](std::string url) { browseropen::BrowserOpenURL(url, log_); },
      .notifications = notifier_.get(),
  };
  auto opened = window::MainWindow::Open(*browser_, *view_, *loop_, WindowOptions(), std::move(hooks),
                                         applog::For("shell"));
  if (!opened) return Fail(opened.error());
  {
    std::lock_guard lock(window_mu_);
    window_ = std::move(*opened);
  }
  // Events reach whichever page the window holds, also after a restart.
  hub_.AddFrontend(*window_);
  ctx_.frontend = window_.get();
  // The page may still be loading while OnStartup runs.
  StartLifecycleTask("OnStartup", options_.on_startup);
  bool dom_ready = false;
  {
    std::lock_guard lock(mu_);
    frontend_set_ = true;
    dom_ready = std::exchange(dom_ready_held_, false);
  }
  if (dom_ready) StartLifecycleTask("OnDomReady", options_.on_dom_ready);
  return {};
}

void Application::RestartHidden() {
  const applog::Logger log = applog::For("shell");
  log.Warn("the main window's page is gone; starting the browser again, hidden");
  // The old browser must be gone before a new one takes its profile. Calls
  // still running on other threads may hold them, so they are kept, closed.
  browser_->Unsubscribe(page_events_);
  UnwatchBrowserExit();
  (void)view_->Close();
  (void)browser_->Close();
  retired_browsers_.push_back(std::move(browser_));
  retired_views_.push_back(std::move(view_));
  Result<void> restarted = OpenPage();
  if (restarted) restarted = window_->Rebind(*browser_, *view_);
  if (!restarted) {
    log.Error("the browser could not be started again", {{"error", restarted.error()}});
    Quit();
  }
}

webview::WindowHooks Application::WindowHooks() {
  // The page's messages arrive on the browser's reader: nothing here may
  // wait for the browser.
  return {.is_fullscreen =
              [this] {
                std::lock_guard lock(window_mu_);
                return window_ && window_->IsFullscreenAsSet();
              },
          .start_drag =
              [this]() -> Result<void> {
            std::lock_guard lock(window_mu_);
            return window_ ? window_->StartDrag() : Ok();
          },
          .start_resize =
              [this](int hit_test) -> Result<void> {
            std::lock_guard lock(window_mu_);
            return window_ ? window_->StartResize(hit_test) : Ok();
          },
          .renderer_ready =
              [this](std::string_view message) {
                std::string url;
                {
                  std::lock_guard lock(mu_);
                  url = page_url_;
                }
                // Only the main frame's own document reaches this hook: it is
                // both the sender and the source.
                loop_->Invoke([this, message = std::string(message), url] { recovery_.OnMessage(message, url, url); });
              }};
}

void Application::OnPageEvent(const cdp::Event& event) {
  if (event.session_id.empty()) {
    OnBrowserEvent(event);
    return;
  }
  bool dom_ready = false;
  {
    std::lock_guard lock(mu_);
    if (event.method == "Page.frameNavigated") {
      const nlohmann::json& frame = event.params["frame"];
      if (frame.contains("parentId")) return;
      const bool on_start_page = frame.value("url", "").starts_with(webview::kStartURL);
      loading_page_ = on_start_page ? event.session_id : std::string();
      page_url_ = frame.value("url", "");
    } else if (event.method == "Page.loadEventFired" && event.session_id == loading_page_) {
      dom_ready = frontend_set_;
      dom_ready_held_ = !frontend_set_;
    }
  }
  if (dom_ready) StartLifecycleTask("OnDomReady", options_.on_dom_ready);
}

void Application::OnBrowserEvent(const cdp::Event& event) {
  std::optional<CrashedTarget> crashed;
  {
    std::lock_guard lock(mu_);
    if (event.method == "Target.targetCreated" || event.method == "Target.targetInfoChanged") {
      const nlohmann::json& info = event.params["targetInfo"];
      if (info.value("type", "") == "iframe") frames_.insert(info.value("targetId", ""));
    } else if (event.method == "Target.targetDestroyed") {
      frames_.erase(event.params.value("targetId", ""));
    } else if (event.method == "Target.targetCrashed") {
      crashed = CrashedTargetOf(event.params, page_target_, frames_);
    }
  }
  if (!crashed) return;
  loop_->Invoke([this, c = *crashed] { OnProcessFailed(c.kind, c.reason, c.exit_code); });
}

void Application::StartLifecycleTask(const char* name, const LifecycleCallback& callback) {
  if (!callback) return;
  {
    std::lock_guard lock(mu_);
    ++tasks_running_;
  }
  safego::Go(name, [this, &callback] {
    // Counted down also when the callback panics, so the shutdown never waits
    // for a task that is gone.
    struct Done {
      Application& app;
      ~Done() {
        std::lock_guard lock(app.mu_);
        if (--app.tasks_running_ == 0) app.tasks_done_.notify_all();
      }
    } done{*this};
    callback(ctx_);
  });
}

Result<void> Application::WindowClose() {
  Result<void> result;
  // The close guard stands down; the window itself stays until the
  // application goes, as the context still names it.
  if (window_) window_->MarkQuitting();
  if (browser_ && page_events_ >= 0) browser_->Unsubscribe(page_events_);
  UnwatchBrowserExit();
  if (view_) result = view_->Close();
  if (browser_) {
    if (auto closed = browser_->Close(); !closed && result) result = closed;
  }
  // No event starts a task any more; the context's services must outlive the
  // ones still running.
  std::unique_lock lock(mu_);
  tasks_done_.wait(lock, [this] { return tasks_running_ == 0; });
  return result;
}

Result<void> Run(App options) {
  std::unique_ptr<Application> app = TRY(Application::Create(std::move(options)));
  ShutdownSignals signals;
  signals.OnShutdown([&app] { app->Quit(); });
  signals.Start(app->loop_->context());
  return app->Run();
}

}  // namespace zolt::shell::app
