#include "shell/window/window.h"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <tuple>
#include <utility>

#include <glib-unix.h>
#include <glib.h>
#include <xcb/xcb.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/primitives/base64/base64.h"
#include "backend/primitives/safego/safego.h"
#include "backend/primitives/sys/env.h"
#include "shell/clipboard/clipboard.h"
#include "shell/dialogs/filedialog.h"
#include "shell/dialogs/messagebox.h"
#include "shell/window/colorscheme.h"
#include "shell/window/screens.h"

namespace zolt::shell::window {

using nlohmann::json;

const std::string_view kCloseGuardScript = R"((() => {
  window.__zoltLeaving = false;
  window.addEventListener("keydown", (e) => {
    const key = e.key;
    if (key === "F5" || ((e.ctrlKey || e.metaKey) && (key === "r" || key === "R"))) window.__zoltLeaving = true;
  }, true);
  window.addEventListener("beforeunload", (e) => {
    if (window.__zoltLeaving) return;
    e.preventDefault();
    e.returnValue = "";
  });
})();)";

namespace {

// Far outside every screen: where the window is born, so nothing is seen of
// it before it is withdrawn.
constexpr int kOffScreen = -32000;

int Clamp(int value, int low, int high) {
  if (low > 0) value = std::max(value, low);
  if (high > 0) value = std::min(value, high);
  return value;
}

Error NotAvailable(std::string_view what) { return errors::New(fmt::format("{} is not available in this build", what)); }

}  // namespace

std::vector<std::string> BrowserArgs(const Options& options) {
  if (options.headless) return {};
  std::vector<std::string> args = {fmt::format("--class={}", kWindowClass),
                                   fmt::format("--window-size={},{}", options.width, options.height),
                                   fmt::format("--window-position={},{}", kOffScreen, kOffScreen)};
  // On a Wayland session Chromium would pick Wayland, where no window of
  // another program can be moved, kept above or withdrawn.
  if (!sys::EnvOr("DISPLAY", "").empty()) args.emplace_back("--ozone-platform=x11");
  return args;
}

Result<std::string> AwaitAppTarget(cdp::Browser& browser, std::chrono::milliseconds timeout) {
  std::mutex mu;
  std::condition_variable found_cv;
  std::string found;  // Guarded by mu.
  const int id = browser.Subscribe([&](const cdp::Event& e) {
    if (e.method != "Target.targetCreated" && e.method != "Target.targetInfoChanged") return;
    const json& info = e.params["targetInfo"];
    if (info.value("type", "") != "page") return;
    std::lock_guard lock(mu);
    if (found.empty()) found = info.value("targetId", "");
    found_cv.notify_all();
  });
  // Discovery reports the targets that already exist as well.
  auto discovered = browser.Call("Target.setDiscoverTargets", {{"discover", true}});
  std::string target;
  if (discovered) {
    std::unique_lock lock(mu);
    found_cv.wait_for(lock, timeout, [&] { return !found.empty(); });
    target = found;
  }
  browser.Unsubscribe(id);
  if (!discovered) return Fail(errors::Wrap(discovered.error(), "discover the app window"));
  if (target.empty()) return Fail("the app window did not open");
  return target;
}

struct MainWindow::Core final : std::enable_shared_from_this<Core> {
  Core(cdp::Browser& browser, webview::WebView& view, uiloop::UILoop& loop, Options options, struct Hooks hooks,
       applog::Logger logger)
      : browser(browser),
        view(view),
        loop(loop),
        hooks(std::move(hooks)),
        logger(std::move(logger)),
        options(std::move(options)) {}

  cdp::Browser& browser;
  webview::WebView& view;
  uiloop::UILoop& loop;
  const struct Hooks hooks;
  const applog::Logger logger;
  std::unique_ptr<x11win::Connection> x11;  // Fixed by Open; null without X11.
  // Hears of the X window's title changes, on the UI loop.
  std::unique_ptr<x11win::Connection> title_watch;
  GSource* title_source = nullptr;
  int subscription = -1;

  safego::TaskGroup tasks;  // Closed by Stop, which waits for them.
  mutable std::mutex mu;
  Options options;                          // Guarded by mu: title, limits, start state, theme, always-on-top.
  std::optional<x11win::WindowId> xwindow;  // Guarded by mu.
  int window_id = 0;                        // Guarded by mu: Chromium's id of the window.
  bool has_started = false;                 // Guarded by mu: the start page has loaded once.
  bool has_been_shown = false;              // Guarded by mu.
  bool fullscreen = false;                  // Guarded by mu: as last set here.
  bool skip_taskbar = false;                // Guarded by mu: no taskbar button.
  bool quitting = false;                    // Guarded by mu.
  bool no_x11_logged = false;               // Guarded by mu.
  int frame_left = 0;                       // Guarded by mu: where the window goes when first shown.
  int frame_top = 0;

  // Builds the window side of `view`'s page; see MainWindow::Open. `frame`:
  // where the window goes when first shown (nullopt: centred).
  static Result<std::shared_ptr<Core>> Attach(cdp::Browser& browser, webview::WebView& view, uiloop::UILoop& loop,
                                              Options options, struct Hooks hooks, applog::Logger logger,
                                              std::optional<std::pair<int, int>> frame);
  // Stops taking events and waits for the tasks in flight.
  void Stop();

  void Go(std::string name, std::function<void(Core&)> fn) {
    tasks.Go(std::move(name), [self = shared_from_this(), fn = std::move(fn)] { fn(*self); });
  }

  // On the browser's reader: never blocks.
  void OnEvent(const cdp::Event& e) {
    const std::string& session = view.session_id();
    if (e.method == "Page.loadEventFired" && e.session_id == session) {
      Go("window first load", [](Core& core) { core.OnLoad(); });
    } else if (e.method == "Page.javascriptDialogOpening" && e.session_id == session &&
               e.params.value("type", "") == "beforeunload") {
      bool leaving;
      {
        std::lock_guard lock(mu);
        leaving = quitting;
      }
      browser.Send("Page.handleJavaScriptDialog", {{"accept", leaving}}, session, nullptr);
      if (!leaving) Go("window close request", [](Core& core) { core.CloseAction(); });
    } else if (e.method == "Target.targetDestroyed" && e.params.value("targetId", "") == view.target_id()) {
      Go("window page lost", [](Core& core) { core.OnPageLost(); });
    }
  }

  void OnLoad() {
    bool first = false;
    bool show = false;
    std::string title;
    {
      std::lock_guard lock(mu);
      first = !has_started;
      has_started = true;
      show = first && !options.start_hidden;
      title = options.title;
    }
    // The page's own <title> would name the window otherwise.
    view.ExecJS(fmt::format("document.title = {};", json(title).dump()));
    KeepTitle();
    ApplyTheme();
    if (show) ShowOnUI();
  }

  // Chromium names its window "<page title> - Chromium"; the window's name
  // is the title it was given, put back each time Chromium writes its own.
  void KeepTitle() {
    auto w = X("WindowSetTitle");
    if (!w) return;
    std::string title;
    {
      std::lock_guard lock(mu);
      title = options.title;
    }
    if (x11->Title(*w).value_or(title) != title) Try("title", x11->SetTitle(*w, title));
  }

  static gboolean OnTitleWatch(int, GIOCondition, gpointer data) {
    auto* core = static_cast<Core*>(data);
    const std::uint32_t name = core->title_watch->AtomOf("_NET_WM_NAME");
    bool changed = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(core->title_watch->raw())) {
      if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
          reinterpret_cast<xcb_property_notify_event_t*>(event)->atom == name) {
        changed = true;
      }
      std::free(event);
    }
    if (changed) core->KeepTitle();
    return xcb_connection_has_error(core->title_watch->raw()) == 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }

  void WatchTitle(x11win::WindowId w) {
    auto watch = x11win::Connection::Open();
    if (!watch) return Try("title", Fail(watch.error()));
    if (auto watched = (*watch)->WatchProperties(w); !watched) return Try("title", watched);
    title_watch = std::move(*watch);
    title_source = g_unix_fd_source_new(xcb_get_file_descriptor(title_watch->raw()), G_IO_IN);
    g_source_set_callback(title_source, G_SOURCE_FUNC(OnTitleWatch), this, nullptr);
    g_source_attach(title_source, loop.context());
  }

  void CloseAction() {
    bool hide;
    {
      std::lock_guard lock(mu);
      hide = options.hide_window_on_close;
    }
    if (hide) {
      HideNow();
    } else {
      DoQuit();
    }
  }

  void OnPageLost() {
    {
      std::lock_guard lock(mu);
      if (quitting) return;
    }
    logger.Warn("the main window was closed without its page's consent");
    CloseAction();
    {
      std::lock_guard lock(mu);
      if (quitting) return;
    }
    if (hooks.page_lost) hooks.page_lost();
  }

  void DoQuit() {
    if (hooks.before_close && hooks.before_close()) return;
    MarkQuitting();
    if (hooks.exit) hooks.exit();
  }

  void MarkQuitting() {
    {
      std::lock_guard lock(mu);
      quitting = true;
    }
    view.ExecJS("window.__zoltLeaving = true;");
  }

  // The X window, or nullopt (logged once) without one.
  std::optional<x11win::WindowId> X(std::string_view what) {
    std::lock_guard lock(mu);
    if (x11 && xwindow) return xwindow;
    if (!options.headless && !no_x11_logged) {
      no_x11_logged = true;
      logger.Info("no X11 window: window function does nothing", {{"function", what}});
    }
    return std::nullopt;
  }

  Result<int> WindowId() {
    {
      std::lock_guard lock(mu);
      if (window_id != 0) return window_id;
    }
    const json answer =
        TRY_CTX(browser.Call("Browser.getWindowForTarget", {{"targetId", view.target_id()}}), "find the window");
    std::lock_guard lock(mu);
    window_id = answer.value("windowId", 0);
    return window_id;
  }

  Result<Bounds> GetBounds() {
    const int id = TRY(WindowId());
    const json answer = TRY(browser.Call("Browser.getWindowBounds", {{"windowId", id}}));
    const json& b = answer["bounds"];
    return Bounds{.left = b.value("left", 0),
                  .top = b.value("top", 0),
                  .width = b.value("width", 0),
                  .height = b.value("height", 0),
                  .state = b.value("windowState", "normal")};
  }

  Result<void> SetBounds(const json& bounds) {
    const int id = TRY(WindowId());
    TRY(browser.Call("Browser.setWindowBounds", {{"windowId", id}, {"bounds", bounds}}));
    return Ok();
  }

  void Try(std::string_view what, Result<void> result) {
    if (!result) logger.Error("window function failed", {{"function", what}, {"error", result.error()}});
  }

  std::string State() {
    auto bounds = GetBounds();
    if (!bounds) {
      Try("window state", Fail(bounds.error()));
      return "";
    }
    return bounds->state;
  }

  // Chromium writes its own size hints now and then; ours are put back
  // whenever the window is shown or the limits change.
  void ApplyLimits(bool lifted = false) {
    auto w = X("WindowSetMinSize");
    if (!w) return;
    x11win::SizeLimits limits;
    {
      std::lock_guard lock(mu);
      if (!lifted) {
        limits = {options.min_width, options.min_height, options.max_width, options.max_height};
      }
    }
    Try("size limits", x11->SetSizeLimits(*w, limits));
  }

  // The browser keeps its window at least as large as a least size of its
  // own (some 500 pixels wide). A smaller size is reached through the window
  // manager: a maximum of exactly that size shrinks the window, then the
  // window's own limits are put back.
  // A manager that gets to an earlier withdrawal only after the states were
  // given again drops them with it; once it manages the window (at most a
  // second), states it lacks are asked for again, now by message.
  void KeepStatesOnceManaged(x11win::WindowId w, bool above, bool skip_taskbar) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (x11->GetMapState(w).value_or(x11win::MapState::kUnmapped) != x11win::MapState::kViewable) {
      if (std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (above && !x11->IsAbove(w).value_or(true)) Try("always on top", x11->SetAbove(w, true));
    if (skip_taskbar && !x11->SkipsTaskbar(w).value_or(true)) Try("taskbar", x11->SetSkipTaskbar(w, true));
  }

  void HoldBelowBrowserMinimum(int width, int height) {
    Result<Bounds> bounds = GetBounds();
    if (!bounds || (bounds->width <= width && bounds->height <= height)) return;
    auto w = X("WindowSetSize");
    if (!w) return;
    x11win::SizeLimits held;
    {
      std::lock_guard lock(mu);
      held = {options.min_width, options.min_height, width, height};
    }
    Try("size", x11->SetSizeLimits(*w, held));
    // The manager reads the limits when it gets to them: they stay until the
    // window has shrunk (or two seconds have passed).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
      Result<x11win::Geometry> now = x11->GetGeometry(*w);
      if (!now || (now->width <= width && now->height <= height)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ApplyLimits();
  }

  void ApplyTheme() {
    int theme;
    {
      std::lock_guard lock(mu);
      theme = options.theme;
    }
    bool dark = theme == 1;
    if (theme == 0) {
      auto scheme = ReadPortalColorScheme();
      if (!scheme) {
        logger.Info("no desktop colour preference; the window stays light", {{"error", scheme.error()}});
      }
      dark = scheme && *scheme == ColorScheme::kPreferDark;
    }
    const json features = json::array({{{"name", "prefers-color-scheme"}, {"value", dark ? "dark" : "light"}}});
    auto set = browser.Call("Emulation.setEmulatedMedia", {{"features", features}}, view.session_id());
    if (!set) Try("theme", Fail(set.error()));
  }

  void ShowOnUI() {
    loop.Invoke([self = shared_from_this()] { self->ShowNow(); });
  }

  void ShowNow() {
    bool first;
    int start_state;
    bool fullscreen;
    bool disable_resize;
    bool above;
    bool skip_taskbar;
    json frame;
    {
      std::lock_guard lock(mu);
      first = !has_been_shown;
      has_been_shown = true;
      start_state = options.start_state;
      fullscreen = options.fullscreen;
      disable_resize = options.disable_resize;
      above = options.always_on_top;
      skip_taskbar = this->skip_taskbar;
      frame = {{"left", frame_left}, {"top", frame_top}, {"windowState", "normal"}};
    }
    if (first) {
      // Moved while still withdrawn, so it appears where it belongs.
      Try("show", SetBounds({{"windowState", "normal"}}));
      Try("show", SetBounds({{"left", frame["left"]}, {"top", frame["top"]}}));
    } else if (State() == "minimized") {
      Try("show", SetBounds({{"windowState", "normal"}}));
    }
    if (auto w = X("WindowShow")) {
      // A window manager drops a withdrawn window's states: given again.
      if (above) Try("always on top", x11->SetAbove(*w, true));
      if (skip_taskbar) Try("taskbar", x11->SetSkipTaskbar(*w, true));
      Try("show", x11->Map(*w));
      if (above || skip_taskbar) KeepStatesOnceManaged(*w, above, skip_taskbar);
    }
    ApplyLimits();
    if (!first) return;
    std::string_view state = "normal";
    if (start_state == 1 && !disable_resize) state = "maximized";
    if (start_state == 3 || (start_state == 0 && fullscreen)) state = "fullscreen";
    if (state == "fullscreen") {
      std::lock_guard lock(mu);
      fullscreen = true;
    }
    if (state != "normal") Try("show", SetBounds({{"windowState", state}}));
  }

  Result<void> Prime() {
    std::optional<x11win::WindowId> w;
    {
      std::lock_guard lock(mu);
      if (has_been_shown) return Ok();
      w = xwindow;
    }
    if (x11 == nullptr) return Fail(x11win::ErrNoDisplay);
    if (!w) return Fail(x11win::ErrWindowNotFound);
    return x11->Map(*w, /*activate=*/false);
  }

  void HideNow() {
    if (auto w = X("WindowHide")) Try("hide", x11->Unmap(*w));
  }
};

MainWindow::MainWindow(std::shared_ptr<Core> core) : core_(std::move(core)) {}

MainWindow::~MainWindow() { core()->Stop(); }

void MainWindow::Core::Stop() {
  if (title_source != nullptr) {
    g_source_destroy(title_source);
    g_source_unref(title_source);
    title_source = nullptr;
  }
  browser.Unsubscribe(subscription);
  tasks.Close();
}

Result<std::shared_ptr<MainWindow::Core>> MainWindow::Core::Attach(cdp::Browser& browser, webview::WebView& view,
                                                                 uiloop::UILoop& loop, Options options,
                                                                 struct Hooks hooks, applog::Logger logger,
                                                                 std::optional<std::pair<int, int>> frame) {
  auto core = std::make_shared<Core>(browser, view, loop, std::move(options), std::move(hooks), std::move(logger));
  // Stopped on every way out, so no event handler or task outlives a failure.
  struct StopUnlessAttached {
    std::shared_ptr<Core> core;
    ~StopUnlessAttached() {
      if (core) core->Stop();
    }
  } guard{core};
  const Options& o = core->options;
  if (!o.headless) {
    auto x11 = x11win::Connection::Open();
    if (x11) {
      core->x11 = std::move(*x11);
      // Centred on the screen the first time it is shown.
      if (frame) {
        std::tie(core->frame_left, core->frame_top) = *frame;
      } else if (auto screen = core->x11->GetGeometry(core->x11->root())) {
        core->frame_left = std::max(0, (screen->width - o.width) / 2);
        core->frame_top = std::max(0, (screen->height - o.height) / 2);
      }
      auto found = core->x11->AwaitWindow(browser.Pid(), kWindowClass, std::chrono::seconds(30));
      if (found) {
        core->xwindow = *found;
        core->Try("hide", core->x11->Unmap(*found));
        core->WatchTitle(*found);
      } else {
        core->logger.Error("the main window's X window was not found", {{"error", found.error()}});
      }
    } else {
      core->logger.Info("no X11 display: the window functions that need one do nothing", {{"error", x11.error()}});
    }
  }
  TRY(core->WindowId());
  core->subscription = browser.Subscribe([weak = std::weak_ptr<Core>(core)](const cdp::Event& e) {
    if (auto c = weak.lock()) c->OnEvent(e);
  });
  // The start page may have loaded before the subscription above.
  const json ready = TRY_CTX(browser.Call("Runtime.evaluate",
                                          {{"expression", "document.readyState === 'complete' && location.origin"},
                                           {"returnByValue", true}},
                                          view.session_id()),
                             "read the page's state");
  const json origin = ready["result"].value("value", json());
  if (origin.is_string() && origin.get<std::string>() == webview::kStartOrigin) {
    core->Go("window first load", [](Core& c) { c.OnLoad(); });
  }
  // Target.targetDestroyed needs discovery; AwaitAppTarget may have left it on.
  TRY_CTX(browser.Call("Target.setDiscoverTargets", {{"discover", true}}), "watch the page target");
  if (o.always_on_top) {
    if (auto w = core->X("WindowSetAlwaysOnTop")) core->Try("always on top", core->x11->SetAbove(*w, true));
  }
  core->ApplyLimits();
  guard.core.reset();
  return core;
}

Result<std::unique_ptr<MainWindow>> MainWindow::Open(cdp::Browser& browser, webview::WebView& view,
                                                     uiloop::UILoop& loop, Options options, struct Hooks hooks,
                                                     applog::Logger logger) {
  std::shared_ptr<Core> core =
      TRY(Core::Attach(browser, view, loop, std::move(options), std::move(hooks), std::move(logger), std::nullopt));
  return std::unique_ptr<MainWindow>(new MainWindow(std::move(core)));
}

Result<void> MainWindow::Rebind(cdp::Browser& browser, webview::WebView& view) {
  std::shared_ptr<Core> old = core();
  Options options;
  std::pair<int, int> frame;
  bool skip_taskbar;
  {
    std::lock_guard lock(old->mu);
    options = old->options;
    frame = {old->frame_left, old->frame_top};
    skip_taskbar = old->skip_taskbar;
  }
  // Shown again only when asked to.
  options.start_hidden = true;
  std::shared_ptr<Core> fresh =
      TRY(Core::Attach(browser, view, old->loop, std::move(options), old->hooks, old->logger, frame));
  {
    std::lock_guard lock(fresh->mu);
    fresh->skip_taskbar = skip_taskbar;
  }
  core_.store(fresh);
  old->Stop();
  return Ok();
}

Result<Bounds> MainWindow::GetBounds() { return core()->GetBounds(); }

std::optional<x11win::WindowId> MainWindow::XWindow() const {
  std::lock_guard lock(core()->mu);
  return core()->xwindow;
}

Result<x11win::MapState> MainWindow::MapState() {
  if (!core()->x11) return Fail(x11win::ErrNoDisplay);
  auto w = XWindow();
  if (!w) return Fail(x11win::ErrWindowNotFound);
  return core()->x11->GetMapState(*w);
}

Result<std::string> MainWindow::CaptureScreenshot() {
  const json shot =
      TRY_CTX(core()->browser.Call("Page.captureScreenshot", {{"format", "png"}}, core()->view.session_id()),
              "capture the page");
  std::optional<std::string> png = base64::Decode(shot.value("data", ""));
  if (!png) return Fail("capture the page: the image is not base64");
  return *png;
}

Result<json> MainWindow::CallPage(std::string_view method, const json& params) {
  return core()->browser.Call(method, params, core()->view.session_id());
}

bool MainWindow::IsFullscreenAsSet() const {
  std::lock_guard lock(core()->mu);
  return core()->fullscreen;
}

bool MainWindow::HasBeenShown() const {
  std::lock_guard lock(core()->mu);
  return core()->has_been_shown;
}

x11win::Connection* MainWindow::X11() const { return core()->x11.get(); }

Result<void> MainWindow::PrimeForFirstPaint() { return core()->Prime(); }

void MainWindow::ShowWindow() { core()->ShowOnUI(); }

void MainWindow::SetTaskbarVisible(bool shown) {
  {
    std::lock_guard lock(core()->mu);
    core()->skip_taskbar = !shown;
  }
  if (auto w = core()->X("taskbar")) core()->Try("taskbar", core()->x11->SetSkipTaskbar(*w, !shown));
}

void MainWindow::Raise() {
  if (auto w = core()->X("raise")) core()->Try("raise", core()->x11->Activate(*w));
}

Result<void> MainWindow::StartDrag() {
  auto w = core()->X("drag");
  if (!w) return Fail(x11win::ErrNoDisplay);
  return core()->x11->StartMoveResize(*w, x11win::MoveResize::kMove);
}

Result<void> MainWindow::StartResize(int hit_test) {
  auto direction = x11win::MoveResizeForHitTest(hit_test);
  if (!direction) return Ok();
  auto w = core()->X("resize");
  if (!w) return Fail(x11win::ErrNoDisplay);
  return core()->x11->StartMoveResize(*w, *direction);
}

void MainWindow::MarkQuitting() { core()->MarkQuitting(); }

void MainWindow::ExecJS(std::string script) { core()->view.ExecJS(std::move(script)); }

void MainWindow::Hide() { core()->HideNow(); }

void MainWindow::Show() { core()->ShowNow(); }

void MainWindow::Quit() { core()->DoQuit(); }

void MainWindow::BrowserOpenURL(std::string url) {
  if (core()->hooks.open_url) core()->hooks.open_url(std::move(url));
}

void MainWindow::WindowSetDarkTheme() { SetTheme(1); }
void MainWindow::WindowSetLightTheme() { SetTheme(2); }
void MainWindow::WindowSetSystemDefaultTheme() { SetTheme(0); }

void MainWindow::SetTheme(int theme) {
  {
    std::lock_guard lock(core()->mu);
    core()->options.theme = theme;
  }
  core()->loop.Invoke([core = core()] { core->ApplyTheme(); });
}

void MainWindow::WindowSetAlwaysOnTop(bool on) {
  {
    std::lock_guard lock(core()->mu);
    core()->options.always_on_top = on;
  }
  if (auto w = core()->X("WindowSetAlwaysOnTop")) core()->Try("always on top", core()->x11->SetAbove(*w, on));
}

void MainWindow::WindowFullscreen() {
  if (core()->State() == "fullscreen") return;
  bool frameless_resizable;
  {
    std::lock_guard lock(core()->mu);
    frameless_resizable = core()->options.frameless_resizable;
  }
  if (frameless_resizable) ExecJS("window.pavix.flags.enableResize = false;");
  core()->ApplyLimits(/*lifted=*/true);
  {
    std::lock_guard lock(core()->mu);
    core()->fullscreen = true;
  }
  core()->Try("WindowFullscreen", core()->SetBounds({{"windowState", "fullscreen"}}));
}

void MainWindow::WindowUnfullscreen() {
  if (core()->State() != "fullscreen") return;
  bool frameless_resizable;
  {
    std::lock_guard lock(core()->mu);
    frameless_resizable = core()->options.frameless_resizable;
  }
  if (frameless_resizable) ExecJS("window.pavix.flags.enableResize = true;");
  {
    std::lock_guard lock(core()->mu);
    core()->fullscreen = false;
  }
  core()->Try("WindowUnfullscreen", core()->SetBounds({{"windowState", "normal"}}));
  core()->ApplyLimits();
}

void MainWindow::WindowHide() { core()->HideNow(); }

void MainWindow::WindowShow() { core()->ShowOnUI(); }

void MainWindow::WindowMaximise() {
  {
    std::lock_guard lock(core()->mu);
    // Until the window is first shown, it only changes how it will be
    // shown: a withdrawn X window cannot be maximised by its manager.
    if (!core()->has_been_shown) {
      core()->options.start_state = 1;
      return;
    }
    if (core()->options.disable_resize) return;
  }
  core()->Try("WindowMaximise", core()->SetBounds({{"windowState", "maximized"}}));
}

void MainWindow::WindowUnmaximise() {
  if (core()->State() == "fullscreen") return;
  core()->Try("WindowUnmaximise", core()->SetBounds({{"windowState", "normal"}}));
}

void MainWindow::WindowToggleMaximise() {
  {
    std::lock_guard lock(core()->mu);
    if (!core()->has_started) return;
  }
  if (WindowIsMaximised()) {
    WindowUnmaximise();
  } else {
    WindowMaximise();
  }
}

void MainWindow::WindowMinimise() {
  {
    std::lock_guard lock(core()->mu);
    if (!core()->has_been_shown) {
      core()->options.start_state = 2;
      return;
    }
  }
  core()->Try("WindowMinimise", core()->SetBounds({{"windowState", "minimized"}}));
}

void MainWindow::WindowUnminimise() { WindowUnmaximise(); }

void MainWindow::WindowReloadApp() {
  core()->loop.Invoke([core = core()] {
    core->view.ExecJS(fmt::format("window.__zoltLeaving = true;\nwindow.location.href = '{}';", webview::kStartURL));
  });
}

void MainWindow::WindowCenter() {
  auto bounds = GetBounds();
  if (!bounds) return core()->Try("WindowCenter", Fail(bounds.error()));
  if (!core()->x11) return core()->Try("WindowCenter", Fail(x11win::ErrNoDisplay));
  auto screen = core()->x11->GetGeometry(core()->x11->root());
  if (!screen) return core()->Try("WindowCenter", Fail(screen.error()));
  // The size the window manager gave the window: after a shrink below the
  // browser's least size the browser reports the new size only later.
  int width = bounds->width;
  int height = bounds->height;
  if (const std::optional<x11win::WindowId> w = core()->X("WindowCenter")) {
    if (Result<x11win::Geometry> own = core()->x11->GetGeometry(*w)) {
      width = own->width;
      height = own->height;
    }
  }
  const int left = std::max(0, (screen->width - width) / 2);
  const int top = std::max(0, (screen->height - height) / 2);
  core()->Try("WindowCenter", core()->SetBounds({{"left", left}, {"top", top}}));
}

void MainWindow::WindowSetTitle(std::string title) {
  {
    std::lock_guard lock(core()->mu);
    core()->options.title = title;
  }
  ExecJS(fmt::format("document.title = {};", json(title).dump()));
  core()->KeepTitle();
}

void MainWindow::WindowSetSize(int w, int h) {
  {
    std::lock_guard lock(core()->mu);
    const Options& o = core()->options;
    w = Clamp(w, o.min_width, o.max_width);
    h = Clamp(h, o.min_height, o.max_height);
  }
  core()->Try("WindowSetSize", core()->SetBounds({{"width", w}, {"height", h}}));
  core()->HoldBelowBrowserMinimum(w, h);
}

void MainWindow::WindowSetPosition(int x, int y) {
  {
    std::lock_guard lock(core()->mu);
    core()->frame_left = x;
    core()->frame_top = y;
  }
  core()->Try("WindowSetPosition", core()->SetBounds({{"left", x}, {"top", y}}));
}

void MainWindow::WindowSetMinSize(int w, int h) {
  {
    std::lock_guard lock(core()->mu);
    core()->options.min_width = w;
    core()->options.min_height = h;
  }
  core()->ApplyLimits();
}

void MainWindow::WindowSetMaxSize(int w, int h) {
  {
    std::lock_guard lock(core()->mu);
    core()->options.max_width = w;
    core()->options.max_height = h;
  }
  core()->ApplyLimits();
}

void MainWindow::WindowSetBackgroundColour(runtime::RGBA colour) {
  core()->loop.Invoke([core = core(), colour] {
    // The page knows only opaque or transparent.
    const json rgba = {{"r", colour.r}, {"g", colour.g}, {"b", colour.b}, {"a", colour.a == 0 ? 0 : 1}};
    auto set = core->browser.Call("Emulation.setDefaultBackgroundColorOverride", {{"color", rgba}},
                                  core->view.session_id());
    if (!set) core->Try("WindowSetBackgroundColour", Fail(set.error()));
  });
}

runtime::Position MainWindow::WindowGetPosition() {
  auto bounds = GetBounds();
  if (!bounds) return core()->Try("WindowGetPosition", Fail(bounds.error())), runtime::Position{};
  return {bounds->left, bounds->top};
}

runtime::Size MainWindow::WindowGetSize() {
  auto bounds = GetBounds();
  if (!bounds) return core()->Try("WindowGetSize", Fail(bounds.error())), runtime::Size{};
  return {bounds->width, bounds->height};
}

bool MainWindow::WindowIsNormal() { return core()->State() == "normal"; }
bool MainWindow::WindowIsMaximised() { return core()->State() == "maximized"; }
bool MainWindow::WindowIsMinimised() { return core()->State() == "minimized"; }
bool MainWindow::WindowIsFullscreen() { return core()->State() == "fullscreen"; }

Result<std::vector<runtime::Screen>> MainWindow::ScreenGetAll() {
  const std::optional<x11win::WindowId> w = core()->X("ScreenGetAll");
  if (!w) return Fail(x11win::ErrNoDisplay);
  const x11win::Geometry window = TRY(core()->x11->GetGeometry(*w));
  return ScreensOf(TRY(core()->x11->Monitors()), window);
}
Result<std::string> MainWindow::ClipboardGetText() { return clipboard::GetText(); }
Result<void> MainWindow::ClipboardSetText(std::string text) { return clipboard::SetText(std::move(text)); }

// Dialogs stay above the main window while it is shown; a hidden one owns none.
std::optional<std::uint32_t> MainWindow::DialogOwner() {
  Result<x11win::MapState> state = MapState();
  if (!state || *state != x11win::MapState::kViewable) return std::nullopt;
  return XWindow();
}

namespace {

// A cancelled dialog is no error to the caller: it answers with nothing.
Result<std::vector<std::string>> Chosen(dialogs::DialogKind kind, Result<dialogs::DialogConfig> config,
                                        std::optional<std::uint32_t> owner) {
  if (!config) return Fail(config.error());
  config->parent_window = owner;
  Result<std::vector<std::string>> paths = dialogs::ShowFileDialog(kind, *config);
  if (!paths && errors::Is(paths.error(), dialogs::ErrCancelled)) return std::vector<std::string>();
  return paths;
}

Result<std::string> One(Result<std::vector<std::string>> paths) {
  if (!paths) return Fail(paths.error());
  return paths->empty() ? std::string() : paths->front();
}

}  // namespace

Result<std::string> MainWindow::OpenDirectoryDialog(const runtime::OpenDialogOptions& options) {
  return One(Chosen(dialogs::DialogKind::kSelectFolder, dialogs::DirectoryConfig(options), DialogOwner()));
}
Result<std::string> MainWindow::OpenFileDialog(const runtime::OpenDialogOptions& options) {
  return One(Chosen(dialogs::DialogKind::kOpenFile, dialogs::OpenConfig(options), DialogOwner()));
}
Result<std::vector<std::string>> MainWindow::OpenMultipleFilesDialog(const runtime::OpenDialogOptions& options) {
  return Chosen(dialogs::DialogKind::kOpenMultipleFiles, dialogs::OpenConfig(options), DialogOwner());
}
Result<std::string> MainWindow::SaveFileDialog(const runtime::SaveDialogOptions& options) {
  return One(Chosen(dialogs::DialogKind::kSaveFile, dialogs::SaveConfig(options), DialogOwner()));
}
Result<std::string> MainWindow::MessageDialog(const runtime::MessageDialogOptions& options) {
  return dialogs::ShowMessage(options, DialogOwner());
}
Result<void> MainWindow::InitializeNotifications() {
  notify::Notifier* n = core()->hooks.notifications;
  if (n == nullptr) return Fail(NotAvailable("Notifications"));
  return n->Initialize();
}
void MainWindow::CleanupNotifications() {}
bool MainWindow::IsNotificationAvailable() { return core()->hooks.notifications != nullptr; }
// The notification service asks the user nothing before showing.
Result<bool> MainWindow::RequestNotificationAuthorization() { return CheckNotificationAuthorization(); }
Result<bool> MainWindow::CheckNotificationAuthorization() {
  if (core()->hooks.notifications == nullptr) return Fail(NotAvailable("Notifications"));
  return true;
}
Result<void> MainWindow::SendNotification(const runtime::NotificationOptions& options) {
  notify::Notifier* n = core()->hooks.notifications;
  if (n == nullptr) return Fail(NotAvailable("Notifications"));
  return n->Send(options);
}
Result<void> MainWindow::SendNotificationWithActions(const runtime::NotificationOptions& options) {
  notify::Notifier* n = core()->hooks.notifications;
  if (n == nullptr) return Fail(NotAvailable("Notifications"));
  return n->SendWithActions(options);
}
Result<void> MainWindow::RegisterNotificationCategory(const runtime::NotificationCategory& category) {
  notify::Notifier* n = core()->hooks.notifications;
  if (n == nullptr) return Fail(NotAvailable("Notifications"));
  return n->RegisterCategory(category);
}
Result<void> MainWindow::RemoveNotificationCategory(std::string id) {
  notify::Notifier* n = core()->hooks.notifications;
  if (n == nullptr) return Fail(NotAvailable("Notifications"));
  return n->RemoveCategory(id);
}
// The service keeps no queue of its own that could be cleared from here.
Result<void> MainWindow::RemoveAllPendingNotifications() { return Ok(); }
Result<void> MainWindow::RemovePendingNotification(std::string) { return Ok(); }
Result<void> MainWindow::RemoveAllDeliveredNotifications() { return Ok(); }
Result<void> MainWindow::RemoveDeliveredNotification(std::string) { return Ok(); }
Result<void> MainWindow::RemoveNotification(std::string) { return Ok(); }

}  // namespace zolt::shell::window
