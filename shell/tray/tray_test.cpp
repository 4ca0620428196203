#include "shell/tray/tray.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/primitives/applog/capture_testing.h"
#include "shell/tray/testing/panel.h"

namespace zolt::shell::tray {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 1min;

const Labels kLabels{.show = "Show Zolt",
                     .spotlight = "Quick input…",
                     .new_chat = "New chat",
                     .settings = "Settings…",
                     .restart = "Restart daemon",
                     .emergency_stop = "Stop Computer Use",
                     .autostart = "Launch at login",
                     .quit = "Quit Zolt",
                     .pet_show = "Show desktop pet",
                     .pet_hide = "Hide desktop pet"};

using testing::FakePanel;

// Which actions ran, by name.
struct Actions {
  std::function<void()> Record(std::string name) {
    return [this, name] {
      const std::lock_guard lock(mu);
      ran.push_back(name);
      cv.notify_all();
    };
  }
  bool WaitFor(std::size_t count) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, [&] { return ran.size() >= count; });
  }
  std::vector<std::string> Ran() {
    const std::lock_guard lock(mu);
    return ran;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ran;
};

Handlers Recording(Actions& actions) {
  return {.on_show = actions.Record("show"),
          .on_spotlight = actions.Record("spotlight"),
          .on_new_chat = actions.Record("new-chat"),
          .on_settings = actions.Record("settings"),
          .on_restart_daemon = actions.Record("restart"),
          .on_emergency_stop = actions.Record("emergency-stop"),
          .on_toggle_autostart = actions.Record("autostart"),
          .on_quit = actions.Record("quit"),
          .on_open_group_chat = actions.Record("group-chat")};
}

std::vector<std::string> Labels(const std::vector<MenuItem>& menu) {
  std::vector<std::string> out;
  for (const MenuItem& item : menu) out.push_back(item.id.empty() ? "-" : item.label);
  return out;
}

TEST(BuildMenu, TheGroupChatLineShowsOnlyWhenItHasText) {
  const struct {
    std::string group_chat;
    bool autostart;
    std::vector<std::string> labels;
  } cases[] = {
      {"", false,
       {"Show Zolt", "Quick input…", "-", "Stop Computer Use", "-", "New chat", "Settings…", "-", "Daemon: running",
        "Restart daemon", "Launch at login", "-", "Quit Zolt"}},
      {"Group chat: 2 conversation(s) need you", true,
       {"Show Zolt", "Group chat: 2 conversation(s) need you", "Quick input…", "-", "Stop Computer Use", "-",
        "New chat", "Settings…", "-", "Daemon: running", "Restart daemon", "Launch at login", "-", "Quit Zolt"}},
  };
  for (const auto& c : cases) {
    const std::vector<MenuItem> menu =
        BuildMenu(kLabels, {.group_chat_status = [&] { return c.group_chat; },
                            .daemon_status = [] { return std::string("Daemon: running"); },
                            .autostart_enabled = [&] { return c.autostart; }});
    EXPECT_EQ(Labels(menu), c.labels);
    for (const MenuItem& item : menu) {
      if (item.id == kItemDaemonStatus) {
        EXPECT_FALSE(item.enabled);
      }
      if (item.id == kItemAutostart) {
        EXPECT_TRUE(item.checkable);
        EXPECT_EQ(item.checked, c.autostart);
      }
    }
  }
}

TEST(Tray, ThePanelGetsAFreshMenuEachTimeAndClicksRunTheirActions) {
  if (!testing::HaveDbusDaemon()) GTEST_SKIP() << "dbus-daemon is not installed";
  FakePanel panel(true);
  Actions actions;
  Handlers handlers = Recording(actions);
  std::mutex mu;
  std::string daemon = "Daemon: reconnecting";  // Guarded by mu.
  handlers.daemon_status = [&] {
    const std::lock_guard lock(mu);
    return daemon;
  };
  handlers.autostart_enabled = [] { return true; };
  Tray tray({.hidden = [](std::string_view id) { return id == kItemSettings || id == kItemQuit; }});
  tray.Start(kLabels, handlers);
  ASSERT_TRUE(panel.WaitRegistered());

  std::uint32_t first = 0;
  std::vector<FakePanel::Entry> menu = panel.Menu(&first);
  ASSERT_EQ(menu.size(), 13u);
  EXPECT_EQ(menu[0].label, "Show Zolt");
  EXPECT_EQ(menu[2].label, "-");
  EXPECT_EQ(menu[8].label, "Daemon: reconnecting");
  EXPECT_FALSE(menu[8].enabled);
  EXPECT_EQ(menu[10].label, "Launch at login");
  EXPECT_EQ(menu[10].toggle, 1);
  {
    const std::lock_guard lock(mu);
    daemon = "Daemon: running";
  }
  std::uint32_t second = 0;
  menu = panel.Menu(&second);
  ASSERT_EQ(menu.size(), 13u);
  EXPECT_EQ(menu[8].label, "Daemon: running");
  EXPECT_GT(second, first);

  // New chat runs; Settings is hidden by the administrator and does nothing;
  // Quit can never be hidden; a left click on the icon shows the app.
  panel.Click(FakePanel::NumberOf(menu, "Settings…"));
  panel.Click(FakePanel::NumberOf(menu, "New chat"));
  panel.Click(FakePanel::NumberOf(menu, "Quit Zolt"));
  panel.Activate();
  ASSERT_TRUE(actions.WaitFor(3));
  std::this_thread::sleep_for(100ms);  // A wrongly run hidden action would show up by now.
  std::vector<std::string> ran = actions.Ran();
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"new-chat", "quit", "show"}));
}

class TrayLog : public applog::CapturedLogTest {};

TEST_F(TrayLog, WithoutAWatcherThereIsNoIconAndOneLogLine) {
  if (!testing::HaveDbusDaemon()) GTEST_SKIP() << "dbus-daemon is not installed";
  FakePanel panel(false);
  Actions actions;
  Tray tray({});
  tray.Start(kLabels, Recording(actions));
  const std::string log = sink_.All();
  EXPECT_NE(log.find("tray: no status notifier watcher; no tray icon"), std::string::npos) << log;
  tray.Stop();
}

TEST(Tray, AStartAfterStopShowsNothing) {
  if (!testing::HaveDbusDaemon()) GTEST_SKIP() << "dbus-daemon is not installed";
  FakePanel panel(true);
  Actions actions;
  Tray tray({});
  tray.Stop();
  tray.Start(kLabels, Recording(actions));
  // A second tray that does start reaches the watcher; the stopped one never did.
  Tray other({});
  other.Start(kLabels, Recording(actions));
  ASSERT_TRUE(panel.WaitRegistered());
  EXPECT_EQ(panel.registered().size(), 1u);
}

}  // namespace
}  // namespace zolt::shell::tray
