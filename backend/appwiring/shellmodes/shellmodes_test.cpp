// The shell modes over a recording window and a real event hub: what each
// mode asks of the window, the saved frame, the page's events and the end at
// the visual shutdown.
#include "backend/appwiring/shellmodes/shellmodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/primitives/applog/capture_testing.h"
#include "shell/events/events.h"
#include "shell/runtime/frontend_testing.h"
#include "shell/shelllog/shelllog.h"

namespace zolt::shellmodes {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Whether `expected` appear in `calls` in this order (others may come between).
bool InOrder(const std::vector<std::string>& calls, const std::vector<std::string>& expected) {
  auto at = calls.begin();
  for (const std::string& want : expected) {
    at = std::find(at, calls.end(), want);
    if (at == calls.end()) return false;
    ++at;
  }
  return true;
}

std::string Joined(const std::vector<std::string>& calls) {
  std::string text;
  for (const std::string& call : calls) text += call.substr(0, 80) + "\n";
  return text;
}

class ShellModesTest : public applog::CapturedLogTest {
 protected:
  ShellModesTest() {
    modes_->Listen([this](std::string name, Handler handler) { handlers_[std::move(name)] = std::move(handler); });
    hub_.On("zolt:shell-mode-snapshot", [this](const json& args) {
      const std::lock_guard lock(mu_);
      snapshots_.push_back(args);
      seen_.notify_all();
    });
  }

  // The calls the window received since the last look.
  std::vector<std::string> NewCalls() {
    std::vector<std::string> calls = frontend_.Calls();
    std::vector<std::string> fresh(calls.begin() + static_cast<long>(seen_calls_), calls.end());
    seen_calls_ = calls.size();
    return fresh;
  }

  // Asks for the mode as the page does and returns the answer, or "" when
  // none came within `wait`.
  std::string RequestMode(std::chrono::milliseconds wait = 1min) {
    std::size_t before;
    {
      const std::lock_guard lock(mu_);
      before = snapshots_.size();
    }
    Page("zolt:shell-mode-request", json::array());
    std::unique_lock lock(mu_);
    if (!seen_.wait_for(lock, wait, [&] { return snapshots_.size() > before; })) return "";
    return snapshots_.back()[0].get<std::string>();
  }

  // A page event, handled on this thread.
  void Page(const std::string& name, const json& args) { handlers_.at(name)(args); }

  shell::runtime::RecordingFrontend frontend_;
  shell::shelllog::DefaultOutput output_;
  shell::shelllog::Logger log_{output_};
  shell::events::Events hub_{log_};
  shell::runtime::Context ctx_{&frontend_, &hub_, "production"};
  bool attached_ = true;
  std::shared_ptr<ShellModes> modes_ = ShellModes::New({
      .shell = [this]() -> std::shared_ptr<const shell::runtime::Context> {
        if (!attached_) return nullptr;
        return std::shared_ptr<const shell::runtime::Context>(&ctx_, [](const shell::runtime::Context*) {});
      },
      .settle = {.poll = 1ms, .limit = 100ms},
      .raise_delay = 20ms,
      .morph_tick = 1ms,
  });
  std::map<std::string, Handler> handlers_;
  std::size_t seen_calls_ = 0;
  std::mutex mu_;
  std::condition_variable seen_;
  std::vector<json> snapshots_;  // Guarded by mu_.
};

TEST_F(ShellModesTest, EachModeSetsItsFrame) {
  // The recording window stands at 10,20, 800 by 600, on a 1920 wide screen.
  const struct {
    std::string_view mode;
    std::vector<std::string> calls;
    bool above;
  } cases[] = {
      {kCompact,
       {"WindowSetMinSize 320 72", "WindowSetMaxSize 10000 10000", "WindowSetMinSize 360 420",
        "WindowSetSize 460 640", "WindowCenter"},
       false},
      {kSpotlight,
       {"WindowSetMinSize 320 72", "WindowSetMaxSize 10000 10000", "WindowSetMaxSize 540 112",
        "WindowSetSize 540 112", "WindowSetMinSize 540 112", "WindowCenter"},
       false},
      // Walked to the top right, then held to the overlay's bounds.
      {kLoginOverlay,
       {"WindowSetPosition 1512 24", "WindowSetSize 384 520", "WindowSetMinSize 384 400",
        "WindowSetMaxSize 384 560"},
       true},
      {kVuruvaOverlay,
       {"WindowSetMinSize 360 48", "WindowSetMaxSize 360 680", "WindowSetSize 360 680",
        "WindowSetPosition 1536 24"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    NewCalls();
    ASSERT_TRUE(modes_->Apply(c.mode, false));
    const std::vector<std::string> calls = NewCalls();
    EXPECT_TRUE(InOrder(calls, c.calls)) << Joined(calls);
    EXPECT_EQ(calls.back(), fmt::format("WindowSetAlwaysOnTop {}", c.above));
    EXPECT_EQ(modes_->ModeSnapshot().mode, c.mode);
    // Only the compact window keeps the page's edge resizing.
    const std::vector<std::string> scripts = frontend_.Scripts();
    EXPECT_NE(scripts.back().find(c.mode == kCompact ? "enableResize = true" : "enableResize = false"),
              std::string::npos);
  }
  // Back to the full app: the frame it had before the first small mode.
  NewCalls();
  ASSERT_TRUE(modes_->Apply(kFull, false));
  const std::vector<std::string> calls = NewCalls();
  EXPECT_TRUE(InOrder(calls, {"WindowSetAlwaysOnTop false", "WindowSetMaxSize 10000 10000",
                              "WindowSetMinSize 320 72", "WindowSetSize 800 600", "WindowSetPosition 10 20",
                              "WindowSetMinSize 480 640"}))
      << Joined(calls);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "WindowMaximise"), 0);
  // With no frame saved, the full app is 1120 by 760, centred.
  ASSERT_TRUE(modes_->Apply("wide", false));
  EXPECT_TRUE(InOrder(NewCalls(), {"WindowSetMinSize 480 640", "WindowSetSize 1120 760", "WindowCenter"}));
  EXPECT_EQ(modes_->ModeSnapshot().mode, kFull);
}

TEST_F(ShellModesTest, TheSavedFrameKeepsMaximisedAndFullScreen) {
  const struct {
    const char* name;
    bool maximised;
    bool fullscreen;
  } cases[] = {{"maximised", true, false}, {"full screen", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    frontend_.maximised = c.maximised;
    frontend_.fullscreen = c.fullscreen;
    NewCalls();
    // The recording window never leaves either state: the waits run out.
    ASSERT_TRUE(modes_->Apply(kCompact, false));
    frontend_.maximised = false;
    frontend_.fullscreen = false;
    ASSERT_TRUE(modes_->Apply(kSpotlight, false));
    ASSERT_TRUE(modes_->Apply(kFull, false));
    const std::vector<std::string> calls = NewCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "WindowUnmaximise"), c.maximised ? 1 : 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "WindowUnfullscreen"), c.fullscreen ? 1 : 0);
    EXPECT_EQ(calls.back(), c.fullscreen ? "WindowFullscreen" : "WindowMaximise") << Joined(calls);
    EXPECT_EQ(sink_.All().find("shell: native fullscreen exit timed out; morphing anyway") != std::string::npos,
              c.fullscreen);
  }
}

TEST_F(ShellModesTest, TheCurrentModeIsOnlyReassertedUnlessForcedOrAnOverlayLostItsSize) {
  ASSERT_TRUE(modes_->Apply(kCompact, false));
  NewCalls();
  EXPECT_FALSE(modes_->Apply(kCompact, false));
  const std::vector<std::string> calls = NewCalls();
  ASSERT_EQ(calls.size(), 1u) << Joined(calls);
  EXPECT_NE(calls[0].find("enableResize = true"), std::string::npos);
  // Forced (the tray's quick input): the bar is centred again.
  ASSERT_TRUE(modes_->Apply(kSpotlight, false));
  NewCalls();
  EXPECT_TRUE(modes_->Apply(kSpotlight, true));
  EXPECT_TRUE(InOrder(NewCalls(), {"WindowSetSize 540 112", "WindowCenter"}));

  ASSERT_TRUE(modes_->Apply(kLoginOverlay, false));
  const struct {
    const char* name;
    shell::runtime::Size size;
    bool applied;
  } cases[] = {
      {"its own size", {384, 520}, false},
      {"height within its bounds", {384, 410}, false},
      {"another width", {500, 520}, true},
      {"too tall", {384, 600}, true},
      {"no size known", {0, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    frontend_.size = c.size;
    EXPECT_EQ(modes_->Apply(kLoginOverlay, false), c.applied);
  }
}

TEST_F(ShellModesTest, ThePageEventsApplyResizeAndAnswer) {
  EXPECT_EQ(RequestMode(), "full");
  Page("zolt:shell-apply", json::array({"compact"}));
  EXPECT_EQ(RequestMode(), "compact");
  // Not a text: ignored.
  Page("zolt:shell-apply", json::array({42}));
  EXPECT_EQ(RequestMode(), "compact");
  // Applied as the full app and reported so.
  Page("zolt:shell-apply", json::array({"wide"}));
  EXPECT_EQ(RequestMode(), "full");

  // Outside a small mode a resize does nothing.
  NewCalls();
  Page("zolt:shell-resize", json::array({600, 90}));
  EXPECT_TRUE(NewCalls().empty());

  Page("zolt:shell-apply", json::array({"spotlight"}));
  const struct {
    const char* name;
    json args;
    std::vector<std::string> calls;
  } cases[] = {
      {"fractions cut toward zero", json::array({600.7, 90.2}),
       {"WindowSetMinSize 320 72", "WindowSetMaxSize 600 90", "WindowSetSize 600 90", "WindowSetMinSize 600 90"}},
      {"one argument", json::array({600}), {}},
      {"a text", json::array({"600", 90}), {}},
      {"zero", json::array({0, 90}), {}},
      {"below one", json::array({600, 0.5}), {}},
      {"negative", json::array({-600, 90}), {}},
      {"beyond the int range", json::array({1e300, 90}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewCalls();
    Page("zolt:shell-resize", c.args);
    EXPECT_EQ(NewCalls(), c.calls);
  }
  // A compact window takes the size and no limits of its own.
  Page("zolt:shell-apply", json::array({"compact"}));
  NewCalls();
  Page("zolt:shell-resize", json::array({700, 500, "extra"}));
  EXPECT_EQ(NewCalls(), std::vector<std::string>{"WindowSetSize 700 500"});
  // Nothing while the window is in full screen.
  frontend_.fullscreen = true;
  Page("zolt:shell-resize", json::array({700, 500}));
  EXPECT_TRUE(NewCalls().empty());
}

TEST_F(ShellModesTest, AfterTheVisualShutdownNothingIsAppliedOrAnswered) {
  ASSERT_TRUE(modes_->Apply(kCompact, false));
  modes_->RaiseOnce();
  modes_->BeginShutdown();
  NewCalls();
  EXPECT_FALSE(modes_->Apply(kFull, false));
  Page("zolt:shell-apply", json::array({"spotlight"}));
  Page("zolt:shell-resize", json::array({600, 90}));
  EXPECT_EQ(RequestMode(500ms), "");
  // The pending raise found itself stale.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(NewCalls().empty());
  const Snapshot snapshot = modes_->ModeSnapshot();
  EXPECT_EQ(snapshot.mode, "compact");
  EXPECT_TRUE(snapshot.shutting_down);
}

TEST_F(ShellModesTest, WithoutTheShellContextNothingHappens) {
  attached_ = false;
  EXPECT_FALSE(modes_->Apply(kCompact, false));
  modes_->RaiseOnce();
  EXPECT_EQ(RequestMode(300ms), "");
  EXPECT_TRUE(frontend_.Calls().empty());
  EXPECT_EQ(modes_->ModeSnapshot().mode, "full");
  modes_->LogWindowState("show");
  EXPECT_NE(sink_.All().find("window: native state at=show resolved=false err=\"window host is unavailable\""),
            std::string::npos)
      << sink_.All();
}

TEST_F(ShellModesTest, TheNewestRaiseWinsAndOnlyTheSignInOverlayStaysOnTop) {
  const struct {
    std::string_view mode;
    std::vector<std::string> after_delay;
  } cases[] = {
      {kFull, {"WindowSetAlwaysOnTop false"}},
      {kLoginOverlay, {"WindowSetAlwaysOnTop true"}},
      // The co-work overlay is left where it is.
      {kVuruvaOverlay, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(modes_->Apply(c.mode, true));
    NewCalls();
    modes_->RaiseOnce();
    modes_->RaiseOnce();
    std::this_thread::sleep_for(300ms);
    std::vector<std::string> expected = {"WindowSetAlwaysOnTop true", "WindowSetAlwaysOnTop true"};
    expected.insert(expected.end(), c.after_delay.begin(), c.after_delay.end());
    EXPECT_EQ(NewCalls(), expected);
  }
}

}  // namespace
}  // namespace zolt::shellmodes
