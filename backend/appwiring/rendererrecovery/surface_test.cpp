#include "backend/appwiring/rendererrecovery/surface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "backend/platform/x11win/xserver_testing.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"

namespace zolt::rendererrecovery {
namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;

TEST(RecoveryCopy, ChineseOnlyForSimplifiedChineseLocales) {
  struct Case {
    const char* name;
    std::optional<std::string> lc_all, lc_messages, lang;
    bool chinese;
  };
  const Case cases[] = {
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, false},
      {"LANG zh_CN", std::nullopt, std::nullopt, "zh_CN.UTF-8", true},
      {"LANG zh_SG", std::nullopt, std::nullopt, "zh_SG", true},
      {"LANG zh_TW", std::nullopt, std::nullopt, "zh_TW.UTF-8", false},
      {"LC_MESSAGES before LANG", std::nullopt, "en_US.UTF-8", "zh_CN.UTF-8", false},
      {"LC_ALL before the others", "zh_CN.UTF-8", "en_US.UTF-8", "en_US.UTF-8", true},
      {"an empty LC_ALL is not set", "", std::nullopt, "zh_CN.UTF-8", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv lc_all("LC_ALL", c.lc_all), lc_messages("LC_MESSAGES", c.lc_messages), lang("LANG", c.lang);
    const Copy retry = RecoveryCopy(true);
    const Copy host = RecoveryCopy(false);
    if (c.chinese) {
      EXPECT_EQ(retry.message, "页面进程已退出，自动恢复未完成。\r\n未保存内容可能丢失；重新加载不会重发消息或执行工具。");
      EXPECT_EQ(host.message, "浏览器宿主进程已退出。请退出 Zolt 后重新启动。\r\n未保存内容可能丢失；不会自动重发消息或执行工具。");
      EXPECT_EQ(retry.reload, "重新加载");
      EXPECT_EQ(retry.open_logs, "打开日志");
      EXPECT_EQ(retry.quit, "退出 Zolt");
    } else {
      EXPECT_EQ(retry.message,
                "The page process exited and recovery did not complete.\r\n"
                "Unsaved content may be lost. Reload never resends messages or tools.");
      EXPECT_EQ(host.message,
                "The browser host exited. Quit Zolt, then start it again.\r\n"
                "Unsaved content may be lost. No messages or tools are resent.");
      EXPECT_EQ(retry.reload, "Reload");
      EXPECT_EQ(retry.open_logs, "Open logs");
      EXPECT_EQ(retry.quit, "Quit Zolt");
    }
  }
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

using Buttons = std::vector<std::pair<std::string, bool>>;

TEST(GtkSurface, WithoutADisplayNothingIsShown) {
  testsupport::TempHome home;
  ScopedEnv display("DISPLAY", std::nullopt);
  GtkSurface surface;
  surface.Show({.authorized = [] { return true; }, .can_retry = true});
  EXPECT_EQ(surface.Generation(), 1u);
  // The window task gives up without a display; the surface stays usable.
  EXPECT_TRUE(Poll([&] { return surface.ViewOfCurrentForTest().buttons.empty(); }));
  EXPECT_TRUE(surface.HideIfCurrent(1));
  EXPECT_FALSE(surface.HideIfCurrent(1));
}

TEST(GtkSurface, OffersItsButtonsInTabOrderRunsEachActionOnceAndFollowsItsActions) {
  if (const std::string missing = x11win::XServerMissingForTest(false); !missing.empty()) GTEST_SKIP() << missing;
  testsupport::TempHome home;
  auto x = x11win::XServerForTest::Start(/*window_manager=*/false);
  ASSERT_TRUE(x.has_value()) << x.error().Text();
  ScopedEnv display("DISPLAY", (*x)->display());
  ScopedEnv lc_all("LC_ALL", std::nullopt), lc_messages("LC_MESSAGES", std::nullopt), lang("LANG", "C.UTF-8");

  std::atomic<bool> authorized{true};
  std::atomic<int> quits{0}, retries{0}, opens{0};
  std::promise<void> release_quit;
  std::shared_future<void> quit_released = release_quit.get_future().share();
  std::atomic<bool> logs_fail{true};
  GtkSurface surface;
  surface.Show({.authorized = [&] { return authorized.load(); },
                .retry = [&] { ++retries; },
                .quit =
                    [&] {
                      ++quits;
                      quit_released.wait();
                    },
                .open_logs = [&]() -> Result<void> {
                  ++opens;
                  if (logs_fail) return Fail("xdg-open: no such program");
                  return Ok();
                },
                .can_retry = true});
  const Copy copy = RecoveryCopy(true);
  GtkSurface::ViewForTest view;
  // Until the window is laid out the Tab key has nowhere to go.
  ASSERT_TRUE(Poll([&] { return (view = surface.ViewOfCurrentForTest()).tab.size() >= 3; }));
  EXPECT_EQ(view.buttons, (Buttons{{"Reload", true}, {"Open logs", true}, {"Quit Zolt", true}}));
  EXPECT_EQ(view.tab, (std::vector<std::string>{"Reload", "Open logs", "Quit Zolt"}));
  EXPECT_EQ(view.message, copy.message);

  // Two quits (button and close box) while the first runs: one quit.
  surface.ClickForTest("Quit Zolt");
  ASSERT_TRUE(Poll([&] { return quits == 1; }));
  surface.ClickForTest("Quit Zolt");
  surface.CloseBoxForTest();
  surface.ClickForTest("Reload");
  ASSERT_TRUE(Poll([&] { return retries == 1; }));
  EXPECT_EQ(quits, 1);
  release_quit.set_value();

  // A failed "Open logs" replaces the message; a later success restores it.
  surface.ClickForTest("Open logs");
  ASSERT_TRUE(Poll([&] { return surface.ViewOfCurrentForTest().message == kOpenLogsFailedText; }));
  logs_fail = false;
  surface.ClickForTest("Open logs");
  ASSERT_TRUE(Poll([&] { return opens == 2 && surface.ViewOfCurrentForTest().message == copy.message; }));

  // A later failure while the window is up: the same window takes the
  // browser-host texts and the new actions.
  const std::uint64_t before = surface.Generation();
  std::atomic<int> later_quits{0};
  surface.Show({.authorized = [&] { return authorized.load(); }, .quit = [&] { ++later_quits; }, .can_retry = false});
  EXPECT_EQ(surface.Generation(), before + 1);
  ASSERT_TRUE(Poll([&] {
    view = surface.ViewOfCurrentForTest();
    return view.message == RecoveryCopy(false).message && view.tab.size() >= 2;
  }));
  EXPECT_EQ(view.buttons, (Buttons{{"Reload", false}, {"Open logs", true}, {"Quit Zolt", true}}));
  EXPECT_EQ(view.tab, (std::vector<std::string>{"Open logs", "Quit Zolt"}));
  surface.ClickForTest("Reload");
  surface.ClickForTest("Quit Zolt");
  ASSERT_TRUE(Poll([&] { return later_quits == 1; }));
  EXPECT_EQ(retries, 1);
  EXPECT_EQ(quits, 1);

  // Once its authorization lapses the window closes at its next tick.
  authorized = false;
  ASSERT_TRUE(Poll([&] { return surface.ViewOfCurrentForTest().buttons.empty(); }));
  surface.ClickForTest("Quit Zolt");
  EXPECT_EQ(later_quits, 1);

  // A window shown again after a hide is a new one; Hide closes it.
  authorized = true;
  surface.Show({.authorized = [&] { return authorized.load(); }, .can_retry = true});
  ASSERT_TRUE(Poll([&] { return !surface.ViewOfCurrentForTest().buttons.empty(); }));
  const std::uint64_t shown = surface.Generation();
  EXPECT_FALSE(surface.HideIfCurrent(shown - 1));
  EXPECT_TRUE(surface.HideIfCurrent(shown));
  ASSERT_TRUE(Poll([&] { return surface.ViewOfCurrentForTest().buttons.empty(); }));
  // GTK ends the process when its display goes away under a running loop.
  ASSERT_TRUE(Poll([&] { return surface.NoWindowTaskForTest(); }));
}

}  // namespace
}  // namespace zolt::rendererrecovery
