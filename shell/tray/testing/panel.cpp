#include "shell/tray/testing/panel.h"

#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

namespace zolt::shell::tray::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  </interface>
</node>)";

}  // namespace

bool HaveDbusDaemon() { return ::access(testsupport::kDbusDaemonForTest, X_OK) == 0; }

FakePanel::FakePanel(bool with_watcher) {
  auto started = bus_.Start();
  if (!started) {
    ADD_FAILURE() << started.error().Text();
    return;
  }
  address = *started;
  env_.emplace("DBUS_SESSION_BUS_ADDRESS", address);
  loop_.Run([&] {
    conn_ = testsupport::ConnectForTest(address);
    if (conn_ == nullptr || !with_watcher) return;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
            GDBusMethodInvocation* invocation, gpointer self) {
          const gchar* name = nullptr;
          g_variant_get(params, "(&s)", &name);
          static_cast<FakePanel*>(self)->Registered(name);
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    g_dbus_node_info_unref(node);
    EXPECT_TRUE(testsupport::OwnNameForTest(conn_, "org.kde.StatusNotifierWatcher"));
  });
}

FakePanel::~FakePanel() {
  loop_.Run([this] {
    if (conn_ != nullptr) g_object_unref(conn_);
  });
}

std::vector<std::string> FakePanel::registered() {
  const std::lock_guard lock(mu_);
  return registered_;
}

bool FakePanel::WaitRegistered() {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, 1min, [&] { return !registered_.empty(); });
}

void FakePanel::Registered(const char* name) {
  const std::lock_guard lock(mu_);
  registered_.emplace_back(name);
  cv_.notify_all();
}

GVariant* FakePanel::Call(const char* path, const char* interface, const char* method, GVariant* params) {
  const std::vector<std::string> names = registered();
  if (names.empty() || conn_ == nullptr) {
    ADD_FAILURE() << method << ": no item registered";
    if (params != nullptr) g_variant_unref(g_variant_ref_sink(params));
    return nullptr;
  }
  GError* error = nullptr;
  GVariant* out = g_dbus_connection_call_sync(conn_, names.front().c_str(), path, interface, method, params, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (out == nullptr) {
    ADD_FAILURE() << method << ": " << error->message;
    g_error_free(error);
  }
  return out;
}

std::vector<FakePanel::Entry> FakePanel::Menu(std::uint32_t* revision) {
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

std::int32_t FakePanel::NumberOf(const std::vector<Entry>& menu, std::string_view label) {
  for (const Entry& e : menu) {
    if (e.label == label) return e.number;
  }
  return 0;
}

void FakePanel::Click(std::int32_t number) {
  GVariant* out = Call("/MenuBar", "com.canonical.dbusmenu", "Event",
                       g_variant_new("(is@vu)", number, "clicked", g_variant_new_variant(g_variant_new_int32(0)), 0u));
  if (out != nullptr) g_variant_unref(out);
}

void FakePanel::Activate() {
  GVariant* out = Call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0));
  if (out != nullptr) g_variant_unref(out);
}

}  // namespace zolt::shell::tray::testing
