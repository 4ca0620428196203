#include "backend/appwiring/shellmodes/window_service.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>

#include "shell/window/screens.h"
#include "shell/window/window.h"

namespace zolt::shellmodes {
namespace {

namespace runtime = shell::runtime;
using runtime::Context;
using Clock = std::chrono::steady_clock;

constexpr int kMorphSteps = 13;

shell::window::MainWindow* MainOf(const Context& ctx) {
  return dynamic_cast<shell::window::MainWindow*>(ctx.frontend);
}

// The main window when it has an X11 window; null otherwise.
shell::window::MainWindow* NativeMainOf(const Context& ctx) {
  shell::window::MainWindow* main = MainOf(ctx);
  if (main == nullptr || main->X11() == nullptr || !main->XWindow()) return nullptr;
  return main;
}

// Looks at `done` every poll until it holds; false when the limit passed first.
bool Await(const Settle& settle, const std::function<bool()>& done) {
  const Clock::time_point deadline = Clock::now() + settle.limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(settle.poll);
  }
  return true;
}

bool SameSize(runtime::Size a, runtime::Size b) { return a.w == b.w && a.h == b.h; }

double EaseInOutCubic(double t) { return t < 0.5 ? 4 * t * t * t : 1 - std::pow(-2 * t + 2, 3) / 2; }

int Between(int from, int to, double share) {
  return static_cast<int>(std::lround(from + (to - from) * share));
}

}  // namespace

NativeState DescribeShellWindow(const Context& ctx) {
  shell::window::MainWindow* main = NativeMainOf(ctx);
  if (main == nullptr) return {.err = "window host is unavailable"};
  NativeState state{.resolved = true};
  state.visible = main->MapState().value_or(x11win::MapState::kUnmapped) == x11win::MapState::kViewable;
  if (Result<shell::window::Bounds> bounds = main->GetBounds()) {
    state.state = bounds->state;
    state.x = bounds->left;
    state.y = bounds->top;
    state.width = bounds->width;
    state.height = bounds->height;
  }
  const x11win::WindowId w = *main->XWindow();
  state.above = main->X11()->IsAbove(w).value_or(false);
  state.skip_taskbar = main->X11()->SkipsTaskbar(w).value_or(false);
  return state;
}

void RaiseShellToForeground(const Context& ctx) {
  if (shell::window::MainWindow* main = MainOf(ctx)) main->Raise();
}

void SetShellTaskbarVisible(const Context& ctx, bool shown) {
  if (shell::window::MainWindow* main = MainOf(ctx)) main->SetTaskbarVisible(shown);
}

std::optional<runtime::Position> ShellTopRight(const Context& ctx, int width, int right_margin, int top_margin) {
  shell::window::MainWindow* main = NativeMainOf(ctx);
  if (main == nullptr) return std::nullopt;
  Result<std::vector<x11win::Monitor>> monitors = main->X11()->Monitors();
  Result<x11win::Geometry> window = main->X11()->GetGeometry(*main->XWindow());
  if (!monitors || monitors->empty() || !window) return std::nullopt;
  const x11win::Geometry& area = (*monitors)[shell::window::MonitorOfWindow(*monitors, *window)].area;
  return runtime::Position{.x = std::max(area.x, area.x + area.width - width - right_margin),
                           .y = area.y + top_margin};
}

bool LeaveMaximisedForMorph(const Context& ctx, Settle settle) {
  if (!runtime::WindowIsMaximised(&ctx)) return false;
  const runtime::Size maximised = runtime::WindowGetSize(&ctx);
  runtime::WindowUnmaximise(&ctx);
  Await(settle, [&] {
    return !runtime::WindowIsMaximised(&ctx) && !SameSize(runtime::WindowGetSize(&ctx), maximised);
  });
  return true;
}

FullscreenExit LeaveNativeFullscreen(const Context& ctx, Settle settle) {
  if (!runtime::WindowIsFullscreen(&ctx)) return {};
  const runtime::Size fullscreen = runtime::WindowGetSize(&ctx);
  runtime::WindowUnfullscreen(&ctx);
  const bool left = Await(settle, [&] {
    return !runtime::WindowIsFullscreen(&ctx) && !SameSize(runtime::WindowGetSize(&ctx), fullscreen);
  });
  return {.was_fullscreen = true, .left = left};
}

void WalkShellMorph(const Context& ctx, int x, int y, int width, int height, std::chrono::milliseconds tick) {
  const runtime::Position from = runtime::WindowGetPosition(&ctx);
  const runtime::Size size = runtime::WindowGetSize(&ctx);
  if (from.x == x && from.y == y && size.w == width && size.h == height) return;
  for (int step = 1; step <= kMorphSteps; ++step) {
    const double share = EaseInOutCubic(static_cast<double>(step) / kMorphSteps);
    runtime::WindowSetPosition(&ctx, Between(from.x, x, share), Between(from.y, y, share));
    runtime::WindowSetSize(&ctx, Between(size.w, width, share), Between(size.h, height, share));
    std::this_thread::sleep_for(tick);
  }
  runtime::WindowSetPosition(&ctx, x, y);
  runtime::WindowSetSize(&ctx, width, height);
}

}  // namespace zolt::shellmodes
