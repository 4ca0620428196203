// The App's shell modes over a recording window and a real event hub: the
// page's mode events as Startup registers them, the full app and the quick
// input bar, and the end of both at the visual shutdown.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/appwiring/apphost/app.h"
#include "backend/appwiring/apphost/relaunch.h"
#include "backend/appwiring/apphost/shell_testing.h"
#include "backend/primitives/applog/capture_testing.h"

extern char** environ;

namespace zolt::apphost {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The shell, answering the page's mode requests as the page would ask them.
struct Shell : ShellForTest {
  Shell() {
    Watch("zolt:shell-mode-snapshot");
    Watch("zolt:shell-mode");
  }

  // Asks for the mode until the answer is `mode` (up to a minute: the page's
  // events are handled on tasks of their own).
  bool ModeBecomes(const std::string& mode) {
    const auto deadline = std::chrono::steady_clock::now() + 1min;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Answer(1s) == mode) return true;
    }
    return false;
  }

  // One mode request; the answer, or "" when none came within `wait`.
  std::string Answer(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu);
    const std::size_t before = seen["zolt:shell-mode-snapshot"].size();
    lock.unlock();
    hub.Emit("zolt:shell-mode-request", json::array());
    lock.lock();
    const bool answered =
        seen_cv.wait_for(lock, wait, [&] { return seen["zolt:shell-mode-snapshot"].size() > before; });
    return answered ? seen["zolt:shell-mode-snapshot"].back()[0].get<std::string>() : "";
  }
};

class ShellModesAppTest : public applog::CapturedLogTest {
 protected:
  void SetUp() override {
    applog::CapturedLogTest::SetUp();
    // The teardown's relaunch hand-off, never armed here.
    static char program[] = "apphost_test";
    static char* argv[] = {program, nullptr};
    CaptureRelaunchState(1, argv, environ);
  }

  Shell shell_;
  // Not booted; the exit guard never ends this process.
  App app_{false, {.exit = [](int) {}, .close_log = {}}};
};

TEST_F(ShellModesAppTest, ThePagesModeEventsWorkUntilTheVisualShutdown) {
  app_.Startup(shell_.ctx);
  EXPECT_TRUE(shell_.ModeBecomes("full"));
  shell_.hub.Emit("zolt:shell-apply", json::array({"compact"}));
  EXPECT_TRUE(shell_.ModeBecomes("compact"));
  // Applied as the full app, and reported so.
  shell_.hub.Emit("zolt:shell-apply", json::array({"wide"}));
  EXPECT_TRUE(shell_.ModeBecomes("full"));
  EXPECT_NE(sink_.All().find("window: native state at=shell:wide"), std::string::npos) << sink_.All();
  // Applied modes are not echoed to the page.
  EXPECT_TRUE(shell_.Seen("zolt:shell-mode").empty());

  app_.BeginVisualShutdown();
  EXPECT_EQ(shell_.Answer(500ms), "");
  shell_.hub.Emit("zolt:shell-apply", json::array({"spotlight"}));
  const std::size_t shows = shell_.Count("WindowShow");
  app_.Show();
  EXPECT_EQ(shell_.Count("WindowShow"), shows);
  app_.Shutdown(shell_.ctx);
  EXPECT_NE(sink_.All().find("window: native state at=shutdown-hidden"), std::string::npos);
  EXPECT_EQ(shell_.Count("WindowSetMaxSize 540 112"), 0u);
}

TEST_F(ShellModesAppTest, TheFullAppAndTheQuickInputBarTellThePage) {
  app_.Startup(shell_.ctx);
  app_.SpotlightEnter();
  app_.SpotlightEnter();
  app_.ShowFullApp();
  shell_.WaitForEvent("zolt:shell-mode", [](const std::vector<json>& told) { return told.size() >= 3; });
  const std::vector<json> told = shell_.Seen("zolt:shell-mode");
  // The hub hands each event to its listener on a task of its own: the order
  // they are seen in is not the order they were sent in.
  EXPECT_EQ(std::count(told.begin(), told.end(), json::array({"spotlight"})), 2) << json(told).dump();
  EXPECT_EQ(std::count(told.begin(), told.end(), json::array({"full"})), 1) << json(told).dump();
  // The bar is centred each time, even when it is already up.
  EXPECT_EQ(shell_.Count("WindowSetMaxSize 540 112"), 2u);
  EXPECT_TRUE(shell_.ModeBecomes("full"));
  app_.Shutdown(shell_.ctx);
}

TEST_F(ShellModesAppTest, TheMainWindowsShowRaisesItAndLogsItsState) {
  app_.Startup(shell_.ctx);
  // The page's first paint decides the launch; until then the gate holds
  // the window back.
  shell_.hub.Emit("zolt:launch-surface-ready", json::array());
  shell_.hub.Emit("zolt:launch-surface-painted", json::array());
  const auto deadline = std::chrono::steady_clock::now() + 1min;
  while (shell_.Count("WindowShow") == 0 && std::chrono::steady_clock::now() < deadline) {
    app_.Show();
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(shell_.Count("WindowShow"), 0u);
  EXPECT_NE(sink_.All().find("window: native state at=show"), std::string::npos);
  // Put on top at once, let go after the raise delay (the full app).
  const auto raised = std::chrono::steady_clock::now() + 1min;
  while (shell_.Count("WindowSetAlwaysOnTop false") == 0 && std::chrono::steady_clock::now() < raised) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(shell_.Count("WindowSetAlwaysOnTop true"), 0u);
  EXPECT_GT(shell_.Count("WindowSetAlwaysOnTop false"), 0u);
  app_.Hide();
  EXPECT_EQ(app_.BrowserPaneWindowState(), "hidden");
  EXPECT_NE(sink_.All().find("window: native state at=hide"), std::string::npos);
  app_.Shutdown(shell_.ctx);
}

}  // namespace
}  // namespace zolt::apphost
