#pragma once
// Test fixtures for D-Bus clients: a private session bus (dbus-daemon) and
// the connections of fake services on it. A fake service keeps its
// connection on a glibloop::LoopThread, so its methods and signals run while
// the test's thread blocks.
//
//   SessionBus bus;
//   auto address = TRY(bus.Start());          // then DBUS_SESSION_BUS_ADDRESS=address
//   glibloop::LoopThread service;
//   service.Run([&] { conn = ConnectForTest(address); OwnNameForTest(conn, "org.example"); });
#include <string>

#include <gio/gio.h>

#include "backend/contract/errors/result.h"
#include "backend/primitives/sysproc/command.h"

namespace zolt::testsupport {

inline constexpr const char* kDbusDaemonForTest = "/usr/bin/dbus-daemon";

// A dbus-daemon of the session kind that ends with the object.
class SessionBus {
 public:
  SessionBus() = default;
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  ~SessionBus();
  // Starts the daemon; its address. Blocks until the daemon names it.
  Result<std::string> Start();

 private:
  sysproc::Cmd bus_;
};

// A connection to the bus at `address` as a client of it; null with the
// failure added to the test.
GDBusConnection* ConnectForTest(const std::string& address);

// Asks the bus for `name` on `conn`; whether it became the primary owner.
bool OwnNameForTest(GDBusConnection* conn, const std::string& name);

}  // namespace zolt::testsupport
