// The shell modes on the real main window: Chromium's app window on a private
// X server under openbox.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/appwiring/shellmodes/shellmodes.h"
#include "backend/platform/x11win/x11win.h"
#include "backend/platform/x11win/xserver_testing.h"
#include "shell/app/app.h"
#include "shell/app/window_testing.h"
#include "shell/window/window.h"
#include "testsupport/temp_home.h"

namespace zolt::shellmodes {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace runtime = shell::runtime;

// Looks at `done` every 50 ms for up to 30 s: the browser and the window
// manager carry out window changes in their own time.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string Frame(shell::window::MainWindow& main) {
  Result<shell::window::Bounds> b = main.GetBounds();
  if (!b) return b.error().Text();
  return fmt::format("{},{} {}x{} {}", b->left, b->top, b->width, b->height, b->state);
}

// A real window of 1000 by 700 for `scenario`.
void RunOnWindow(const std::function<void(const runtime::Context&, shell::window::MainWindow&,
                                          x11win::Connection&)>& scenario) {
  testsupport::TempHome home;
  shell::app::RunWithWindowForTest(
      {.title = "Zolt",
       .width = 1000,
       .height = 700,
       .assets = assetserver::Files{{"index.html", "<html><body>modes</body></html>"}},
       .linux_options = {.webview_user_data_path = home.agent_home() / "desktop" / "webview"}},
      scenario);
}

#define SKIP_WITHOUT_X()                                                                  \
  if (std::string missing = x11win::XServerMissingForTest(true); !missing.empty()) GTEST_SKIP() << missing

TEST(ShellModesOnX, ModesLeaveAndRegainTheFullAppFrame) {
  SKIP_WITHOUT_X();
  RunOnWindow([](const runtime::Context& ctx, shell::window::MainWindow& main, x11win::Connection& x) {
    const std::shared_ptr<ShellModes> modes = ShellModes::New(
        {.shell = [&ctx] { return std::shared_ptr<const runtime::Context>(&ctx, [](const runtime::Context*) {}); }});
    modes->Listen([&ctx](std::string name, Handler handler) {
      runtime::EventsOn(&ctx, std::move(name), std::move(handler));
    });
    ASSERT_TRUE(Eventually([&] {
      return main.MapState().value_or(x11win::MapState::kUnmapped) == x11win::MapState::kViewable;
    }));
    const x11win::WindowId w = *main.XWindow();
    auto at = [&](std::string_view frame) { return Eventually([&] { return Frame(main) == frame; }); };
    auto skips_taskbar = [&] { return x.SkipsTaskbar(w).value_or(false); };
    auto above = [&] { return x.IsAbove(w).value_or(false); };

    // The full app, maximised over its own frame.
    main.WindowSetPosition(100, 80);
    ASSERT_TRUE(at("100,80 1000x700 normal")) << Frame(main);
    main.WindowMaximise();
    ASSERT_TRUE(at("0,0 1920x1200 maximized")) << Frame(main);

    modes->ApplyWithIntent(kCompact, false);
    EXPECT_TRUE(at("730,280 460x640 normal")) << Frame(main);
    EXPECT_TRUE(Eventually(skips_taskbar));
    EXPECT_FALSE(above());

    modes->ApplyWithIntent(kSpotlight, false);
    EXPECT_TRUE(at("690,544 540x112 normal")) << Frame(main);
    // The page's resize of the bar, fractions cut.
    runtime::EventsEmit(&ctx, "zolt:shell-resize", json::array({600.7, 90.2}));
    EXPECT_TRUE(at("690,544 600x90 normal")) << Frame(main);

    // Back to the full app: maximised again, over the frame it had.
    modes->ApplyWithIntent(kFull, false);
    EXPECT_TRUE(at("0,0 1920x1200 maximized")) << Frame(main);
    EXPECT_TRUE(Eventually([&] { return !skips_taskbar(); }));
    main.WindowUnmaximise();
    EXPECT_TRUE(at("100,80 1000x700 normal")) << Frame(main);

    // The overlays: pinned to the top right, above other windows; only the
    // sign-in overlay keeps its taskbar button.
    modes->ApplyWithIntent(kLoginOverlay, false);
    EXPECT_TRUE(at("1512,24 384x520 normal")) << Frame(main);
    EXPECT_TRUE(Eventually(above));
    EXPECT_FALSE(skips_taskbar());
    modes->ApplyWithIntent(kVuruvaOverlay, false);
    EXPECT_TRUE(at("1536,24 360x680 normal")) << Frame(main);
    EXPECT_TRUE(Eventually(skips_taskbar));
    EXPECT_TRUE(above());
    // Hidden and shown again (the window manager forgets a withdrawn
    // window's states): still without a taskbar button.
    auto viewable = [&] {
      return main.MapState().value_or(x11win::MapState::kUnmapped) == x11win::MapState::kViewable;
    };
    main.WindowHide();
    EXPECT_TRUE(Eventually([&] { return !viewable(); }));
    main.WindowShow();
    EXPECT_TRUE(Eventually(viewable));
    EXPECT_TRUE(Eventually(skips_taskbar));

    // A mode outside the list is the full app.
    modes->ApplyWithIntent("wide", false);
    EXPECT_EQ(modes->ModeSnapshot().mode, kFull);
    EXPECT_TRUE(at("100,80 1000x700 normal")) << Frame(main);
    EXPECT_TRUE(Eventually([&] { return !above() && !skips_taskbar(); }));
  });
}

}  // namespace
}  // namespace zolt::shellmodes
