#include "shell/window/colorscheme.h"

#include <gio/gio.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>

#include "backend/platform/glibloop/glibloop.h"
#include "testsupport/scoped_env.h"
#include "testsupport/sessionbus/sessionbus.h"

namespace zolt::shell::window {
namespace {

constexpr const char* kPortalXml = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
  </interface>
</node>)";

// A settings portal on a private session bus whose answer the test sets. The
// portal's connection lives on a loop thread of its own.
class FakePortal {
 public:
  ~FakePortal() {
    loop_.Run([this] {
      if (conn_ != nullptr) g_object_unref(conn_);
    });
  }

  // Starts the bus; the portal answers only once Serve was called.
  Result<std::string> StartBus() {
    address_ = TRY(bus_.Start());
    return address_;
  }

  // Owns the portal's name and answers Read with `scheme` (wrapped twice
  // when `old_style`), until the test changes it.
  void Serve() {
    loop_.Run([this] {
      conn_ = testsupport::ConnectForTest(address_);
      if (conn_ == nullptr) return;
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
      g_dbus_connection_register_object(conn_, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_dbus_node_info_unref(node);
      EXPECT_TRUE(testsupport::OwnNameForTest(conn_, "org.freedesktop.portal.Desktop"));
    });
  }

  std::atomic<std::uint32_t> scheme = 0;
  std::atomic<bool> old_style = false;

 private:
  testsupport::SessionBus bus_;
  std::string address_;
  glibloop::LoopThread loop_;
  GDBusConnection* conn_ = nullptr;  // On the loop's thread.
};

TEST(ReadPortalColorScheme, ReadsThePortalsPreference) {
  if (::access(testsupport::kDbusDaemonForTest, X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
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
