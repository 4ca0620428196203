// The main window on a real X server: Chromium's app window under openbox.
#include <poll.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/platform/x11win/x11win.h"
#include "backend/platform/x11win/xserver_testing.h"
#include "shell/app/app.h"
#include "shell/app/window_testing.h"
#include "shell/window/window.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"

namespace zolt::shell::app {
namespace {

using nlohmann::json;

// Options of a real (not headless) window on a one-page frontend in `home`.
App WindowOptions(const testsupport::TempHome& home) {
  return {.title = "Zolt",
          .width = 1120,
          .height = 760,
          // Above Chromium's own least width, so the clamp seen is ours.
          .min_width = 600,
          .min_height = 640,
          .assets = assetserver::Files{{"index.html",
                                        "<html><head><title>page title</title></head><body>window</body></html>"}},
          .linux_options = {.webview_user_data_path = home.agent_home() / "desktop" / "webview"}};
}

// Waits (up to 30 s) until `done` holds, re-checking whenever the X server
// reports a change of the window (its structure or its properties) and at
// least every 100 ms for what Chromium changes on its own side.
bool AwaitWindow(x11win::Connection& x, x11win::WindowId w, const std::function<bool()>& done) {
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(x.raw(), w, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(x.raw());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    pollfd pfd{.fd = xcb_get_file_descriptor(x.raw()), .events = POLLIN, .revents = 0};
    (void)::poll(&pfd, 1, 100);
    while (xcb_generic_event_t* event = xcb_poll_for_event(x.raw())) std::free(event);
  }
  return done();
}

// Runs `scenario` on the main window of an application with `options`; see
// RunWithWindowForTest.
void RunWithWindow(App options, const std::function<void(window::MainWindow&, x11win::Connection&)>& scenario,
                   bool quit_after = true) {
  RunWithWindowForTest(
      std::move(options),
      [&](const runtime::Context&, window::MainWindow& main, x11win::Connection& x) { scenario(main, x); },
      quit_after);
}

// What a window manager sends when the user clicks the close button.
void CloseLikeTheUser(x11win::Connection& x, x11win::WindowId w) {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = w;
  event.type = x.AtomOf("WM_PROTOCOLS");
  event.data.data32[0] = x.AtomOf("WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(x.raw(), 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  xcb_flush(x.raw());
}

// A click into the page: a page the user never touched gets no leave dialog.
// A click that arrives before the renderer can hit-test its first frame is
// dropped, so the click is repeated until the page has seen one.
void ClickThePage(window::MainWindow& main) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  json last;
  do {
    for (const char* type : {"mousePressed", "mouseReleased"}) {
      auto clicked = main.CallPage("Input.dispatchMouseEvent",
                                   {{"type", type}, {"x", 20}, {"y", 20}, {"button", "left"}, {"clickCount", 1}});
      ASSERT_TRUE(clicked.has_value()) << clicked.error().Text();
    }
    auto active = main.CallPage("Runtime.evaluate",
                                {{"expression", "navigator.userActivation.hasBeenActive && location.href"},
                                 {"returnByValue", true}});
    ASSERT_TRUE(active.has_value()) << active.error().Text();
    last = *active;
    if (last["result"].value("value", json()) == "http://zolt.localhost/") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < until);
  ADD_FAILURE() << "the page never saw the click: " << last.dump();
}

bool Viewable(window::MainWindow& main) {
  return main.MapState().value_or(x11win::MapState::kUnmapped) == x11win::MapState::kViewable;
}

#define SKIP_WITHOUT_X()                                                                      \
  if (std::string missing = x11win::XServerMissingForTest(true); !missing.empty()) GTEST_SKIP() << missing

TEST(MainWindow, VisibleStartShowsTheZoltWindowAtItsSize) {
  SKIP_WITHOUT_X();
  testsupport::TempHome home;
  RunWithWindow(WindowOptions(home), [](window::MainWindow& main, x11win::Connection& x) {
    auto w = main.XWindow();
    ASSERT_TRUE(w.has_value());
    // The window of this browser and class is the one the window layer holds.
    EXPECT_TRUE(AwaitWindow(x, *w, [&] { return main.MapState().value_or(x11win::MapState::kUnmapped) ==
                                                 x11win::MapState::kViewable; }));
    EXPECT_TRUE(main.HasBeenShown());
    EXPECT_TRUE(AwaitWindow(x, *w, [&] { return x.Title(*w).value_or("") == "Zolt"; }))
        << x.Title(*w).value_or("?");
    auto geometry = x.GetGeometry(*w);
    ASSERT_TRUE(geometry.has_value());
    EXPECT_EQ(geometry->width, 1120);
    EXPECT_EQ(geometry->height, 760);
    auto bounds = main.GetBounds();
    ASSERT_TRUE(bounds.has_value()) << bounds.error().Text();
    EXPECT_EQ(bounds->state, "normal");
    auto png = main.CaptureScreenshot();
    ASSERT_TRUE(png.has_value()) << png.error().Text();
    EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  });
}

TEST(MainWindow, WindowTable) {
  SKIP_WITHOUT_X();
  testsupport::TempHome home;
  App options = WindowOptions(home);
  options.start_hidden = true;
  RunWithWindow(std::move(options), [](window::MainWindow& main, x11win::Connection& x) {
    auto w = main.XWindow();
    ASSERT_TRUE(w.has_value());
    auto state = [&] { return main.MapState().value_or(x11win::MapState::kUnviewable); };
    // A hidden start: withdrawn, and not shown by the page's load.
    EXPECT_EQ(state(), x11win::MapState::kUnmapped);
    EXPECT_FALSE(main.HasBeenShown());

    // Maximised before the first show: shown maximised.
    main.WindowMaximise();
    EXPECT_FALSE(main.HasBeenShown());
    main.WindowShow();
    EXPECT_TRUE(AwaitWindow(x, *w, [&] { return state() == x11win::MapState::kViewable; }));
    EXPECT_TRUE(AwaitWindow(x, *w, [&] { return main.WindowIsMaximised(); }));

    // Below the minimum: clamped to it.
    main.WindowUnmaximise();
    EXPECT_TRUE(AwaitWindow(x, *w, [&] { return main.WindowIsNormal(); }));
    main.WindowSetSize(200, 300);
    EXPECT_TRUE(AwaitWindow(x, *w, [&] {
      const runtime::Size size = main.WindowGetSize();
      return size.w == 600 && size.h == 640;
    })) << main.WindowGetSize().w << "x" << main.WindowGetSize().h;

    // Hide and show.
    main.WindowHide();
    EXPECT_TRUE(AwaitWindow(x, *w, [&] { return state() == x11win::MapState::kUnmapped; }));
    main.WindowShow();
    EXPECT_TRUE(AwaitWindow(x, *w, [&] { return state() == x11win::MapState::kViewable; }));

    // Always on top, and off again.
    main.WindowSetAlwaysOnTop(true);
    EXPECT_TRUE(AwaitWindow(x, *w, [&] { return x.IsAbove(*w).value_or(false); }));
    main.WindowSetAlwaysOnTop(false);
    EXPECT_TRUE(AwaitWindow(x, *w, [&] { return !x.IsAbove(*w).value_or(true); }));
  });
}

TEST(MainWindow, UserCloseIsHeldByThePageGuard) {
  SKIP_WITHOUT_X();
  const struct {
    const char* name;
    bool hide_window_on_close;
    bool before_close_cancels;
    bool quits;
  } cases[] = {
      {"hide on close: hidden, page kept", true, false, false},
      {"quit cancelled by the before-close hook: stays", false, true, false},
      {"quit", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempHome home;
    App options = WindowOptions(home);
    options.hide_window_on_close = c.hide_window_on_close;
    std::atomic<int> asked = 0;
    options.on_before_close = [&](const runtime::Context&) {
      ++asked;
      return c.before_close_cancels;
    };
    std::atomic<int> shut_down = 0;
    options.on_shutdown = [&](const runtime::Context&) { ++shut_down; };
    RunWithWindow(
        std::move(options),
        [&](window::MainWindow& main, x11win::Connection& x) {
          auto w = main.XWindow();
          ASSERT_TRUE(w.has_value());
          ASSERT_TRUE(AwaitWindow(x, *w, [&] { return Viewable(main); }));
          ClickThePage(main);
          CloseLikeTheUser(x, *w);
          if (c.quits) return;  // Run ends by itself.
          if (c.hide_window_on_close) {
            EXPECT_TRUE(AwaitWindow(x, *w, [&] { return !Viewable(main); }));
          } else {
            EXPECT_TRUE(AwaitWindow(x, *w, [&] { return asked == 1; }));
            EXPECT_TRUE(Viewable(main));
          }
          // The page is still there and answers.
          auto answer = main.CallPage("Runtime.evaluate", {{"expression", "document.title"}, {"returnByValue", true}});
          ASSERT_TRUE(answer.has_value()) << answer.error().Text();
          EXPECT_EQ((*answer)["result"].value("value", ""), "Zolt");
        },
        /*quit_after=*/!c.quits);
    EXPECT_EQ(asked, c.hide_window_on_close ? 0 : 1);
    EXPECT_EQ(shut_down, 1);
  }
}

TEST(MainWindow, ThePagesDragAndEdgeResizeGoToTheWindowManager) {
  SKIP_WITHOUT_X();
  const struct {
    const char* message;
    std::uint32_t direction;
  } cases[] = {{"drag", 8}, {"resize:se-resize", 4}, {"resize:w-resize", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    testsupport::TempHome home;
    App options = WindowOptions(home);
    options.frameless = true;
    RunWithWindow(std::move(options), [&](window::MainWindow& main, x11win::Connection& x) {
      auto w = main.XWindow();
      ASSERT_TRUE(w.has_value());
      ASSERT_TRUE(AwaitWindow(x, *w, [&] { return Viewable(main); }));
      // Requests to the window manager go to the root, where a listener for
      // the root's substructure hears them too.
      auto listener = x11win::Connection::Open();
      ASSERT_TRUE(listener.has_value());
      const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
      xcb_change_window_attributes((*listener)->raw(), (*listener)->root(), XCB_CW_EVENT_MASK, &mask);
      ASSERT_TRUE((*listener)->Sync().has_value());
      const std::uint32_t moveresize = x.AtomOf("_NET_WM_MOVERESIZE");
      auto posted = main.CallPage("Runtime.evaluate",
                                  {{"expression", fmt::format("chrome.webview.postMessage('{}')", c.message)}});
      ASSERT_TRUE(posted.has_value()) << posted.error().Text();
      std::optional<xcb_client_message_event_t> heard;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!heard && std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{.fd = xcb_get_file_descriptor((*listener)->raw()), .events = POLLIN, .revents = 0};
        (void)::poll(&pfd, 1, 100);
        while (xcb_generic_event_t* event = xcb_poll_for_event((*listener)->raw())) {
          const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
          if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE && message->type == moveresize) heard = *message;
          std::free(event);
        }
      }
      ASSERT_TRUE(heard.has_value());
      EXPECT_EQ(heard->window, *w);
      EXPECT_EQ(heard->data.data32[2], c.direction);
      EXPECT_EQ(heard->data.data32[3], 1u);  // The first button.
    });
  }
}

TEST(MainWindow, APageReloadIsNoCloseRequest) {
  SKIP_WITHOUT_X();
  testsupport::TempHome home;
  App options = WindowOptions(home);
  std::atomic<int> asked = 0;
  options.on_before_close = [&](const runtime::Context&) {
    ++asked;
    return true;
  };
  RunWithWindow(std::move(options), [&](window::MainWindow& main, x11win::Connection& x) {
    auto w = main.XWindow();
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(AwaitWindow(x, *w, [&] { return Viewable(main); }));
    ClickThePage(main);
    ASSERT_TRUE(main.CallPage("Runtime.evaluate", {{"expression", "window.before = true; runtime.WindowReload();"}})
                    .has_value());
    EXPECT_TRUE(AwaitWindow(x, *w, [&] {
      auto answer = main.CallPage("Runtime.evaluate",
                                  {{"expression", "!window.before && document.readyState === 'complete'"},
                                   {"returnByValue", true}});
      return answer.has_value() && (*answer)["result"].value("value", false);
    }));
    EXPECT_TRUE(Viewable(main));
  });
  EXPECT_EQ(asked, 0);
}

TEST(MainWindow, ACloseThatDestroysThePageStartsTheBrowserAgainHidden) {
  SKIP_WITHOUT_X();
  testsupport::TempHome home;
  App options = WindowOptions(home);
  options.hide_window_on_close = true;
  RunWithWindow(std::move(options), [&](window::MainWindow& main, x11win::Connection& x) {
    auto first = main.XWindow();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(AwaitWindow(x, *first, [&] { return Viewable(main); }));
    main.WindowSetTitle("Zolt again");
    ASSERT_TRUE(main.CallPage("Runtime.evaluate", {{"expression", "window.oldPage = true"}}).has_value());
    // Never clicked: the page gets no leave dialog, and the close goes through.
    CloseLikeTheUser(x, *first);
    // A new page of a new browser, at the start page.
    EXPECT_TRUE(AwaitWindow(x, x.root(), [&] {
      auto answer = main.CallPage("Runtime.evaluate",
                                  {{"expression", "!window.oldPage && document.readyState === 'complete' && "
                                                  "location.href"},
                                   {"returnByValue", true}});
      return answer.has_value() && (*answer)["result"].value("value", json()) == "http://zolt.localhost/";
    }));
    auto second = main.XWindow();
    ASSERT_TRUE(second.has_value());
    // Withdrawn until shown, then shown with the title it was given.
    EXPECT_EQ(main.MapState().value_or(x11win::MapState::kViewable), x11win::MapState::kUnmapped);
    main.WindowShow();
    EXPECT_TRUE(AwaitWindow(x, *second, [&] { return Viewable(main); }));
    EXPECT_TRUE(AwaitWindow(x, *second, [&] { return x.Title(*second).value_or("") == "Zolt again"; }));
  });
}

// Resolves once the page's dark-scheme query answers `dark`.
bool AwaitScheme(window::MainWindow& main, bool dark) {
  const std::string expression = fmt::format(
      "new Promise((resolve) => {{ const m = matchMedia('(prefers-color-scheme: dark)');"
      " if (m.matches === {0}) resolve(true);"
      " m.addEventListener('change', () => {{ if (m.matches === {0}) resolve(true); }}); }})",
      dark);
  auto answer = main.CallPage("Runtime.evaluate",
                              {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
  return answer.has_value() && (*answer)["result"].value("value", false);
}

TEST(MainWindow, ThemeRequestsReachThePageAndTheDefaultIsLightWithoutAPortal) {
  testsupport::TempHome home;
  testsupport::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  App options = WindowOptions(home);
  options.linux_options.headless_for_test = true;
  options.windows = WindowsOptions{.theme = 1};  // Dark from the start.
  std::unique_ptr<Application> app;
  std::atomic<bool> ran = false;
  options.on_dom_ready = [&](const runtime::Context& ctx) {
    auto* main = dynamic_cast<window::MainWindow*>(ctx.frontend);
    if (main != nullptr && !ran.exchange(true)) {
      EXPECT_TRUE(AwaitScheme(*main, true));
      main->WindowSetLightTheme();
      EXPECT_TRUE(AwaitScheme(*main, false));
      main->WindowSetDarkTheme();
      EXPECT_TRUE(AwaitScheme(*main, true));
      // The desktop's preference cannot be read here: light.
      main->WindowSetSystemDefaultTheme();
      EXPECT_TRUE(AwaitScheme(*main, false));
      // No X11 for a headless browser: the window functions do nothing.
      EXPECT_FALSE(main->XWindow().has_value());
      EXPECT_TRUE(errors::Is(main->MapState().error(), x11win::ErrNoDisplay));
      main->WindowHide();
      EXPECT_TRUE(AwaitScheme(*main, false));  // The page still answers.
    }
    app->Quit();
  };
  auto created = Application::Create(std::move(options));
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  app = std::move(*created);
  auto result = app->Run();
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace zolt::shell::app
