#include "backend/appwiring/launchfallback/surface.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "backend/platform/x11win/xserver_testing.h"
#include "testsupport/child_process.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"

namespace zolt::launchfallback {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::ScopedEnv;

TEST(GtkSurface, WithoutADisplayThereIsNoSurface) {
  testsupport::TempHome home;
  for (const std::optional<std::string>& display : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(display ? "empty DISPLAY" : "no DISPLAY");
    ScopedEnv env("DISPLAY", display);
    GtkSurface surface;
    const Result<void> shown = surface.Present(2, {0, 0, 400, 300});
    ASSERT_FALSE(shown.has_value());
    EXPECT_TRUE(errors::Is(shown.error(), ErrNotAvailable));
    EXPECT_EQ(shown.error().Text(), "native launch fallback surface is not available on this platform");
    EXPECT_FALSE(surface.Visible());
  }
}

TEST(GtkSurface, ADisplayThatCannotBeOpenedIsAnError) {
  testsupport::TempHome home;
  ScopedEnv env("DISPLAY", ":65000");  // No server listens there.
  GtkSurface surface;
  const Result<void> shown = surface.Present(1, {0, 0, 400, 300});
  ASSERT_FALSE(shown.has_value());
  EXPECT_FALSE(errors::Is(shown.error(), ErrNotAvailable));
  EXPECT_EQ(shown.error().Text(), "launch fallback surface: cannot open display :65000");
  EXPECT_FALSE(surface.Visible());
}

// What xwininfo tells of the window titled `title`; empty when there is none.
std::string WindowInfo(const std::string& title) {
  Result<ChildProcess> info = testsupport::SpawnProgram("/usr/bin/xwininfo", {"-name", title}, {.capture_stdout = true});
  if (!info) return "";
  Result<std::string> out = info->ReadStdout();
  (void)info->Wait();
  return out ? *out : "";
}

int Field(const std::string& info, const std::string& name) {
  const std::size_t at = info.find("  " + name + ":");
  if (at == std::string::npos) return -1;
  return std::stoi(info.substr(at + name.size() + 3));
}

// The id of the window titled `title`, as "0x..."; empty when there is none.
std::string WindowId(const std::string& title) {
  const std::string info = WindowInfo(title);
  const std::size_t at = info.find("Window id: ");
  if (at == std::string::npos) return "";
  const std::size_t from = at + 11;
  return info.substr(from, info.find(' ', from) - from);
}

// The window holding the keyboard focus, as "0x..." (or what xdpyinfo names).
std::string FocusedWindow() {
  Result<ChildProcess> info = testsupport::SpawnProgram("/usr/bin/xdpyinfo", {}, {.capture_stdout = true});
  if (!info) return "";
  Result<std::string> out = info->ReadStdout();
  (void)info->Wait();
  if (!out) return "";
  const std::size_t at = out->find("focus:  window ");
  if (at == std::string::npos) return "";
  const std::size_t from = at + 15;
  return out->substr(from, out->find(',', from) - from);
}

// Polls `done` for up to a minute.
bool Poll(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 1min;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Polls the X server until `title` is (or is no longer) a viewable window.
bool WaitViewable(const std::string& title, bool viewable) {
  return Poll(
      [&] { return (WindowInfo(title).find("Map State: IsViewable") != std::string::npos) == viewable; });
}

TEST(GtkSurface, ShowsAtTheMainWindowsBoundsAdvancesOffersTheExitAndCloses) {
  if (!std::filesystem::exists("/usr/bin/xwininfo") || !std::filesystem::exists("/usr/bin/xdpyinfo")) {
    GTEST_SKIP() << "xwininfo and xdpyinfo (x11-utils) are not installed";
  }
  if (const std::string missing = x11win::XServerMissingForTest(false); !missing.empty()) GTEST_SKIP() << missing;
  testsupport::TempHome home;
  auto x = x11win::XServerForTest::Start(/*window_manager=*/false);
  ASSERT_TRUE(x.has_value()) << x.error().Text();
  ScopedEnv display("DISPLAY", (*x)->display());
  constexpr char kTitle[] = "Zolt (starting)";

  GtkSurface surface;
  std::promise<void> exited;
  surface.SetExitHandler([&] { exited.set_value(); });
  surface.SetLogHint("/tmp/agent/logs");

  ASSERT_TRUE(surface.Present(1, {40, 30, 640, 480}).has_value());
  EXPECT_TRUE(surface.Visible());
  ASSERT_TRUE(WaitViewable(kTitle, true));
  const std::string info = WindowInfo(kTitle);
  EXPECT_EQ(Field(info, "Absolute upper-left X"), 40) << info;
  EXPECT_EQ(Field(info, "Absolute upper-left Y"), 30) << info;
  EXPECT_EQ(Field(info, "Width"), 640) << info;
  EXPECT_EQ(Field(info, "Height"), 480) << info;

  const std::string id = WindowId(kTitle);
  ASSERT_FALSE(id.empty());
  EXPECT_NE(FocusedWindow(), id);  // The focus comes with the way out.

  // Below the last stage there is no way out to press.
  surface.PressExitForTest();
  // A second presentation advances the surface that is up.
  ASSERT_TRUE(surface.Present(2, {0, 0, 100, 100}).has_value());
  EXPECT_TRUE(Poll([&] { return FocusedWindow() == id; })) << FocusedWindow() << " != " << id;
  surface.Focus();
  surface.PressExitForTest();
  std::future<void> exit = exited.get_future();
  ASSERT_EQ(exit.wait_for(1min), std::future_status::ready);
  EXPECT_EQ(Field(WindowInfo(kTitle), "Width"), 640);  // Still the first window.

  surface.Dismiss();
  EXPECT_FALSE(surface.Visible());
  EXPECT_TRUE(WaitViewable(kTitle, false));
  surface.Advance(2);  // Nothing is up: changes nothing.
  EXPECT_FALSE(surface.Visible());

  // A later presentation makes a new surface, already at the exit stage.
  std::promise<void> exited_again;
  surface.SetExitHandler([&] { exited_again.set_value(); });
  ASSERT_TRUE(surface.Present(2, {100, 90, 500, 400}).has_value());
  ASSERT_TRUE(WaitViewable(kTitle, true));
  EXPECT_EQ(Field(WindowInfo(kTitle), "Absolute upper-left X"), 100);
  surface.PressExitForTest();
  ASSERT_EQ(exited_again.get_future().wait_for(1min), std::future_status::ready);
  surface.Dismiss();
  EXPECT_TRUE(WaitViewable(kTitle, false));
}

}  // namespace
}  // namespace zolt::launchfallback
