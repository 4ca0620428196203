#pragma once
// Test-only: runs a scenario on the real main window, Chromium's app window
// on a private X server (Xvfb) under openbox.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "backend/platform/x11win/x11win.h"
#include "backend/platform/x11win/xserver_testing.h"
#include "shell/app/app.h"
#include "shell/window/window.h"
#include "testsupport/scoped_env.h"

namespace zolt::shell::app {

// Runs `scenario` on the OnStartup task of an application with `options`,
// on a fresh X server with openbox, then (with `quit_after`) quits. The
// scenario gets the lifecycle context, the main window and a connection of
// its own to the server.
inline void RunWithWindowForTest(
    App options,
    const std::function<void(const runtime::Context&, window::MainWindow&, x11win::Connection&)>& scenario,
    bool quit_after = true) {
  auto server = x11win::XServerForTest::Start(/*window_manager=*/true);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  testsupport::ScopedEnv env;
  env.Set("DISPLAY", (*server)->display());
  env.Set("WAYLAND_DISPLAY", std::nullopt);
  // No session bus: the theme falls back without waiting for one.
  env.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
  auto x = x11win::Connection::Open();
  ASSERT_TRUE(x.has_value()) << x.error().Text();
  std::unique_ptr<Application> app;
  std::atomic<bool> ran_scenario = false;
  options.on_startup = [&](const runtime::Context& ctx) {
    auto* main = dynamic_cast<window::MainWindow*>(ctx.frontend);
    EXPECT_NE(main, nullptr);
    if (main != nullptr) {
      scenario(ctx, *main, **x);
      ran_scenario = true;
    }
    if (quit_after) app->Quit();
  };
  auto created = Application::Create(std::move(options));
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  app = std::move(*created);
  auto result = app->Run();
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_TRUE(ran_scenario);
}

}  // namespace zolt::shell::app
