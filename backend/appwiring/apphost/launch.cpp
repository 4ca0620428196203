// The main window's first show: the launch window controller over the shell's
// window and the fallback surface.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "backend/appwiring/apphost/app.h"
#include "backend/appwiring/apphost/phases.h"
#include "backend/appwiring/launchfallback/surface.h"
#include "backend/appwiring/launchwindow/window_native.h"
#include "backend/appwiring/shellmodes/shellmodes.h"
#include "shell/window/window.h"

namespace zolt::apphost {
namespace {

using shell::runtime::Context;

// The window operations the gate drives, over the shell's main window; none
// without an X11 window (a headless shell, or no display): there is then no
// native platform to prime, check or fall back on.
std::optional<launchwindow::WindowPort> PortOf(const Context& ctx) {
  auto* window = dynamic_cast<shell::window::MainWindow*>(ctx.frontend);
  if (window == nullptr || window->X11() == nullptr) return std::nullopt;
  return launchwindow::WindowPort{
      .prime = [window] { return window->PrimeForFirstPaint(); },
      // The show that follows moves the primed window to its frame.
      .reveal = [] {},
      .bounds = [window]() -> Result<launchfallback::Bounds> {
        const shell::window::Bounds b = TRY(window->GetBounds());
        return launchfallback::Bounds{.x = b.left, .y = b.top, .width = b.width, .height = b.height};
      },
      .screenshot = [window] { return window->CaptureScreenshot(); },
  };
}

}  // namespace

std::unique_ptr<launchwindow::Controller> App::MakeLaunchController(const Context& ctx) {
  auto surface = std::make_shared<launchfallback::GtkSurface>();
  const std::weak_ptr<Hooks> weak = hooks_;
  surface->SetExitHandler([weak] {
    if (const std::shared_ptr<Hooks> hooks = weak.lock()) Quit(hooks);
  });
  if (const std::shared_ptr<modulewiring::BootResult> boot = runtime_.boot_result.Get()) {
    surface->SetLogHint(boot->agent_dir / "logs");
  }
  return std::make_unique<launchwindow::Controller>(launchwindow::Options{
      .start_hidden = start_hidden_,
      .has_runtime =
          [weak] {
            const std::shared_ptr<Hooks> hooks = weak.lock();
            if (hooks == nullptr) return false;
            const std::shared_lock lock(hooks->shell_mu);
            return hooks->ctx != nullptr;
          },
      .show_main_window =
          [weak] {
            if (const std::shared_ptr<Hooks> hooks = weak.lock()) ShowMainWindow(hooks);
          },
      .shell_shutting_down =
          [weak] {
            const std::shared_ptr<Hooks> hooks = weak.lock();
            return hooks == nullptr || hooks->shell_modes->ModeSnapshot().shutting_down;
          },
      .native = std::make_shared<launchwindow::WindowNative>(PortOf(ctx), std::move(surface)),
      .marks = {.mark = [](std::string_view name) { Phases().Mark(name); },
                .mark_once = [](std::string_view name) -> std::optional<std::chrono::nanoseconds> {
                  const std::optional<Phase> phase = Phases().MarkOnce(name);
                  if (!phase) return std::nullopt;
                  return phase->since_start;
                }},
  });
}

void App::HandleSecondInstanceLaunch(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == kStartHiddenSwitch) return;
  }
  ShowFullApp();
  EnqueueExternalEntryArgs(args, externalentry::kSourceSecondInstance);
}

}  // namespace zolt::apphost
