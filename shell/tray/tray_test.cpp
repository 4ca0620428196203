#include "shell/tray/tray.h"

#include <unistd.h>

#include <gio/gio.h>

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

#include "backend/platform/glibloop/glibloop.h"
#include "backend/primitives/applog/capture_testing.h"
#include "testsupport/scoped_env.h"
#include "testsupport/sessionbus/sessionbus.h"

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

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  </interface>
</node>)";

bool NoDbus() { return ::access(testsupport::kDbusDaemonForTest, X_OK) != 0; }

// A private session bus, optionally with an item watcher that records the
// names registered with it, and a panel's connection to talk to the item.
class Desktop {
 public:
  explicit Desktop(bool with_watcher) {
    auto started = bus_.Start();
    if (!started) {
      ADD_FAILURE() << started.error().Text();
      return;
    }
    address = *started;
    loop_.Run([&] {
      watcher_ = testsupport::ConnectForTest(address);
      if (watcher_ == nullptr || !with_watcher) return;
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      static const GDBusInterfaceVTable vtable = {
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
              GDBusMethodInvocation* invocation, gpointer self) {
            const gchar* name = nullptr;
            g_variant_get(params, "(&s)", &name);
            static_cast<Desktop*>(self)->Registered(name);
            g_dbus_method_invocation_return_value(invocation, nullptr);
          },
          nullptr, nullptr, {}};
      g_dbus_connection_register_object(watcher_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_dbus_node_info_unref(node);
      EXPECT_TRUE(testsupport::OwnNameForTest(watcher_, "org.kde.StatusNotifierWatcher"));
    });
  }
  ~Desktop() {
    loop_.Run([this] {
      if (watcher_ != nullptr) g_object_unref(watcher_);
    });
  }

  std::vector<std::string> registered() {
    const std::lock_guard lock(mu_);
    return registered_;
  }

  // Calls `method` of the registered item's `interface` at `path` as the panel.
  GVariant* Call(const char* path, const char* interface, const char* method, GVariant* params) {
    const std::vector<std::string> names = registered();
    if (names.empty()) return nullptr;
    GError* error = nullptr;
    GVariant* out = g_dbus_connection_call_sync(watcher_, names.front().c_str(), path, interface, method, params,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (out == nullptr) {
      ADD_FAILURE() << method << ": " << error->message;
      g_error_free(error);
    }
    return out;
  }

  // The menu as the panel would draw it: (number, label, enabled, toggle
  // state) of each entry, separators as "-", and the layout's revision.
  struct Entry {
    std::int32_t number = 0;
    std::string label{};
    bool enabled = true;
    std::int32_t toggle = -1;
  };
  std::vector<Entry> Menu(std::uint32_t* revision = nullptr) {
    std::vector<Entry> menu;
    GVariant* out = Call("/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (out == nullptr) return menu;
    std::uint32_t rev = 0;
    GVariant* layout = nullptr;
    g_variant_get(out, "(u@(ia{sv}av))", &rev, &layout);
    if (revision != nullptr) *revision = rev;
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      Entry e;
      GVariant* props = nullptr;
      g_variant_get(child, "(i@a{sv}av)", &e.number, &props, nullptr);
      const gchar* text = nullptr;
      if (g_variant_lookup(props, "type", "&s", &text)) e.label = "-";
      if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
      g_variant_lookup(props, "enabled", "b", &e.enabled);
      g_variant_lookup(props, "toggle-state", "i", &e.toggle);
      menu.push_back(e);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(out);
    return menu;
  }

  void Click(std::int32_t number) {
    GVariant* out = Call("/MenuBar", "com.canonical.dbusmenu", "Event",
                         g_variant_new("(is@vu)", number, "clicked", g_variant_new_variant(g_variant_new_int32(0)), 0u));
    if (out != nullptr) g_variant_unref(out);
  }

  bool WaitRegistered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return !registered_.empty(); });
  }

  std::string address;

 private:
  void Registered(const char* name) {
    const std::lock_guard lock(mu_);
    registered_.emplace_back(name);
    cv_.notify_all();
  }

  testsupport::SessionBus bus_;
  glibloop::LoopThread loop_;
  GDBusConnection* watcher_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> registered_;  // Guarded by mu_.
};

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
  if (NoDbus()) GTEST_SKIP() << "dbus-daemon is not installed";
  Desktop desktop(true);
  testsupport::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", desktop.address);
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
  ASSERT_TRUE(desktop.WaitRegistered());

  std::uint32_t first = 0;
  std::vector<Desktop::Entry> menu = desktop.Menu(&first);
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
  menu = desktop.Menu(&second);
  ASSERT_EQ(menu.size(), 13u);
  EXPECT_EQ(menu[8].label, "Daemon: running");
  EXPECT_GT(second, first);

  // New chat runs; Settings is hidden by the administrator and does nothing;
  // Quit can never be hidden; a left click on the icon shows the app.
  const auto number_of = [&](std::string_view label) {
    for (const Desktop::Entry& e : menu) {
      if (e.label == label) return e.number;
    }
    return 0;
  };
  desktop.Click(number_of("Settings…"));
  desktop.Click(number_of("New chat"));
  desktop.Click(number_of("Quit Zolt"));
  GVariant* activated = desktop.Call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                                     g_variant_new("(ii)", 0, 0));
  if (activated != nullptr) g_variant_unref(activated);
  ASSERT_TRUE(actions.WaitFor(3));
  std::this_thread::sleep_for(100ms);  // A wrongly run hidden action would show up by now.
  std::vector<std::string> ran = actions.Ran();
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"new-chat", "quit", "show"}));
}

class TrayLog : public applog::CapturedLogTest {};

TEST_F(TrayLog, WithoutAWatcherThereIsNoIconAndOneLogLine) {
  if (NoDbus()) GTEST_SKIP() << "dbus-daemon is not installed";
  Desktop desktop(false);
  testsupport::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", desktop.address);
  Actions actions;
  Tray tray({});
  tray.Start(kLabels, Recording(actions));
  const std::string log = sink_.All();
  EXPECT_NE(log.find("tray: no status notifier watcher; no tray icon"), std::string::npos) << log;
  tray.Stop();
}

TEST(Tray, AStartAfterStopShowsNothing) {
  if (NoDbus()) GTEST_SKIP() << "dbus-daemon is not installed";
  Desktop desktop(true);
  testsupport::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", desktop.address);
  Actions actions;
  Tray tray({});
  tray.Stop();
  tray.Start(kLabels, Recording(actions));
  // A second tray that does start reaches the watcher; the stopped one never did.
  Tray other({});
  other.Start(kLabels, Recording(actions));
  ASSERT_TRUE(desktop.WaitRegistered());
  EXPECT_EQ(desktop.registered().size(), 1u);
}

}  // namespace
}  // namespace zolt::shell::tray
