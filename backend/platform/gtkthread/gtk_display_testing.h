#pragma once
// Test-only: a private X server (with a window manager when asked) that the
// process's GTK loop draws on, as the test's DISPLAY. GTK keeps its display
// for the process's life, so one test program runs one such test; when the
// object goes, the GTK loop is parked before the server stops.
//
//   std::unique_ptr<GtkDisplayForTest> display;
//   if (std::string why = GtkDisplayForTest::Start(true, display); !why.empty()) GTEST_SKIP() << why;

#include <memory>
#include <string>

#include "backend/platform/gtkthread/gtkthread.h"
#include "backend/platform/x11win/xserver_testing.h"
#include "testsupport/scoped_env.h"

namespace zolt::gtkthread {

class GtkDisplayForTest {
 public:
  // Why the display cannot be had here ("" once `out` holds it).
  static std::string Start(bool window_manager, std::unique_ptr<GtkDisplayForTest>& out) {
    if (std::string missing = x11win::XServerMissingForTest(window_manager); !missing.empty()) return missing;
    Result<std::unique_ptr<x11win::XServerForTest>> x = x11win::XServerForTest::Start(window_manager);
    if (!x) return "X server did not start: " + x.error().Text();
    out.reset(new GtkDisplayForTest(std::move(*x)));
    return "";
  }

  ~GtkDisplayForTest() { ParkForTest(); }
  GtkDisplayForTest(const GtkDisplayForTest&) = delete;
  GtkDisplayForTest& operator=(const GtkDisplayForTest&) = delete;

 private:
  explicit GtkDisplayForTest(std::unique_ptr<x11win::XServerForTest> x) : x_(std::move(x)) {
    env_.Set("DISPLAY", x_->display());
    // No desktop session here: settings stay in memory, no accessibility bus.
    env_.Set("GSETTINGS_BACKEND", "memory");
    env_.Set("NO_AT_BRIDGE", "1");
  }

  std::unique_ptr<x11win::XServerForTest> x_;  // Stopped after the park.
  testsupport::ScopedEnv env_;
};

}  // namespace zolt::gtkthread
