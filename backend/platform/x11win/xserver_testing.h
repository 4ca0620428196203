#pragma once
// Test-only: a private X server (Xvfb, picking a free display itself) and,
// when asked, the openbox window manager on it. Stopped by the destructor.
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "backend/platform/x11win/x11win.h"
#include "backend/primitives/sys/file.h"
#include "backend/primitives/sysproc/command.h"
#include "backend/primitives/sysproc/pidfd.h"

namespace zolt::x11win {

inline constexpr const char* kXvfbForTest = "/usr/bin/Xvfb";
inline constexpr const char* kOpenboxForTest = "/usr/bin/openbox";

// The reason a window test cannot run here, or "" when it can.
inline std::string XServerMissingForTest(bool window_manager) {
  if (::access(kXvfbForTest, X_OK) != 0) return "Xvfb is not installed (package xvfb)";
  if (window_manager && ::access(kOpenboxForTest, X_OK) != 0) return "openbox is not installed (package openbox)";
  return "";
}

class XServerForTest {
 public:
  XServerForTest(const XServerForTest&) = delete;
  XServerForTest& operator=(const XServerForTest&) = delete;
  ~XServerForTest() {
    Stop(wm_);
    Stop(xvfb_);
  }

  // Starts Xvfb with one 1920x1200 screen, then openbox when asked, and
  // returns once the server answers (and the manager has announced itself).
  static Result<std::unique_ptr<XServerForTest>> Start(bool window_manager) {
    std::unique_ptr<XServerForTest> x(new XServerForTest);
    x->xvfb_ = sysproc::Command(kXvfbForTest, {"-displayfd", "1", "-screen", "0", "1920x1200x24", "-nolisten",
                                               "tcp", "-noreset"});
    sys::File number(TRY(x->xvfb_.StdoutPipe()), "Xvfb -displayfd");
    TRY(x->xvfb_.Start());
    std::string text;
    char buffer[64];
    while (text.find('\n') == std::string::npos) {
      const std::size_t n = TRY(number.Read(buffer));
      if (n == 0) return Fail("Xvfb ended before it named its display");
      text.append(buffer, n);
    }
    x->display_ = ":" + text.substr(0, text.find('\n'));
    if (window_manager) {
      x->wm_ = sysproc::Command(kOpenboxForTest, {"--sm-disable"});
      std::vector<std::string> env = sysproc::Environ();
      env.push_back("DISPLAY=" + x->display_);
      x->wm_.env = env;
      TRY(x->wm_.Start());
      TRY(x->AwaitWindowManager());
    }
    return x;
  }

  const std::string& display() const { return display_; }

 private:
  XServerForTest() = default;

  // Waits (up to 30 s) until the manager frames a probe window. The manager
  // announces itself before it takes requests, and it drops those that came
  // in while it started, so the probe's map request is sent again each second
  // until it is answered.
  Result<void> AwaitWindowManager() {
    auto conn = TRY(Connection::Open(display_));
    xcb_connection_t* c = conn->raw();
    const WindowId probe = xcb_generate_id(c);
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, conn->root(), 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      xcb_map_window(c, probe);
      xcb_flush(c);
      const auto retry = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (std::chrono::steady_clock::now() < retry) {
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, probe), nullptr);
        const bool framed = tree != nullptr && tree->parent != conn->root();
        std::free(tree);
        if (framed && conn->GetMapState(probe).value_or(MapState::kUnmapped) == MapState::kViewable) {
          xcb_destroy_window(c, probe);
          return conn->Sync();
        }
        pollfd pfd{.fd = xcb_get_file_descriptor(c), .events = POLLIN, .revents = 0};
        (void)::poll(&pfd, 1, 100);
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) std::free(event);
      }
    }
    return Fail("openbox did not start on " + display_);
  }

  static void Stop(sysproc::Cmd& command) {
    if (!command.Started()) return;
    if (auto handle = sysproc::OsProcessHandle(command)) (void)handle->Signal(SIGTERM);
    (void)command.Wait();
  }

  sysproc::Cmd xvfb_;
  sysproc::Cmd wm_;
  std::string display_;
};

}  // namespace zolt::x11win
