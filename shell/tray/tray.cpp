#include "shell/tray/tray.h"

#include <unistd.h>

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "backend/platform/glibloop/glibloop.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::shell::tray {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr int kCallTimeoutMs = 5000;

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="as" direction="in"/>
      <arg type="u" direction="out"/><arg type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" direction="in"/><arg type="as" direction="in"/><arg type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="in"/><arg type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" direction="in"/><arg type="ai" direction="out"/>
    </method>
    <method name="AboutToShow"><arg type="i" direction="in"/><arg type="b" direction="out"/></method>
    <method name="AboutToShowGroup">
      <arg type="ai" direction="in"/><arg type="ai" direction="out"/><arg type="ai" direction="out"/>
    </method>
    <signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
  </interface>
</node>)xml";

// Menu entries keep one number for their life, so a click names its action
// even when the menu was rebuilt in between; separators count from 100.
constexpr std::array<std::string_view, 10> kNumbered = {kItemShow,         kItemGroupChat, kItemSpotlight,
                                                        kItemEmergencyStop, kItemNewChat,  kItemSettings,
                                                        kItemDaemonStatus, kItemRestartDaemon, kItemAutostart,
                                                        kItemQuit};
constexpr std::int32_t kFirstSeparator = 100;

std::int32_t NumberOf(std::string_view id) {
  for (std::size_t i = 0; i < kNumbered.size(); ++i) {
    if (kNumbered[i] == id) return static_cast<std::int32_t>(i) + 1;
  }
  return 0;
}

bool NeverHidden(std::string_view id) { return id == kItemShow || id == kItemEmergencyStop || id == kItemQuit; }

std::string Text(const std::function<std::string()>& fn) { return fn ? fn() : std::string(); }

// A single underscore marks a mnemonic in this menu protocol.
std::string MenuLabel(std::string_view label) {
  std::string out;
  for (const char c : label) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

std::string GErrorText(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

}  // namespace

std::vector<MenuItem> BuildMenu(const Labels& labels, const Handlers& handlers) {
  std::vector<MenuItem> menu;
  menu.push_back({.id = std::string(kItemShow), .label = labels.show});
  if (std::string line = Text(handlers.group_chat_status); !line.empty()) {
    menu.push_back({.id = std::string(kItemGroupChat), .label = std::move(line)});
  }
  menu.push_back({.id = std::string(kItemSpotlight), .label = labels.spotlight});
  menu.push_back({});
  menu.push_back({.id = std::string(kItemEmergencyStop), .label = labels.emergency_stop});
  menu.push_back({});
  menu.push_back({.id = std::string(kItemNewChat), .label = labels.new_chat});
  menu.push_back({.id = std::string(kItemSettings), .label = labels.settings});
  menu.push_back({});
  menu.push_back({.id = std::string(kItemDaemonStatus), .label = Text(handlers.daemon_status), .enabled = false});
  menu.push_back({.id = std::string(kItemRestartDaemon), .label = labels.restart});
  menu.push_back({.id = std::string(kItemAutostart),
                  .label = labels.autostart,
                  .checkable = true,
                  .checked = handlers.autostart_enabled && handlers.autostart_enabled()});
  menu.push_back({});
  menu.push_back({.id = std::string(kItemQuit), .label = labels.quit});
  return menu;
}

struct Tray::State {
  // Held by Start and Stop throughout, so a Stop waits for an export under way.
  std::mutex lifecycle;
  // The item's methods and properties are served on this loop.
  glibloop::LoopThread loop;

  std::mutex mu;
  bool started = false;            // Guarded by mu.
  bool stopped = false;            // Guarded by mu.
  GDBusConnection* bus = nullptr;  // Guarded by mu.
  std::vector<guint> objects;      // Guarded by mu.
  // Set by Start before the item is exported; read-only afterwards.
  Labels labels;
  Handlers handlers;
  std::function<bool(std::string_view)> hidden;
  std::string icon_name;
  // The menu the panel was last given, and its revision. Loop thread only.
  std::vector<MenuItem> menu;
  std::uint32_t revision = 0;

  // Rebuilds the menu; whether it changed.
  bool Refresh() {
    std::vector<MenuItem> fresh = BuildMenu(labels, handlers);
    const auto same = [](const MenuItem& a, const MenuItem& b) {
      return a.id == b.id && a.label == b.label && a.enabled == b.enabled && a.checkable == b.checkable &&
             a.checked == b.checked;
    };
    if (revision != 0 && std::equal(fresh.begin(), fresh.end(), menu.begin(), menu.end(), same)) return false;
    menu = std::move(fresh);
    ++revision;
    return true;
  }

  GVariant* Layout() const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    std::int32_t separator = kFirstSeparator;
    for (const MenuItem& item : menu) {
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
      std::int32_t number = 0;
      if (item.id.empty()) {
        number = separator++;
        g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
      } else {
        number = NumberOf(item.id);
        g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(MenuLabel(item.label).c_str()));
        g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(item.enabled));
        if (item.checkable) {
          g_variant_builder_add(&props, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
          g_variant_builder_add(&props, "{sv}", "toggle-state", g_variant_new_int32(item.checked ? 1 : 0));
        }
      }
      g_variant_builder_add(&children, "v",
                            g_variant_new("(i@a{sv}av)", number, g_variant_builder_end(&props), nullptr));
    }
    GVariantBuilder root;
    g_variant_builder_init(&root, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&root, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_new("(u(i@a{sv}@av))", revision, 0, g_variant_builder_end(&root),
                         g_variant_builder_end(&children));
  }

  // Runs the action of the entry numbered `number` on a task of its own.
  void Choose(std::int32_t number) {
    if (number < 1 || number > static_cast<std::int32_t>(kNumbered.size())) return;
    const std::string_view id = kNumbered[static_cast<std::size_t>(number) - 1];
    if (!NeverHidden(id) && hidden && hidden(id)) return;
    const std::function<void()>* action = nullptr;
    if (id == kItemShow) action = &handlers.on_show;
    if (id == kItemGroupChat) action = &handlers.on_open_group_chat;
    if (id == kItemSpotlight) action = &handlers.on_spotlight;
    if (id == kItemEmergencyStop) action = &handlers.on_emergency_stop;
    if (id == kItemNewChat) action = &handlers.on_new_chat;
    if (id == kItemSettings) action = &handlers.on_settings;
    if (id == kItemRestartDaemon) action = &handlers.on_restart_daemon;
    if (id == kItemAutostart) action = &handlers.on_toggle_autostart;
    if (id == kItemQuit) action = &handlers.on_quit;
    if (action == nullptr || !*action) return;
    safego::Go(fmt::format("tray-{}", id), *action);
  }

  static void OnMethod(GDBusConnection* conn, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                       GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<State*>(self)->Method(conn, interface, method, params, invocation);
  }

  void Method(GDBusConnection* conn, std::string_view interface, std::string_view method, GVariant* params,
              GDBusMethodInvocation* invocation) {
    if (interface == "org.kde.StatusNotifierItem") {
      if (method == "Activate") Choose(NumberOf(kItemShow));
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    if (method == "AboutToShow") {
      std::int32_t parent = 0;
      g_variant_get(params, "(i)", &parent);
      const bool changed = parent == 0 && Refresh();
      if (changed) EmitLayoutUpdated(conn);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", changed));
    } else if (method == "GetLayout") {
      std::int32_t parent = 0;
      g_variant_get(params, "(ii@as)", &parent, nullptr, nullptr);
      // The panel asks for the layout each time it opens the menu.
      if (parent == 0) Refresh();
      g_dbus_method_invocation_return_value(invocation, Layout());
    } else if (method == "Event") {
      std::int32_t number = 0;
      const gchar* event = nullptr;
      g_variant_get(params, "(i&svu)", &number, &event, nullptr, nullptr);
      if (std::string_view(event) == "clicked") Choose(number);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (method == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      std::int32_t number = 0;
      const gchar* event = nullptr;
      while (g_variant_iter_next(events, "(i&svu)", &number, &event, nullptr, nullptr)) {
        if (std::string_view(event) == "clicked") Choose(number);
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else if (method == "AboutToShowGroup") {
      GVariant* none = g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0);
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@ai@ai)", none, g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else if (method == "GetGroupProperties") {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@a(ia{sv}))", g_variant_new_array(G_VARIANT_TYPE("(ia{sv})"), nullptr, 0)));
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                 "not supported");
    }
  }

  void EmitLayoutUpdated(GDBusConnection* conn) const {
    g_dbus_connection_emit_signal(conn, nullptr, kMenuPath, "com.canonical.dbusmenu", "LayoutUpdated",
                                  g_variant_new("(ui)", revision, 0), nullptr);
  }

  static GVariant* OnProperty(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                              const gchar* property, GError**, gpointer self) {
    return static_cast<State*>(self)->Property(interface, property);
  }

  GVariant* Property(std::string_view interface, std::string_view property) const {
    if (interface == "com.canonical.dbusmenu") {
      if (property == "Version") return g_variant_new_uint32(3);
      if (property == "TextDirection") return g_variant_new_string("ltr");
      if (property == "Status") return g_variant_new_string("normal");
      return g_variant_new_strv(nullptr, 0);  // IconThemePath
    }
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id") return g_variant_new_string("zolt");
    if (property == "Title") return g_variant_new_string("Zolt");
    if (property == "Status") return g_variant_new_string("Active");
    if (property == "IconName") return g_variant_new_string(icon_name.c_str());
    if (property == "ItemIsMenu") return g_variant_new_boolean(false);
    if (property == "Menu") return g_variant_new_object_path(kMenuPath);
    // ToolTip: no icon of its own, the Show label as its title.
    return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         labels.show.c_str(), "");
  }

  // Connects, exports the item and its menu under a name of its own, and
  // registers that name with the watcher.
  void Export() {
    GError* error = nullptr;
    GDBusConnection* conn = nullptr;
    // A connection of its own: closing it takes the item's name off the bus.
    if (gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
      conn = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    if (conn == nullptr) {
      applog::For("app").Info("tray: no session bus; no tray icon", {{"err", GErrorText(error)}});
      return;
    }
    static std::atomic<int> instances{0};
    const std::string name = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++instances);
    std::vector<guint> ids;
    loop.Run([&] {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable = {&State::OnMethod, &State::OnProperty, nullptr, {}};
      ids.push_back(g_dbus_connection_register_object(conn, kItemPath, node->interfaces[0], &vtable, this, nullptr,
                                                      nullptr));
      ids.push_back(g_dbus_connection_register_object(conn, kMenuPath, node->interfaces[1], &vtable, this, nullptr,
                                                      nullptr));
      g_dbus_node_info_unref(node);
    });
    {
      const std::lock_guard lock(mu);
      bus = conn;
      objects = ids;
    }
    GVariant* owned = g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name.c_str(), 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &error);
    if (owned == nullptr) {
      applog::For("app").Warn("tray: bus name not granted; no tray icon", {{"err", GErrorText(error)}});
      return;
    }
    g_variant_unref(owned);
    GVariant* registered = g_dbus_connection_call_sync(
        conn, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem", g_variant_new("(s)", name.c_str()),
        nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
    if (registered == nullptr) {
      applog::For("app").Info("tray: no status notifier watcher; no tray icon", {{"err", GErrorText(error)}});
      return;
    }
    g_variant_unref(registered);
  }

  void Unexport() {
    GDBusConnection* conn = nullptr;
    std::vector<guint> ids;
    {
      const std::lock_guard lock(mu);
      conn = std::exchange(bus, nullptr);
      ids = std::exchange(objects, {});
    }
    if (conn == nullptr) return;
    // On the loop, so that no call of the panel is being served meanwhile.
    loop.Run([&] {
      for (const guint id : ids) g_dbus_connection_unregister_object(conn, id);
    });
    // The watcher sees the name go and takes the icon away.
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
  }
};

Tray::Tray(Options options) : options_(std::move(options)), state_(std::make_shared<State>()) {}

Tray::~Tray() { Stop(); }

void Tray::Start(Labels labels, Handlers handlers) {
  const std::lock_guard lifecycle(state_->lifecycle);
  {
    const std::lock_guard lock(state_->mu);
    if (state_->started || state_->stopped) return;
    state_->started = true;
    state_->labels = std::move(labels);
    state_->handlers = std::move(handlers);
    state_->hidden = options_.hidden;
    state_->icon_name = options_.icon_name;
  }
  state_->Export();
}

void Tray::Stop() {
  const std::lock_guard lifecycle(state_->lifecycle);
  {
    const std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
  }
  state_->Unexport();
}

}  // namespace zolt::shell::tray
