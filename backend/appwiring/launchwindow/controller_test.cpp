#include "backend/appwiring/launchwindow/controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/appwiring/launchwindow/launchwindow_testing.h"
#include "backend/appwiring/launchwindow/window_native.h"
#include "backend/primitives/applog/capture_testing.h"
#include "shell/events/events.h"
#include "shell/runtime/frontend_testing.h"
#include "shell/shelllog/shelllog.h"

namespace zolt::launchwindow {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Eventually;
using testing::FakeSurface;
using testing::FakeWindow;
using testing::MarkLog;
using Strings = std::vector<std::string>;

// The launch's waits at a twentieth of their real length.
Timings Scaled() {
  return {.launch_timeout = 400ms,
          .show_request_timeout = 75ms,
          .reveal_settle = 12ms,
          .diagnosis_budget = 1500ms,
          .retire_poll = 25ms,
          .renderer = {.tick_interval = 10ms, .stale_after = 100ms}};
}

// One controller on a real event hub with a page, a scripted main window and
// a recording fallback surface. The controller's callbacks share the world, so
// a task that outlives a case still finds what it touches.
class Launch {
 public:
  struct Setup {
    bool start_hidden = false;
    bool platform = true;  // A main window port; false: no native platform.
    Timings timings = Scaled();
  };

  struct World {
    FakeWindow window;
    MarkLog marks;
    std::shared_ptr<FakeSurface> surface = std::make_shared<FakeSurface>();
    std::atomic<bool> has_runtime = true;
    std::atomic<int> runtime_asked = 0;
    std::atomic<int> shutdown_asked = 0;
    std::atomic<int> shows = 0;
    shell::shelllog::DefaultOutput output;
    shell::shelllog::Logger log{output};
    shell::events::Events hub{log};
    shell::runtime::RecordingFrontend frontend;
    shell::runtime::Context shell{&frontend, &hub, "production"};
  };

  explicit Launch(Setup setup) : w_(std::make_shared<World>()) {
    w_->hub.AddFrontend(w_->frontend);
    std::optional<WindowPort> port;
    if (setup.platform) port = w_->window.Port();
    controller_ = std::make_unique<Controller>(Options{
        .start_hidden = setup.start_hidden,
        .has_runtime =
            [w = w_] {
              ++w->runtime_asked;
              return w->has_runtime.load();
            },
        .show_main_window = [w = w_] { ++w->shows; },
        .shell_shutting_down =
            [w = w_] {
              ++w->shutdown_asked;
              return false;
            },
        .native = std::make_shared<WindowNative>(port, w_->surface, PaintCheck{.every = 1ms, .within = 60ms}),
        .marks = w_->marks.Get(),
        .timings = setup.timings,
    });
  }
  ~Launch() {
    life_.cancel();
    controller_.reset();
    w_->hub.OffAll();  // The listeners share the world: let it go.
  }

  Controller& controller() { return *controller_; }
  World& w() { return *w_; }
  FakeSurface& surface() { return *w_->surface; }

  void Listen() {
    controller_->Listen(&w_->shell, life_.context,
                        [w = w_.get()](std::string name, Handler handler) { w->hub.On(std::move(name), std::move(handler)); });
  }
  // An event as the page sends it.
  void Page(std::string_view name, const json& args = json::array()) { w_->hub.Notify(&w_->frontend, name, args); }
  // The page got "zolt:launch-window-primed" at least `count` times.
  bool PrimedAtPage(std::size_t count = 1) const {
    std::size_t seen = 0;
    for (const std::string& script : w_->frontend.Scripts()) {
      seen += script.find("zolt:launch-window-primed") != std::string::npos;
    }
    return seen >= count;
  }
  bool WaitMark(std::string_view name) const {
    return Eventually([&] { return w_->marks.Has(name); });
  }

 private:
  std::shared_ptr<World> w_;
  ctx::Cancelable life_ = ctx::WithCancel(ctx::Context::Background());
  std::unique_ptr<Controller> controller_;
};

class LaunchWindowTest : public applog::CapturedLogTest {
 protected:
  // The lines from `from_` on.
  std::string Log() const {
    std::string all;
    const Strings writes = sink_.Writes();
    for (std::size_t i = from_; i < writes.size(); ++i) all += writes[i];
    return all;
  }
  // How many of those lines hold `text`.
  std::size_t Lines(std::string_view text) const {
    std::size_t n = 0;
    const Strings writes = sink_.Writes();
    for (std::size_t i = from_; i < writes.size(); ++i) n += writes[i].find(text) != std::string::npos;
    return n;
  }
  // Waits for a line holding `text`; the warnings follow their marks.
  bool SeeLine(std::string_view text) const {
    return Eventually([&] { return Lines(text) > 0; });
  }
  std::size_t from_ = 0;
};

constexpr char kReleased[] = "[warn] app: launch: released the window without a first-paint handshake reason=";

TEST_F(LaunchWindowTest, FirstPaintTable) {
  struct Case {
    const char* name;
    Launch::Setup setup;
    std::function<void(Launch&)> run;
    std::function<void(Launch&)> check;
  };
  const Case cases[] = {
      {"hidden start, silent page: released without a show",
       {.start_hidden = true},
       [](Launch& l) {
         l.controller().ArmWatchdog();
         ASSERT_TRUE(l.WaitMark("launch_window_force_released"));
       },
       [this](Launch& l) {
         ASSERT_TRUE(SeeLine(std::string(kReleased) + "handshake_never_primed")) << Log();
         EXPECT_EQ(Lines(kReleased), 1u) << Log();
         EXPECT_EQ(l.w().shows, 0);
         EXPECT_TRUE(l.surface().Calls().empty());
         EXPECT_TRUE(l.w().window.Calls().empty());
         EXPECT_FALSE(l.controller().WouldPresent());
         EXPECT_TRUE(l.controller().RequestShow());  // Decided: the caller shows.
       }},
      {"hidden start, page paints: ready without a show",
       {.start_hidden = true},
       [](Launch& l) {
         l.Page("zolt:launch-surface-ready");
         ASSERT_TRUE(Eventually([&] { return l.PrimedAtPage(); }));  // Answered without touching the window.
         l.Page("zolt:launch-surface-painted");
         ASSERT_TRUE(l.WaitMark("launch_surface_painted"));
       },
       [](Launch& l) {
         EXPECT_TRUE(l.controller().RequestShow());
         EXPECT_EQ(l.w().shows, 0);
         EXPECT_TRUE(l.w().window.Calls().empty());
         EXPECT_EQ(l.w().marks.Names(), Strings{"launch_surface_painted"});
       }},
      {"visible start, primed, never painted: stage 1 and shown",
       {},
       [](Launch& l) {
         l.Page("zolt:launch-surface-ready");
         ASSERT_TRUE(Eventually([&] { return l.PrimedAtPage(); }));
         l.controller().ArmWatchdog();
         ASSERT_TRUE(l.WaitMark("launch_window_force_released"));
         ASSERT_TRUE(l.WaitMark("launch_fallback_diagnosed"));  // Still up when the budget ran out.
       },
       [this](Launch& l) {
         ASSERT_TRUE(SeeLine(std::string(kReleased) + "handshake_primed_not_painted")) << Log();
         EXPECT_EQ(Lines(kReleased), 1u) << Log();
         EXPECT_EQ(l.w().shows, 1);
         EXPECT_EQ(l.w().window.Calls(), (Strings{"prime", "reveal"}));  // Force-revealed.
         EXPECT_EQ(l.surface().Calls(), (Strings{"present 1 10 20 1120 760", "advance 2"}));
         EXPECT_EQ(l.w().marks.Names(), (Strings{"launch_window_primed", "launch_fallback_presented",
                                             "launch_window_force_released", "launch_fallback_diagnosed"}));
         EXPECT_TRUE(SeeLine("[warn] app: launch: no first frame within the diagnosis budget; fallback surface now "
                             "offers the exit route budget=1.5s"))
             << Log();
       }},
      {"visible start, never surface-ready: stage 2, no diagnosis",
       {.timings = [] {
          Timings t = Scaled();
          t.diagnosis_budget = 0ms;  // A diagnosis would run at once.
          return t;
        }()},
       [](Launch& l) {
         l.controller().ArmWatchdog();
         ASSERT_TRUE(l.WaitMark("launch_window_force_released"));
       },
       [this](Launch& l) {
         ASSERT_TRUE(SeeLine(std::string(kReleased) + "handshake_never_primed")) << Log();
         EXPECT_EQ(Lines(kReleased), 1u) << Log();
         EXPECT_EQ(l.w().shows, 1);
         EXPECT_EQ(l.surface().Calls(), (Strings{"present 2 10 20 1120 760", "focus"}));
         EXPECT_EQ(l.w().marks.Names(), (Strings{"launch_fallback_presented", "launch_window_force_released"}));
         // With a budget of nothing, a diagnosis would have come at once.
         EXPECT_FALSE(Eventually([&] { return l.w().marks.Has("launch_fallback_diagnosed"); }, 300ms));
       }},
      {"explicit show at 1 s, silent page: released 1.5 s later",
       {.start_hidden = true, .timings = [] {
          Timings t = Scaled();
          t.launch_timeout = 8s;  // Far behind, however slow the machine.
          return t;
        }()},
       [](Launch& l) {
         const auto start = std::chrono::steady_clock::now();
         l.controller().ArmWatchdog();
         std::this_thread::sleep_until(start + 50ms);  // The user asks at the scaled second 1.
         const auto asked = std::chrono::steady_clock::now();
         EXPECT_FALSE(l.controller().RequestShow());
         EXPECT_TRUE(l.controller().WouldPresent());
         ASSERT_TRUE(l.WaitMark("launch_window_force_released"));
         EXPECT_GE(std::chrono::steady_clock::now() - asked, 75ms);
       },
       [this](Launch& l) {
         ASSERT_TRUE(SeeLine(std::string(kReleased) + "explicit_show_request")) << Log();
         EXPECT_EQ(Lines(kReleased), 1u) << Log();
         EXPECT_EQ(l.w().shows, 1);
         EXPECT_EQ(l.surface().Calls(), (Strings{"present 2 10 20 1120 760", "focus"}));
         EXPECT_TRUE(l.controller().RequestShow());
       }},
      {"visible start, paints in time: primed, painted, shown; the watchdog stays quiet",
       {},
       [](Launch& l) {
         l.Page("zolt:launch-surface-ready");
         ASSERT_TRUE(Eventually([&] { return l.PrimedAtPage(); }));
         l.w().window.painted = true;
         l.Page("zolt:launch-surface-painted");
         ASSERT_TRUE(l.WaitMark("window_shown"));
         l.controller().ArmWatchdog();
         ASSERT_TRUE(Eventually([&] { return l.w().runtime_asked > 0; }));  // The watchdog fired.
       },
       [this](Launch& l) {
         EXPECT_EQ(l.w().marks.Names(), (Strings{"launch_window_primed", "launch_surface_painted", "window_shown"}));
         EXPECT_EQ(l.w().shows, 1);
         EXPECT_EQ(l.w().window.Calls(), (Strings{"prime", "reveal"}));
         EXPECT_TRUE(l.surface().Calls().empty());
         EXPECT_EQ(Lines("launch:"), 0u) << Log();
       }},
      {"a paint that fails its check: stage 0, shown anyway, retired once content shows",
       {},
       [](Launch& l) {
         l.Page("zolt:launch-surface-ready");
         ASSERT_TRUE(Eventually([&] { return l.PrimedAtPage(); }));
         l.Page("zolt:launch-surface-painted");
         ASSERT_TRUE(l.WaitMark("window_shown"));
         l.w().window.painted = true;
         ASSERT_TRUE(l.WaitMark("launch_fallback_dismissed"));
       },
       [this](Launch& l) {
         EXPECT_EQ(Lines("[warn] app: launch: native first-paint verification timed out"), 1u) << Log();
         EXPECT_EQ(l.w().shows, 1);
         EXPECT_EQ(l.surface().Calls(), (Strings{"present 0 10 20 1120 760", "dismiss"}));
         EXPECT_EQ(l.w().marks.Names(), (Strings{"launch_window_primed", "launch_surface_painted",
                                             "launch_paint_not_verified", "launch_fallback_presented", "window_shown",
                                             "launch_fallback_dismissed"}));
       }},
      {"a late paint while the fallback is up retires it",
       {.timings = [] {
          Timings t = Scaled();
          t.retire_poll = 1h;  // Only the late paint may retire it.
          return t;
        }()},
       [](Launch& l) {
         l.Page("zolt:launch-surface-ready");
         ASSERT_TRUE(Eventually([&] { return l.PrimedAtPage(); }));
         l.controller().ArmWatchdog();
         ASSERT_TRUE(l.WaitMark("launch_window_force_released"));
         ASSERT_TRUE(Eventually([&] { return l.w().window.screenshots > 0; }));  // The poll's first look.
         l.w().window.painted = true;
         l.Page("zolt:launch-surface-painted");
         ASSERT_TRUE(l.WaitMark("launch_fallback_dismissed"));
       },
       [](Launch& l) {
         EXPECT_TRUE(l.w().marks.Has("launch_surface_painted_late"));
         EXPECT_FALSE(l.w().marks.Has("launch_surface_painted"));
         EXPECT_EQ(l.w().shows, 1);
         EXPECT_EQ(l.surface().Calls(), (Strings{"present 1 10 20 1120 760", "dismiss"}));
       }},
      {"a watchdog before the runtime is attached does nothing",
       {},
       [](Launch& l) {
         l.w().has_runtime = false;
         l.controller().ArmWatchdog();
         ASSERT_TRUE(Eventually([&] { return l.w().runtime_asked > 0; }));
         EXPECT_TRUE(l.w().marks.Names().empty());
         l.w().window.painted = true;
         l.Page("zolt:launch-surface-painted");  // Still undecided: the paint decides.
         ASSERT_TRUE(l.WaitMark("window_shown"));
       },
       [this](Launch& l) {
         EXPECT_EQ(l.w().shows, 1);
         EXPECT_EQ(l.w().marks.Names(), (Strings{"launch_surface_painted", "window_shown"}));
         EXPECT_EQ(Lines("launch:"), 0u) << Log();
       }},
      {"no native platform: released without a surface and without complaint",
       {.platform = false},
       [](Launch& l) {
         l.Page("zolt:launch-surface-ready");  // Priming fails: no answer.
         l.controller().ArmWatchdog();
         ASSERT_TRUE(l.WaitMark("launch_window_force_released"));
       },
       [this](Launch& l) {
         EXPECT_EQ(l.w().shows, 1);
         EXPECT_FALSE(l.PrimedAtPage());
         EXPECT_EQ(l.w().marks.Names(), Strings{"launch_window_force_released"});
         ASSERT_TRUE(SeeLine(std::string(kReleased) + "handshake_never_primed")) << Log();
         EXPECT_EQ(Lines("[warn]"), 1u) << Log();
       }},
      {"a fallback that cannot be shown is reported; the window is shown all the same",
       {},
       [](Launch& l) {
         l.surface().present_error = Error("display gone");
         l.controller().ArmWatchdog();
         ASSERT_TRUE(l.WaitMark("launch_window_force_released"));
       },
       [this](Launch& l) {
         EXPECT_EQ(l.w().shows, 1);
         EXPECT_EQ(l.w().marks.Names(), (Strings{"fallback_surface_unavailable", "launch_window_force_released"}));
         EXPECT_EQ(Lines("[warn] app: launch: native fallback surface unavailable; releasing an unpainted window "
                         "err=\"display gone\""),
                   1u)
             << Log();
       }},
      {"priming that fails is tried again on the next surface-ready",
       {},
       [](Launch& l) {
         l.w().window.prime_failures = 1;
         l.Page("zolt:launch-surface-ready");
         ASSERT_TRUE(Eventually([&] { return l.w().window.Calls().size() == 1; }));
         l.Page("zolt:launch-surface-ready");
         ASSERT_TRUE(Eventually([&] { return l.PrimedAtPage(); }));
         l.Page("zolt:launch-surface-ready");
         ASSERT_TRUE(Eventually([&] { return l.PrimedAtPage(2); }));
       },
       [](Launch& l) {
         EXPECT_EQ(l.w().window.Calls(), (Strings{"prime", "prime"}));  // Once proven, never again.
         EXPECT_EQ(l.w().marks.Names(), Strings{"launch_window_primed"});
         EXPECT_FALSE(l.PrimedAtPage(3));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    from_ = sink_.Writes().size();  // Each case reads only its own lines.
    Launch launch(c.setup);
    launch.Listen();
    c.run(launch);
    c.check(launch);
  }
}

TEST_F(LaunchWindowTest, RendererHeartbeatsFromThePage) {
  constexpr char kSilent[] = "[warn] app: renderer watchdog: visible page silent for ";
  Launch launch({});
  launch.Listen();
  // Waits for `n` more judging ticks.
  const auto ticks = [&](int n) {
    const int until = launch.w().shutdown_asked + n;
    return Eventually([&] { return launch.w().shutdown_asked >= until; });
  };

  launch.Page("zolt:renderer-heartbeat", json::array({1712.0, 1}));
  ASSERT_TRUE(SeeLine(kSilent)) << Log();
  EXPECT_TRUE(SeeLine("; its web content is presumed dead")) << Log();
  ASSERT_TRUE(ticks(20));
  EXPECT_EQ(Lines(kSilent), 1u) << Log();  // Once per silence.

  launch.Page("zolt:renderer-heartbeat", json::array({1712.0, 1}));  // A repeat changes nothing.
  launch.Page("zolt:renderer-heartbeat", json::array({1712.0, 2}));
  ASSERT_TRUE(SeeLine("[warn] app: renderer heartbeat is back")) << Log();
  EXPECT_EQ(Lines("renderer heartbeat is back"), 1u) << Log();

  launch.Page("zolt:renderer-hidden", json::array({1712.0, 3}));
  ASSERT_TRUE(ticks(30));  // Three times the silence that counts.
  EXPECT_EQ(Lines(kSilent), 1u) << Log();  // A hidden page is not judged.

  launch.Page("zolt:renderer-heartbeat", json::array({"not", "numbers"}));  // Taken all the same.
  EXPECT_TRUE(Eventually([&] { return Lines(kSilent) == 2; })) << Log();
}

}  // namespace
}  // namespace zolt::launchwindow
