#pragma once
// The notification-area icon of the desktop. The item is exported on the
// session bus and registered with the desktop's item watcher; the panel draws
// the icon and asks for the menu, which is built afresh each time it opens
// (so the status lines are current), and every chosen entry runs its handler
// on a task of its own. A left click (activation) runs OnShow. Without a
// session bus or a watcher there is no icon: one log line says so.
//
//   Tray tray({.hidden = [](std::string_view id) { return IsHidden(id); }});
//   tray.Start(labels, handlers);   // once; never again after Stop
//   ...
//   tray.Stop();
//
// Thread-safety: any thread. The bus is served on a thread of the object's
// own, which the destructor ends; the status callbacks run there.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zolt::shell::tray {

// The menu's words in one language; the icon's tooltip is `show`.
struct Labels {
  std::string show{};
  std::string spotlight{};
  std::string new_chat{};
  std::string settings{};
  std::string restart{};
  std::string emergency_stop{};
  std::string autostart{};
  std::string quit{};
  std::string pet_show{};
  std::string pet_hide{};
};

// What the menu does, and the texts and flag it shows. Absent actions do
// nothing; absent texts are empty; an absent flag is off.
struct Handlers {
  std::function<void()> on_show{};
  std::function<void()> on_spotlight{};
  std::function<void()> on_new_chat{};
  std::function<void()> on_settings{};
  std::function<void()> on_restart_daemon{};
  std::function<void()> on_emergency_stop{};
  std::function<void()> on_toggle_autostart{};
  std::function<void()> on_quit{};
  std::function<void()> on_open_group_chat{};
  std::function<std::string()> group_chat_status{};
  std::function<std::string()> daemon_status{};
  std::function<bool()> autostart_enabled{};
};

// The ids an administrator may hide; "show", "emergency-stop" and "quit"
// can never be hidden.
inline constexpr std::string_view kItemShow = "show";
inline constexpr std::string_view kItemGroupChat = "group-chat";
inline constexpr std::string_view kItemSpotlight = "spotlight";
inline constexpr std::string_view kItemEmergencyStop = "emergency-stop";
inline constexpr std::string_view kItemNewChat = "new-chat";
inline constexpr std::string_view kItemSettings = "settings";
inline constexpr std::string_view kItemDaemonStatus = "daemon-status";
inline constexpr std::string_view kItemRestartDaemon = "restart-daemon";
inline constexpr std::string_view kItemAutostart = "autostart";
inline constexpr std::string_view kItemQuit = "quit";

// One entry of the menu; a separator has an empty id.
struct MenuItem {
  std::string id{};
  std::string label{};
  bool enabled = true;
  bool checkable = false;
  bool checked = false;
};

// The menu as it is shown now: Show, the group chat line (only when it is not
// empty), Quick input, separator, the emergency stop, separator, New chat,
// Settings, separator, the engine status (disabled), Restart, Launch at login
// (checked when on), separator, Quit.
std::vector<MenuItem> BuildMenu(const Labels& labels, const Handlers& handlers);

class Tray {
 public:
  struct Options {
    // Whether the administrator hides the item with this id; such an item
    // still shows but choosing it does nothing. Absent: nothing is hidden.
    std::function<bool(std::string_view id)> hidden{};
    // The icon theme's name of the icon.
    std::string icon_name = "zolt";
  };

  explicit Tray(Options options);
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  // Stops the tray.
  ~Tray();

  // Only the first call before any Stop does anything: keeps the labels and
  // handlers, exports the icon and its menu and asks the watcher to show it.
  // The watcher's answer arrives later; a refusal or a missing watcher is
  // logged ("tray: no status notifier watcher (<cause>); no tray icon") and
  // leaves no icon.
  void Start(Labels labels, Handlers handlers);
  // Takes the icon off the bus, once; a later Start does nothing.
  void Stop();

 private:
  struct State;
  const Options options_;
  std::shared_ptr<State> state_;
};

}  // namespace zolt::shell::tray
