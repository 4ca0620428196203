#include "backend/appwiring/shellmodes/shellmodes.h"

#include <climits>
#include <cmath>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "backend/primitives/applog/logger.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::shellmodes {
namespace {

namespace runtime = shell::runtime;
using runtime::Context;

// The largest size any mode allows.
constexpr int kUnlimited = 10000;
// The least size while the window changes shape.
constexpr int kMorphMinWidth = 320;
constexpr int kMorphMinHeight = 72;
constexpr int kFullMinWidth = 480;
constexpr int kFullMinHeight = 640;
constexpr int kFullWidth = 1120;
constexpr int kFullHeight = 760;
constexpr int kSpotlightWidth = 540;
constexpr int kSpotlightHeight = 112;
constexpr int kCompactMinWidth = 360;
constexpr int kCompactMinHeight = 420;
constexpr int kCompactWidth = 460;
constexpr int kCompactHeight = 640;
constexpr int kOverlayMargin = 24;

struct Overlay {
  std::string_view mode;
  int width;
  int height;
  int min_height;
  int max_height;
};

constexpr Overlay kOverlays[] = {
    {kLoginOverlay, 384, 520, 400, 560},
    {kVuruvaOverlay, 360, 680, 48, 680},
};

const Overlay* OverlayOf(std::string_view mode) {
  for (const Overlay& overlay : kOverlays) {
    if (overlay.mode == mode) return &overlay;
  }
  return nullptr;
}

bool IsSmall(std::string_view mode) {
  return mode == kCompact || mode == kSpotlight || OverlayOf(mode) != nullptr;
}

// The page runtime's edge resizing of the frameless window; switching it off
// also ends a resize the pointer is in the middle of.
void SetPageResize(const Context& ctx, bool enabled) {
  if (enabled) {
    runtime::WindowExecJS(&ctx, "if (window.pavix && window.pavix.flags) window.pavix.flags.enableResize = true;");
    return;
  }
  runtime::WindowExecJS(&ctx,
                        "if (window.pavix && window.pavix.flags) {"
                        " const flags = window.pavix.flags;"
                        " flags.enableResize = false;"
                        " if (flags.resizeEdge) {"
                        " flags.resizeEdge = undefined;"
                        " document.documentElement.style.cursor = flags.defaultCursor || '';"
                        " } }");
}

// A size the page gave: a number, cut toward zero, above 0 and within int.
std::optional<int> Dimension(const nlohmann::json& value) {
  if (!value.is_number()) return std::nullopt;
  const double cut = std::trunc(value.get<double>());
  if (!(cut >= 1 && cut <= INT_MAX)) return std::nullopt;
  return static_cast<int>(cut);
}

// The width of the window's screen in units of 96 per inch: the current
// screen, else the primary one, else the first.
std::optional<int> CurrentScreenLogicalWidth(const Context& ctx) {
  Result<std::vector<runtime::Screen>> screens = runtime::ScreenGetAll(&ctx);
  if (!screens || screens->empty()) return std::nullopt;
  const runtime::Screen* chosen = nullptr;
  for (const runtime::Screen& screen : *screens) {
    if (screen.is_current) {
      chosen = &screen;
      break;
    }
  }
  for (const runtime::Screen& screen : *screens) {
    if (chosen == nullptr && screen.is_primary) chosen = &screen;
  }
  if (chosen == nullptr) chosen = &screens->front();
  return chosen->size.width >= 1 ? chosen->size.width : chosen->width;
}

}  // namespace

std::shared_ptr<ShellModes> ShellModes::New(Options options) {
  return std::shared_ptr<ShellModes>(new ShellModes(std::move(options)));
}

std::shared_ptr<const Context> ShellModes::Shell() const {
  std::shared_ptr<const Context> ctx = options_.shell ? options_.shell() : nullptr;
  if (ctx == nullptr || ctx->frontend == nullptr) return nullptr;
  return ctx;
}

Snapshot ShellModes::ModeSnapshot() const {
  const std::lock_guard lock(geometry_mu_);
  return {mode_, shutting_down_};
}

bool ShellModes::Apply(std::string_view mode, bool force) {
  const std::lock_guard transition(transition_mu_);
  const std::shared_ptr<const Context> shell = Shell();
  std::string previous;
  {
    std::unique_lock geometry(geometry_mu_);
    if (shutting_down_ || shell == nullptr) return false;
    bool apply = mode != mode_ || force;
    if (const Overlay* overlay = OverlayOf(mode); !apply && overlay != nullptr) {
      // The window may have been resized under the overlay.
      const runtime::Size size = runtime::WindowGetSize(shell.get());
      apply = size.w > 0 && size.h > 0 &&
              (size.w != overlay->width || size.h < overlay->min_height || size.h > overlay->max_height);
    }
    if (!apply) {
      geometry.unlock();
      SetPageResize(*shell, mode == kFull || mode == kCompact);
      return false;
    }
    previous = std::exchange(mode_, std::string(mode));
  }
  const FullscreenExit fullscreen = LeaveNativeFullscreen(*shell, options_.settle);
  if (!fullscreen.left) applog::For("app").Warn("shell: native fullscreen exit timed out; morphing anyway");
  if (IsSmall(mode)) {
    ApplySmall(*shell, mode, fullscreen.was_fullscreen);
  } else {
    ApplyFull(*shell, previous, fullscreen.was_fullscreen);
  }
  return true;
}

// Window corners, capture exclusion and floating across desktops are the
// window manager's here; the modes set only what X11 lets a client ask for.
void ShellModes::ApplyFull(const Context& ctx, const std::string& previous, bool was_fullscreen) {
  {
    // A name outside the list is stored as the full app.
    const std::lock_guard geometry(geometry_mu_);
    mode_ = kFull;
  }
  SetShellTaskbarVisible(ctx, true);
  runtime::WindowSetAlwaysOnTop(&ctx, false);
  runtime::WindowSetMaxSize(&ctx, kUnlimited, kUnlimited);
  SetPageResize(ctx, true);
  if (!saved_.saved) {
    runtime::WindowSetMinSize(&ctx, kFullMinWidth, kFullMinHeight);
    runtime::WindowSetSize(&ctx, kFullWidth, kFullHeight);
    runtime::WindowCenter(&ctx);
    if (was_fullscreen) runtime::WindowFullscreen(&ctx);
    return;
  }
  const SavedFrame frame = std::exchange(saved_, {});
  runtime::WindowSetMinSize(&ctx, kMorphMinWidth, kMorphMinHeight);
  if (previous == kLoginOverlay) {
    AnimateMorph(ctx, frame.x, frame.y, frame.width, frame.height);
  } else {
    runtime::WindowSetSize(&ctx, frame.width, frame.height);
    runtime::WindowSetPosition(&ctx, frame.x, frame.y);
  }
  runtime::WindowSetMinSize(&ctx, kFullMinWidth, kFullMinHeight);
  if (frame.maximised) runtime::WindowMaximise(&ctx);
  if (frame.fullscreen || was_fullscreen) runtime::WindowFullscreen(&ctx);
}

void ShellModes::ApplySmall(const Context& ctx, std::string_view mode, bool was_fullscreen) {
  SetShellTaskbarVisible(ctx, mode == kLoginOverlay);
  if (!saved_.saved) {
    const bool maximised = LeaveMaximisedForMorph(ctx, options_.settle);
    const runtime::Position position = runtime::WindowGetPosition(&ctx);
    const runtime::Size size = runtime::WindowGetSize(&ctx);
    saved_ = {.saved = true, .x = position.x, .y = position.y, .width = size.w, .height = size.h,
              .maximised = maximised};
  }
  if (was_fullscreen) saved_.fullscreen = true;
  runtime::WindowSetMinSize(&ctx, kMorphMinWidth, kMorphMinHeight);
  runtime::WindowSetMaxSize(&ctx, kUnlimited, kUnlimited);
  SetPageResize(ctx, mode == kCompact);

  const Overlay* overlay = OverlayOf(mode);
  if (mode == kSpotlight) {
    runtime::WindowSetMaxSize(&ctx, kSpotlightWidth, kSpotlightHeight);
    runtime::WindowSetSize(&ctx, kSpotlightWidth, kSpotlightHeight);
    runtime::WindowSetMinSize(&ctx, kSpotlightWidth, kSpotlightHeight);
    runtime::WindowCenter(&ctx);
  } else if (mode == kCompact) {
    runtime::WindowSetMinSize(&ctx, kCompactMinWidth, kCompactMinHeight);
    runtime::WindowSetSize(&ctx, kCompactWidth, kCompactHeight);
    runtime::WindowCenter(&ctx);
  } else if (mode == kLoginOverlay) {
    if (const std::optional<runtime::Position> place =
            ComputeTopRight(ctx, overlay->width, kOverlayMargin, kOverlayMargin)) {
      AnimateMorph(ctx, place->x, place->y, overlay->width, overlay->height);
      runtime::WindowSetMinSize(&ctx, overlay->width, overlay->min_height);
      runtime::WindowSetMaxSize(&ctx, overlay->width, overlay->max_height);
    } else {
      runtime::WindowSetMinSize(&ctx, overlay->width, overlay->min_height);
      runtime::WindowSetMaxSize(&ctx, overlay->width, overlay->max_height);
      runtime::WindowSetSize(&ctx, overlay->width, overlay->height);
      runtime::WindowCenter(&ctx);
    }
  } else {
    // No desktop control overlay here: the panel keeps its full height.
    runtime::WindowSetMinSize(&ctx, overlay->width, overlay->min_height);
    runtime::WindowSetMaxSize(&ctx, overlay->width, overlay->max_height);
    runtime::WindowSetSize(&ctx, overlay->width, overlay->height);
    PositionTopRight(ctx, overlay->width, kOverlayMargin, kOverlayMargin);
  }
  runtime::WindowSetAlwaysOnTop(&ctx, overlay != nullptr);
}

// Window positions here are the shell's, not native ones: without the
// monitor's own answer, the screen's logical width places the window.
std::optional<runtime::Position> ShellModes::ComputeTopRight(const Context& ctx, int width, int right_margin,
                                                             int top_margin) const {
  if (std::optional<runtime::Position> place = ShellTopRight(ctx, width, right_margin, top_margin)) return place;
  const std::optional<int> screen_width = CurrentScreenLogicalWidth(ctx);
  if (!screen_width) return std::nullopt;
  return runtime::Position{.x = std::max(0, *screen_width - width - right_margin), .y = top_margin};
}

void ShellModes::PositionTopRight(const Context& ctx, int width, int right_margin, int top_margin) const {
  if (runtime::WindowIsFullscreen(&ctx)) return;
  if (const std::optional<runtime::Position> place = ComputeTopRight(ctx, width, right_margin, top_margin)) {
    runtime::WindowSetPosition(&ctx, place->x, place->y);
  } else {
    runtime::WindowCenter(&ctx);
  }
}

void ShellModes::AnimateMorph(const Context& ctx, int x, int y, int width, int height) const {
  if (runtime::WindowIsFullscreen(&ctx)) return;
  WalkShellMorph(ctx, x, y, width, height, options_.morph_tick);
}

void ShellModes::ApplyWithIntent(std::string_view mode, bool force) {
  if (Apply(mode, force)) LogWindowState("shell:" + std::string(mode));
}

void ShellModes::Resize(const nlohmann::json& args) {
  if (!args.is_array() || args.size() < 2) return;
  const std::lock_guard transition(transition_mu_);
  const Snapshot snapshot = ModeSnapshot();
  if (snapshot.shutting_down || !IsSmall(snapshot.mode)) return;
  const std::shared_ptr<const Context> shell = Shell();
  if (shell == nullptr || runtime::WindowIsFullscreen(shell.get())) return;
  const std::optional<int> width = Dimension(args[0]);
  const std::optional<int> height = Dimension(args[1]);
  if (!width || !height) return;
  const bool spotlight = snapshot.mode == kSpotlight;
  if (spotlight) {
    runtime::WindowSetMinSize(shell.get(), kMorphMinWidth, kMorphMinHeight);
    runtime::WindowSetMaxSize(shell.get(), *width, *height);
  }
  runtime::WindowSetSize(shell.get(), *width, *height);
  // The bar stays exactly that size.
  if (spotlight) runtime::WindowSetMinSize(shell.get(), *width, *height);
}

void ShellModes::RaiseOnce() {
  const std::shared_ptr<const Context> shell = Shell();
  if (shell == nullptr) return;
  const std::uint64_t generation = ++raise_generation_;
  // There is no desktop pet that must stay above the window.
  runtime::WindowSetAlwaysOnTop(shell.get(), true);
  safego::Go("shell-raise", [weak = weak_from_this(), delay = options_.raise_delay, generation] {
    std::this_thread::sleep_for(delay);
    if (const std::shared_ptr<ShellModes> self = weak.lock()) self->FinishRaise(generation);
  });
}

void ShellModes::FinishRaise(std::uint64_t generation) {
  const std::shared_ptr<const Context> shell = Shell();
  if (shell == nullptr || raise_generation_.load() != generation) return;
  const Snapshot snapshot = ModeSnapshot();
  if (snapshot.shutting_down || snapshot.mode == kVuruvaOverlay) return;
  RaiseShellToForeground(*shell);
  runtime::WindowSetAlwaysOnTop(shell.get(), snapshot.mode == kLoginOverlay);
}

void ShellModes::LogWindowState(std::string_view label) const {
  const std::shared_ptr<const Context> shell = Shell();
  const NativeState state = shell ? DescribeShellWindow(*shell) : NativeState{.err = "window host is unavailable"};
  const applog::Logger log = applog::For("app");
  if (!state.resolved) {
    log.Info("window: native state", {{"at", label}, {"resolved", false}, {"err", state.err}});
    return;
  }
  log.Info("window: native state", {{"at", label},
                                    {"resolved", true},
                                    {"visible", state.visible},
                                    {"state", state.state},
                                    {"x", state.x},
                                    {"y", state.y},
                                    {"width", state.width},
                                    {"height", state.height},
                                    {"above", state.above},
                                    {"skip_taskbar", state.skip_taskbar}});
}

void ShellModes::BeginShutdown() {
  const std::lock_guard geometry(geometry_mu_);
  shutting_down_ = true;
  ++raise_generation_;
}

void ShellModes::AnswerModeRequest() const {
  const Snapshot snapshot = ModeSnapshot();
  if (snapshot.shutting_down) return;
  const std::shared_ptr<const Context> ctx = options_.shell ? options_.shell() : nullptr;
  if (ctx == nullptr || ctx->events == nullptr) return;
  runtime::EventsEmit(ctx.get(), "zolt:shell-mode-snapshot", nlohmann::json::array({snapshot.mode}));
}

void ShellModes::Listen(const std::function<void(std::string name, Handler handler)>& on) {
  const std::weak_ptr<ShellModes> weak = weak_from_this();
  on("zolt:shell-apply", [weak](const nlohmann::json& args) {
    const std::shared_ptr<ShellModes> self = weak.lock();
    if (self == nullptr || !args.is_array() || args.empty() || !args[0].is_string()) return;
    self->ApplyWithIntent(args[0].get<std::string>(), false);
  });
  on("zolt:shell-mode-request", [weak](const nlohmann::json&) {
    if (const std::shared_ptr<ShellModes> self = weak.lock()) self->AnswerModeRequest();
  });
  on("zolt:shell-resize", [weak](const nlohmann::json& args) {
    if (const std::shared_ptr<ShellModes> self = weak.lock()) self->Resize(args);
  });
}

}  // namespace zolt::shellmodes
