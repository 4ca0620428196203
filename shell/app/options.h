#pragma once
// The window shell's options: what the app host hands to Run. MergeDefaults
// fills what the caller left unset; fields the Linux shell has no use for
// (the Windows record, the DPI and theme settings) are kept so the host can
// pass one record on every platform, and change nothing here.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "backend/platform/cdp/browser.h"
#include "shell/assetserver/asset_handler.h"
#include "shell/assetserver/asset_server.h"
#include "shell/bindings/bindings.h"
#include "shell/runtime/frontend.h"
#include "shell/runtime/runtime.h"
#include "shell/shelllog/shelllog.h"

namespace zolt::shell::app {

// A lifecycle callback; it gets the context the runtime functions need.
using LifecycleCallback = std::function<void(const runtime::Context& ctx)>;

struct DragAndDrop {
  bool enable_file_drop = false;
  bool disable_web_view_drop = false;  // Never set by this program.
  std::string css_drop_property{};
  std::string css_drop_value{};
};

// Windows-only settings: kept in the record, no effect on Linux.
struct WindowsOptions {
  bool content_protection = false;
  bool webview_is_transparent = false;
  bool window_is_translucent = false;
  bool disable_window_icon = false;
  bool is_zoom_control_enabled = false;
  double zoom_factor = 0;
  bool disable_pinch_zoom = false;
  bool disable_frameless_window_decorations = false;
  std::string webview_user_data_path{};
  std::string webview_browser_path{};
  int theme = 0;  // 0 system default, 1 dark, 2 light.
  int backdrop_type = 0;
  std::uint16_t resize_debounce_ms = 0;
  std::function<void()> on_suspend{};
  std::function<void()> on_resume{};
  bool webview_gpu_is_disabled = false;
  bool webview_disable_renderer_code_integrity = false;
  bool enable_swipe_gestures = false;
  std::string window_class_name{};
  std::uint32_t dll_search_paths = 0;
};

// The Linux shell's own settings: where the browser is and where its profile
// lives.
struct LinuxOptions {
  std::string browser_binary{cdp::kChromiumPath};
  std::filesystem::path webview_user_data_path{};  // Created with mode 0700 when missing.
  bool headless_for_test = false;                  // --headless=new instead of a window.
  // The notification categories, kept owner-only across runs; empty: the
  // window has no notifications.
  std::filesystem::path notification_categories_file{};
};

struct DebugOptions {
  bool open_inspector_on_startup = false;  // No effect: the shell never runs in debug mode.
};

struct App {
  std::string title{};
  int width = 0;
  int height = 0;
  bool disable_resize = false;
  bool fullscreen = false;
  bool frameless = false;
  int min_width = 0;  // 0: no limit, as for the three below.
  int min_height = 0;
  int max_width = 0;
  int max_height = 0;
  bool start_hidden = false;
  bool hide_window_on_close = false;
  bool always_on_top = false;
  std::optional<runtime::RGBA> background_colour{};

  std::optional<assetserver::Files> assets{};
  assetserver::Handler assets_handler{};
  // Takes precedence over `assets` and `assets_handler` when set.
  std::optional<assetserver::Options> asset_server{};

  // Not owned by the shell alone: the caller may keep writing to it.
  std::shared_ptr<shelllog::Output> logger{};
  shelllog::LogLevel log_level{};             // 0: unset.
  shelllog::LogLevel log_level_production{};  // 0: unset; the level the shell logs at.

  LifecycleCallback on_startup{};
  LifecycleCallback on_dom_ready{};
  LifecycleCallback on_shutdown{};
  std::function<bool(const runtime::Context& ctx)> on_before_close{};  // True cancels the quit.

  std::vector<bindings::BoundObject> bind{};

  int window_start_state = 0;  // 0 normal, 1 maximised, 2 minimised, 3 full screen.

  std::string css_drag_property{};
  std::string css_drag_value{};
  bool enable_default_context_menu = false;
  bool enable_fraudulent_website_detection = false;

  std::optional<WindowsOptions> windows{};
  LinuxOptions linux_options{};  // "linux" is a compiler macro.
  DebugOptions debug{};
  std::optional<DragAndDrop> drag_and_drop{};
  bool disable_panic_recovery = false;
  std::string bindings_allowed_origins{};  // Comma-separated extra origins for bound methods.
};

// Fills the unset fields with the defaults (1024 x 768, opaque white, the
// standard-error logger, info and error levels, the drag and drop CSS names),
// brings the size inside its limits, and HTML-escapes the drag property and
// value, which the page receives inside a script.
void MergeDefaults(App& options);

}  // namespace zolt::shell::app
