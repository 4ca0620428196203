#include "backend/platform/x11win/x11win.h"

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "backend/platform/x11win/xserver_testing.h"
#include "testsupport/scoped_env.h"

namespace zolt::x11win {
namespace {

// A client window of this test, as another program would make it.
struct TestWindow {
  WindowId id = 0;
};

std::uint32_t InternForTest(xcb_connection_t* c, std::string_view name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
  const std::uint32_t atom = reply ? reply->atom : 0;
  std::free(reply);
  return atom;
}

WindowId MakeWindowForTest(Connection& x, int pid, std::string_view wm_class, int width, int height,
                           bool map = true) {
  xcb_connection_t* c = x.raw();
  const WindowId w = xcb_generate_id(c);
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, x.root(), 10, 10, static_cast<std::uint16_t>(width),
                    static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                    XCB_CW_EVENT_MASK, &mask);
  const std::uint32_t pid_value = static_cast<std::uint32_t>(pid);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, InternForTest(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1,
                      &pid_value);
  const std::string classes = "instance" + std::string(1, '\0') + std::string(wm_class) + std::string(1, '\0');
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(classes.size()), classes.data());
  if (map) xcb_map_window(c, w);
  xcb_flush(c);
  return w;
}

// Waits (up to 20 s) until `done` holds, re-checking on every event the
// connection receives (the test windows select structure and property
// changes).
bool AwaitForTest(Connection& x, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    pollfd pfd{.fd = xcb_get_file_descriptor(x.raw()), .events = POLLIN, .revents = 0};
    (void)::poll(&pfd, 1, 200);
    while (xcb_generic_event_t* event = xcb_poll_for_event(x.raw())) std::free(event);
  }
  return done();
}

struct Server {
  std::unique_ptr<XServerForTest> server;
  std::unique_ptr<Connection> x;
};

std::optional<Server> StartOrSkip(bool window_manager) {
  if (std::string missing = XServerMissingForTest(window_manager); !missing.empty()) {
    ADD_FAILURE() << missing;  // Replaced by a skip in the caller.
    return std::nullopt;
  }
  auto server = XServerForTest::Start(window_manager);
  if (!server) {
    ADD_FAILURE() << server.error().Text();
    return std::nullopt;
  }
  auto x = Connection::Open((*server)->display());
  if (!x) {
    ADD_FAILURE() << x.error().Text();
    return std::nullopt;
  }
  return Server{std::move(*server), std::move(*x)};
}

#define START_X_OR_SKIP(var, wm)                                                            \
  if (std::string missing = XServerMissingForTest(wm); !missing.empty()) GTEST_SKIP() << missing; \
  auto var##_holder = StartOrSkip(wm);                                                      \
  ASSERT_TRUE(var##_holder.has_value());                                                    \
  Server& var = *var##_holder

TEST(X11Win, OpenWithoutDisplayIsNoDisplay) {
  testsupport::ScopedEnv display("DISPLAY", "");
  auto x = Connection::Open();
  ASSERT_FALSE(x.has_value());
  EXPECT_TRUE(errors::Is(x.error(), ErrNoDisplay));
  EXPECT_EQ(x.error().Text(), "x11win: no X display");
}

TEST(X11Win, FindWindowPicksTheProcessWindowOfTheClass) {
  for (bool wm : {false, true}) {
    SCOPED_TRACE(wm ? "under openbox" : "bare server");
    START_X_OR_SKIP(s, wm);
    const int pid = 4242;
    MakeWindowForTest(*s.x, pid, "other", 800, 600);       // Same process, other class.
    MakeWindowForTest(*s.x, pid + 1, "zolt", 800, 600);    // Other process.
    MakeWindowForTest(*s.x, pid, "zolt", 1, 1, false);     // A tiny helper window of the process.
    const WindowId main = MakeWindowForTest(*s.x, pid, "zolt", 640, 480);
    ASSERT_TRUE(s.x->Sync().has_value());
    if (wm) {
      // Wait until openbox has framed the window, so the search goes through a frame.
      ASSERT_TRUE(AwaitForTest(*s.x, [&] { return s.x->GetMapState(main).value_or(MapState::kUnmapped) ==
                                                  MapState::kViewable; }));
    }
    auto found = s.x->FindWindow(pid, "zolt");
    ASSERT_TRUE(found.has_value()) << found.error().Text();
    EXPECT_EQ(*found, main);
    auto missing = s.x->FindWindow(pid + 2, "zolt");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(errors::Is(missing.error(), ErrWindowNotFound));
  }
}

TEST(X11Win, AwaitWindowWakesForAWindowMappedLater) {
  for (bool wm : {false, true}) {
    SCOPED_TRACE(wm ? "under openbox" : "bare server");
    START_X_OR_SKIP(s, wm);
    // Found but not mapped yet: the wait goes on until it is.
    const WindowId late = MakeWindowForTest(*s.x, 31, "zolt", 300, 200, false);
    auto other = Connection::Open(s.server->display());
    ASSERT_TRUE(other.has_value());
    std::thread mapper([&] {
      xcb_map_window((*other)->raw(), late);
      xcb_flush((*other)->raw());
    });
    auto found = s.x->AwaitWindow(31, "zolt", std::chrono::seconds(20));
    mapper.join();
    ASSERT_TRUE(found.has_value()) << found.error().Text();
    EXPECT_EQ(*found, late);
    auto missing = s.x->AwaitWindow(32, "zolt", std::chrono::milliseconds(300));
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(errors::Is(missing.error(), ErrWindowNotFound));
  }
}

TEST(X11Win, UnmapAndMapFollowTheMapState) {
  for (bool wm : {false, true}) {
    SCOPED_TRACE(wm ? "under openbox" : "bare server");
    START_X_OR_SKIP(s, wm);
    const WindowId w = MakeWindowForTest(*s.x, 7, "zolt", 400, 300);
    auto state = [&] { return s.x->GetMapState(w).value_or(MapState::kUnviewable); };
    ASSERT_TRUE(AwaitForTest(*s.x, [&] { return state() == MapState::kViewable; }));
    ASSERT_TRUE(s.x->Unmap(w).has_value());
    ASSERT_TRUE(AwaitForTest(*s.x, [&] { return state() == MapState::kUnmapped; }));
    EXPECT_EQ(MapStateName(state()), "Unmapped");
    ASSERT_TRUE(s.x->Map(w).has_value());
    ASSERT_TRUE(AwaitForTest(*s.x, [&] { return state() == MapState::kViewable; }));
    EXPECT_EQ(MapStateName(state()), "Viewable");
  }
}

TEST(X11Win, StatesAreSetAndClearedMappedOrWithdrawn) {
  for (bool wm : {false, true}) {
    SCOPED_TRACE(wm ? "under openbox" : "bare server");
    START_X_OR_SKIP(s, wm);
    const WindowId mapped = MakeWindowForTest(*s.x, 7, "zolt", 400, 300);
    const WindowId withdrawn = MakeWindowForTest(*s.x, 8, "zolt", 400, 300, false);
    ASSERT_TRUE(AwaitForTest(*s.x, [&] { return s.x->GetMapState(mapped).value_or(MapState::kUnmapped) ==
                                                MapState::kViewable; }));
    const struct {
      const char* name;
      std::function<Result<void>(WindowId, bool)> set;
      std::function<Result<bool>(WindowId)> has;
    } states[] = {
        {"above", [&](WindowId w, bool on) { return s.x->SetAbove(w, on); },
         [&](WindowId w) { return s.x->IsAbove(w); }},
        {"skip taskbar", [&](WindowId w, bool on) { return s.x->SetSkipTaskbar(w, on); },
         [&](WindowId w) { return s.x->SkipsTaskbar(w); }},
    };
    for (const auto& state : states) {
      for (WindowId w : {mapped, withdrawn}) {
        SCOPED_TRACE(fmt::format("{}, {}", state.name, w == mapped ? "mapped" : "withdrawn"));
        auto has = [&] { return state.has(w).value_or(false); };
        ASSERT_TRUE(state.set(w, true).has_value());
        EXPECT_TRUE(AwaitForTest(*s.x, [&] { return has(); }));
        ASSERT_TRUE(state.set(w, false).has_value());
        EXPECT_TRUE(AwaitForTest(*s.x, [&] { return !has(); }));
      }
    }
    // Each state is its own: one set leaves the other alone.
    ASSERT_TRUE(s.x->SetAbove(mapped, true).has_value());
    ASSERT_TRUE(s.x->SetSkipTaskbar(mapped, true).has_value());
    EXPECT_TRUE(AwaitForTest(*s.x, [&] { return s.x->SkipsTaskbar(mapped).value_or(false); }));
    ASSERT_TRUE(s.x->SetSkipTaskbar(mapped, false).has_value());
    EXPECT_TRUE(AwaitForTest(*s.x, [&] { return !s.x->SkipsTaskbar(mapped).value_or(true); }));
    EXPECT_TRUE(s.x->IsAbove(mapped).value_or(false));
  }
}

TEST(X11Win, ActivateFocusesTheWindowUnderAManager) {
  START_X_OR_SKIP(s, true);
  const WindowId first = MakeWindowForTest(*s.x, 7, "zolt", 400, 300);
  const WindowId second = MakeWindowForTest(*s.x, 8, "zolt", 400, 300);
  for (WindowId w : {first, second}) {
    ASSERT_TRUE(AwaitForTest(*s.x, [&] { return s.x->GetMapState(w).value_or(MapState::kUnmapped) ==
                                                MapState::kViewable; }));
  }
  const std::uint32_t active_atom = s.x->AtomOf("_NET_ACTIVE_WINDOW");
  auto active = [&] {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        s.x->raw(), xcb_get_property(s.x->raw(), 0, s.x->root(), active_atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
    WindowId w = 0;
    if (reply != nullptr && xcb_get_property_value_length(reply) == 4) {
      w = *static_cast<const WindowId*>(xcb_get_property_value(reply));
    }
    std::free(reply);
    return w;
  };
  for (WindowId w : {first, second, first}) {
    ASSERT_TRUE(s.x->Activate(w).has_value());
    EXPECT_TRUE(AwaitForTest(*s.x, [&] { return active() == w; })) << active();
  }
}

TEST(X11Win, SizeLimitsKeepTheOtherHints) {
  START_X_OR_SKIP(s, false);
  const WindowId w = MakeWindowForTest(*s.x, 7, "zolt", 400, 300);
  // A program's own hints: a user position (flag 1) at 5,6.
  const std::uint32_t own[18] = {1, 5, 6};
  xcb_change_property(s.x->raw(), XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32,
                      18, own);
  const struct {
    const char* name;
    SizeLimits set;
    SizeLimits read;
  } cases[] = {
      {"min only", {.min_width = 800, .min_height = 600}, {.min_width = 800, .min_height = 600}},
      {"min and max", {400, 300, 1600, 1000}, {400, 300, 1600, 1000}},
      {"max width only", {.max_width = 900}, {.max_width = 900, .max_height = 32767}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(s.x->SetSizeLimits(w, c.set).has_value());
    auto read = s.x->GetSizeLimits(w);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->min_width, c.read.min_width);
    EXPECT_EQ(read->min_height, c.read.min_height);
    EXPECT_EQ(read->max_width, c.read.max_width);
    EXPECT_EQ(read->max_height, c.read.max_height);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        s.x->raw(), xcb_get_property(s.x->raw(), 0, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 0, 18),
        nullptr);
    ASSERT_NE(reply, nullptr);
    const auto* hints = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    EXPECT_EQ(hints[0] & 1, 1u);
    EXPECT_EQ(hints[1], 5u);
    EXPECT_EQ(hints[2], 6u);
    std::free(reply);
  }
}

TEST(X11Win, MoveResizeDragsTheWindowUnderTheWindowManager) {
  START_X_OR_SKIP(s, true);
  const WindowId w = MakeWindowForTest(*s.x, 7, "zolt", 400, 300);
  ASSERT_TRUE(AwaitForTest(*s.x, [&] { return s.x->GetMapState(w).value_or(MapState::kUnmapped) ==
                                              MapState::kViewable; }));
  // Openbox takes the pointer for the drag it was handed; the grab shows
  // that the request reached the manager and named a window it manages.
  ASSERT_TRUE(s.x->StartMoveResize(w, MoveResize::kMove).has_value());
  const WindowId probe = MakeWindowForTest(*s.x, 9, "probe", 10, 10);
  EXPECT_TRUE(AwaitForTest(*s.x, [&] {
    xcb_grab_pointer_reply_t* grab = xcb_grab_pointer_reply(
        s.x->raw(), xcb_grab_pointer(s.x->raw(), 0, probe, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC,
                                     XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
        nullptr);
    const bool held_by_other = grab != nullptr && grab->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
    if (grab != nullptr && grab->status == XCB_GRAB_STATUS_SUCCESS) xcb_ungrab_pointer(s.x->raw(), XCB_CURRENT_TIME);
    std::free(grab);
    return held_by_other;
  }));
}

TEST(X11Win, SetTitleIsReadBackAndReportedToWatchers) {
  START_X_OR_SKIP(s, false);
  const WindowId w = MakeWindowForTest(*s.x, 7, "zolt", 400, 300);
  auto watcher = Connection::Open(s.server->display());
  ASSERT_TRUE(watcher.has_value());
  ASSERT_TRUE((*watcher)->WatchProperties(w).has_value());
  for (const std::string title : {"Zolt", "Zolt – ünïcode", ""}) {
    SCOPED_TRACE(title);
    ASSERT_TRUE(s.x->SetTitle(w, title).has_value());
    EXPECT_EQ(s.x->Title(w).value_or("?"), title);
    // The watcher hears of the name's change.
    const std::uint32_t name = (*watcher)->AtomOf("_NET_WM_NAME");
    bool seen = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{.fd = xcb_get_file_descriptor((*watcher)->raw()), .events = POLLIN, .revents = 0};
      (void)::poll(&pfd, 1, 200);
      while (xcb_generic_event_t* event = xcb_poll_for_event((*watcher)->raw())) {
        if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
            reinterpret_cast<xcb_property_notify_event_t*>(event)->atom == name) {
          seen = true;
        }
        std::free(event);
      }
    }
    EXPECT_TRUE(seen);
  }
}

TEST(X11Win, MonitorsAreTheServersWithTheirPhysicalSize) {
  START_X_OR_SKIP(s, false);
  auto monitors = s.x->Monitors();
  ASSERT_TRUE(monitors.has_value()) << monitors.error().Text();
  // Xvfb's one screen of 1920x1200 at its default 96 dots per inch.
  ASSERT_EQ(monitors->size(), 1u);
  const Monitor& m = monitors->front();
  EXPECT_EQ(m.area.x, 0);
  EXPECT_EQ(m.area.y, 0);
  EXPECT_EQ(m.area.width, 1920);
  EXPECT_EQ(m.area.height, 1200);
  EXPECT_EQ(m.width_mm, 508);
  EXPECT_EQ(m.height_mm, 317);
}

TEST(X11Win, HitTestCodesMapToEdges) {
  const struct {
    int hit_test;
    std::optional<MoveResize> direction;
  } cases[] = {
      {10, MoveResize::kSizeLeft},     {11, MoveResize::kSizeRight},    {12, MoveResize::kSizeTop},
      {13, MoveResize::kSizeTopLeft},  {14, MoveResize::kSizeTopRight}, {15, MoveResize::kSizeBottom},
      {16, MoveResize::kSizeBottomLeft}, {17, MoveResize::kSizeBottomRight}, {0, std::nullopt},
      {2, std::nullopt},               {18, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hit_test);
    EXPECT_EQ(MoveResizeForHitTest(c.hit_test), c.direction);
  }
}

}  // namespace
}  // namespace zolt::x11win
