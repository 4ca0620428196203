#pragma once
// A desktop's panel for tray tests: a private session bus (set as the
// session bus while the object lives) with, optionally, an item watcher that
// records the items registered with it; the panel reads the first item's
// menu and clicks its entries as a real panel would.
//
//   FakePanel panel(true);
//   tray.Start(labels, handlers);
//   ASSERT_TRUE(panel.WaitRegistered());
//   for (const FakePanel::Entry& e : panel.Menu()) ...
//   panel.Click(entry.number);
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gio.h>

#include "backend/platform/glibloop/glibloop.h"
#include "testsupport/scoped_env.h"
#include "testsupport/sessionbus/sessionbus.h"

namespace zolt::shell::tray::testing {

// Whether the tests can start a session bus.
bool HaveDbusDaemon();

class FakePanel {
 public:
  explicit FakePanel(bool with_watcher);
  ~FakePanel();
  FakePanel(const FakePanel&) = delete;
  FakePanel& operator=(const FakePanel&) = delete;

  // One entry as the panel draws it; a separator's label is "-".
  struct Entry {
    std::int32_t number = 0;
    std::string label{};
    bool enabled = true;
    std::int32_t toggle = -1;  // -1: not a check item.
  };

  // The bus names registered with the watcher, in order.
  std::vector<std::string> registered();
  // Waits (generously) for the first registration.
  bool WaitRegistered();
  // The first item's menu, fetched as on opening it; `revision`: its layout's.
  std::vector<Entry> Menu(std::uint32_t* revision = nullptr);
  // The number of the entry labelled `label` in `menu`; 0 when none is.
  static std::int32_t NumberOf(const std::vector<Entry>& menu, std::string_view label);
  // Clicks entry `number` of the first item's menu.
  void Click(std::int32_t number);
  // A left click on the first item's icon.
  void Activate();

  std::string address;

 private:
  GVariant* Call(const char* path, const char* interface, const char* method, GVariant* params);
  void Registered(const char* name);

  testsupport::SessionBus bus_;
  std::optional<testsupport::ScopedEnv> env_;
  glibloop::LoopThread loop_;
  GDBusConnection* conn_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> registered_;  // Guarded by mu_.
};

}  // namespace zolt::shell::tray::testing
