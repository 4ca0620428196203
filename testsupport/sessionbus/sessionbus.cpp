#include "testsupport/sessionbus/sessionbus.h"

#include <csignal>

#include <gtest/gtest.h>

#include "backend/primitives/sys/file.h"
#include "backend/primitives/sysproc/pidfd.h"

namespace zolt::testsupport {

SessionBus::~SessionBus() {
  if (!bus_.Started()) return;
  if (auto handle = sysproc::OsProcessHandle(bus_)) (void)handle->Signal(SIGTERM);
  (void)bus_.Wait();
}

Result<std::string> SessionBus::Start() {
  bus_ = sysproc::Command(kDbusDaemonForTest, {"--session", "--nofork", "--print-address=1"});
  sys::File out(TRY(bus_.StdoutPipe()), "dbus-daemon");
  TRY(bus_.Start());
  std::string text;
  char buffer[256];
  while (text.find('\n') == std::string::npos) {
    const std::size_t n = TRY(out.Read(buffer));
    if (n == 0) return Fail("dbus-daemon ended before it named its address");
    text.append(buffer, n);
  }
  return text.substr(0, text.find('\n'));
}

GDBusConnection* ConnectForTest(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (conn == nullptr) {
    ADD_FAILURE() << "connect to " << address << ": " << (error != nullptr ? error->message : "");
    g_clear_error(&error);
  }
  return conn;
}

bool OwnNameForTest(GDBusConnection* conn, const std::string& name) {
  constexpr std::uint32_t kDoNotQueue = 4;
  constexpr std::uint32_t kPrimaryOwner = 1;
  GVariant* reply = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr) return false;
  std::uint32_t result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  return result == kPrimaryOwner;
}

}  // namespace zolt::testsupport
