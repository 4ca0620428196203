#include "shell/window/colorscheme.h"

#include <gio/gio.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "backend/primitives/sys/file.h"
#include "backend/primitives/sysproc/command.h"
#include "backend/primitives/sysproc/pidfd.h"
#include "testsupport/scoped_env.h"

namespace zolt::shell::window {
namespace {

constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";

constexpr const char* kPortalXml = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
  </interface>
</node>)";

// A private session bus and, on it, a settings portal whose answer the test
// sets. The portal runs a GLib loop on a thread of its own.
class FakePortal {
 public:
  ~FakePortal() {
    if (loop_ != nullptr) {
      g_main_context_invoke(context_, +[](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      }, loop_);
    }
    if (thread_.joinable()) thread_.join();
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    if (bus_.Started()) {
      if (auto handle = sysproc::OsProcessHandle(bus_)) (void)handle->Signal(SIGTERM);
      (void)bus_.Wait();
    }
  }

  // Starts the bus; the portal answers only once Serve was called.
  Result<std::string> StartBus() {
    bus_ = sysproc::Command(kDbusDaemon, {"--session", "--nofork", "--print-address=1"});
    sys::File out(TRY(bus_.StdoutPipe()), "dbus-daemon");
    TRY(bus_.Start());
    std::string text;
    char buffer[256];
    while (text.find('\n') == std::string::npos) {
      const std::size_t n = TRY(out.Read(buffer));
      if (n == 0) return Fail("dbus-daemon ended before it named its address");
      text.append(buffer, n);
    }
    address_ = text.substr(0, text.find('\n'));
    return address_;
  }

  // Owns the portal's name and answers Read with `scheme` (wrapped twice
  // when `old_style`), until the test changes it.
  void Serve() {
    loop_ = g_main_loop_new(context_, false);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      GError* error = nullptr;
      GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
          address_.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      EXPECT_NE(conn, nullptr) << (error ? error->message : "");
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kPortalXml, nullptr);
      static const GDBusInterfaceVTable vtable = {
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
              GDBusMethodInvocation* invocation, gpointer self) {
            auto* portal = static_cast<FakePortal*>(self);
            GVariant* value = g_variant_new_uint32(portal->scheme.load());
            if (portal->old_style) value = g_variant_new_variant(value);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
          },
          nullptr, nullptr, {}};
      if (conn != nullptr) {
        g_dbus_connection_register_object(conn, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable,
                                          this, nullptr, nullptr);
        GVariant* owned = g_dbus_connection_call_sync(
            conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
            nullptr, nullptr);
        if (owned != nullptr) g_variant_unref(owned);
      }
      {
        std::lock_guard lock(mu_);
        ready_ = true;
      }
      ready_cv_.notify_all();
      g_main_loop_run(loop_);
      g_dbus_node_info_unref(node);
      if (conn != nullptr) g_object_unref(conn);
      g_main_context_pop_thread_default(context_);
    });
    std::unique_lock lock(mu_);
    ready_cv_.wait(lock, [&] { return ready_; });
  }

  std::atomic<std::uint32_t> scheme = 0;
  std::atomic<bool> old_style = false;

 private:
  sysproc::Cmd bus_;
  std::string address_;
  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable ready_cv_;
  bool ready_ = false;  // Guarded by mu_.
};

TEST(ReadPortalColorScheme, ReadsThePortalsPreference) {
  if (::access(kDbusDaemon, X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
  FakePortal portal;
  auto address = portal.StartBus();
  ASSERT_TRUE(address.has_value()) << address.error().Text();
  testsupport::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", *address);

  // A bus without a portal.
  auto none = ReadPortalColorScheme();
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Text().starts_with("color-scheme: ")) << none.error().Text();

  portal.Serve();
  const struct {
    const char* name;
    std::uint32_t value;
    bool old_style;
    ColorScheme want;
  } cases[] = {
      {"dark", 1, false, ColorScheme::kPreferDark},
      {"light", 2, false, ColorScheme::kPreferLight},
      {"no preference", 0, false, ColorScheme::kNoPreference},
      {"unknown number", 7, false, ColorScheme::kNoPreference},
      {"dark, wrapped twice", 1, true, ColorScheme::kPreferDark},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    portal.scheme = c.value;
    portal.old_style = c.old_style;
    auto read = ReadPortalColorScheme();
    ASSERT_TRUE(read.has_value()) << read.error().Text();
    EXPECT_EQ(*read, c.want);
  }
}

TEST(ReadPortalColorScheme, NoSessionBusIsAnError) {
  testsupport::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  auto read = ReadPortalColorScheme();
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().Text().starts_with("color-scheme: ")) << read.error().Text();
}

}  // namespace
}  // namespace zolt::shell::window
