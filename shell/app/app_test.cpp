#include "shell/app/app.h"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "backend/platform/cdp/processes_testing.h"
#include "backend/primitives/sysproc/procfs.h"
#include "shell/assetserver/asset_server.h"
#include "shell/preflight/preflight.h"
#include "testsupport/temp_home.h"

namespace zolt::shell::app {
namespace {

TEST(MergeDefaults, FillsDefaultsAndKeepsTheSizeInsideItsLimits) {
  const struct {
    const char* name;
    App options;
    int width, height, min_width;
  } cases[] = {
      {"nothing set", {}, 1024, 768, 0},
      {"maximum below minimum", {.width = 1000, .min_width = 800, .max_width = 600}, 600, 768, 600},
      {"minimum above the default", {.width = 0, .min_width = 1200}, 1200, 768, 1200},
      {"height over its maximum", {.height = 900, .max_height = 500}, 1024, 500, 0},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    MergeDefaults(c.options);
    EXPECT_EQ(c.options.width, c.width);
    EXPECT_EQ(c.options.height, c.height);
    EXPECT_EQ(c.options.min_width, c.min_width);
  }
}

TEST(MergeDefaults, DefaultsTheRestAndEscapesOnlyTheDragNames) {
  App options{.css_drag_property = "--x<y>", .css_drag_value = "a'b&\"",
              .drag_and_drop = DragAndDrop{.css_drop_value = "a'b"}};
  MergeDefaults(options);
  EXPECT_EQ(options.css_drag_property, "--x&lt;y&gt;");
  EXPECT_EQ(options.css_drag_value, "a&#39;b&amp;&#34;");
  EXPECT_EQ(options.drag_and_drop->css_drop_property, "--pavix-drop-target");
  EXPECT_EQ(options.drag_and_drop->css_drop_value, "a'b");
  ASSERT_TRUE(options.background_colour.has_value());
  EXPECT_EQ(options.background_colour->r + options.background_colour->g + options.background_colour->b +
                options.background_colour->a,
            4 * 255);
  EXPECT_NE(options.logger, nullptr);
  EXPECT_EQ(options.log_level, shelllog::LogLevel::kInfo);
  EXPECT_EQ(options.log_level_production, shelllog::LogLevel::kError);

  App plain;
  MergeDefaults(plain);
  EXPECT_EQ(plain.css_drag_property, "--pavix-draggable");
  EXPECT_EQ(plain.css_drag_value, "drag");
  EXPECT_EQ(plain.drag_and_drop->css_drop_value, "drop");
}

TEST(CrashedTargetOf, NamesTheKindReasonAndExitCodeOfACrashedTarget) {
  const std::set<std::string> frames = {"FRAME"};
  const struct {
    const char* name;
    nlohmann::json params;
    std::optional<std::tuple<int, int, std::int32_t>> want;
  } cases[] = {
      {"page crashed", {{"targetId", "PAGE"}, {"status", "crashed"}, {"errorCode", 139}}, {{1, 3, 139}}},
      {"page killed", {{"targetId", "PAGE"}, {"status", "killed"}, {"errorCode", 9}}, {{1, 2, 9}}},
      {"page out of memory", {{"targetId", "PAGE"}, {"status", "oom"}, {"errorCode", 0}}, {{1, 5, 0}}},
      {"page failed to launch", {{"targetId", "PAGE"}, {"status", "failed to launch"}}, {{1, 4, 0}}},
      {"page ended otherwise", {{"targetId", "PAGE"}, {"status", "abnormal"}, {"errorCode", 1}}, {{1, 0, 1}}},
      {"frame crashed", {{"targetId", "FRAME"}, {"status", "crashed"}, {"errorCode", -11}}, {{3, 3, -11}}},
      {"another target", {{"targetId", "OTHER"}, {"status", "crashed"}}, std::nullopt},
      {"no target", {{"status", "crashed"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<CrashedTarget> got = CrashedTargetOf(c.params, "PAGE", frames);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(std::make_tuple(got->kind, got->reason, got->exit_code), *c.want);
    }
  }
  EXPECT_FALSE(CrashedTargetOf({{"targetId", ""}}, "", {}).has_value()) << "before the page is open";
}

// Options that start a headless browser on a one-page frontend in `home`.
App HeadlessOptions(const testsupport::TempHome& home) {
  return {.title = "test",
          .assets = assetserver::Files{{"index.html", "<html><head></head><body>shell</body></html>"}},
          .linux_options = {.webview_user_data_path = home.agent_home() / "desktop" / "webview",
                            .headless_for_test = true}};
}

// Processes still running that were started for `home`, or are this test's
// children.
std::set<pid_t> LeftOver(const testsupport::TempHome& home) {
  std::set<pid_t> left = cdp::LiveProcessesForTest(0, home.root().string());
  auto all = sysproc::ListProcesses();
  if (!all) return {-1};
  for (const sysproc::ProcStat& stat : *all) {
    if (!stat.Exited() && stat.ppid == ::getpid()) left.insert(stat.pid);
  }
  return left;
}

TEST(Run, FailsBeforeAnythingStartsWhenChromiumOrTheAssetsAreMissing) {
  testsupport::TempHome home;
  const auto with = [&](auto change) {
    App options = HeadlessOptions(home);
    change(options);
    return options;
  };
  const struct {
    const char* name;
    App options;
    std::string error;
  } cases[] = {
      {"browser binary nowhere",
       with([&](App& o) { o.linux_options.browser_binary = (home.root() / "nowhere" / "chromium").string(); }),
       "chromium is not installed; install the Debian package chromium"},
      {"no assets, handler or middleware",
       with([](App& o) {
         o.assets.reset();
         o.asset_server = assetserver::Options{};
       }),
       "AssetServer options invalid: either Assets, Handler or Middleware must be set"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> called = 0;
    c.options.on_startup = [&](const runtime::Context&) { ++called; };
    c.options.on_shutdown = [&](const runtime::Context&) { ++called; };
    auto ran = app::Run(std::move(c.options));
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().Text(), c.error);
    EXPECT_EQ(called, 0);
    EXPECT_TRUE(LeftOver(home).empty());
  }
}

TEST(Run, LoadsThePageAndASigtermEndsItAfterOnShutdown) {
  testsupport::TempHome home;
  App options = HeadlessOptions(home);
  std::atomic<int> started = 0, dom_ready = 0, shut_down = 0;
  std::atomic<bool> had_events = false;
  options.on_startup = [&](const runtime::Context& ctx) {
    had_events = ctx.events != nullptr && ctx.build_type == "production";
    ++started;
  };
  options.on_dom_ready = [&](const runtime::Context&) {
    ++dom_ready;
    // The second signal must be absorbed, not end the process.
    ::kill(::getpid(), SIGTERM);
    ::kill(::getpid(), SIGTERM);
  };
  options.on_shutdown = [&](const runtime::Context&) {
    // Every lifecycle task has returned, and the browser is gone.
    EXPECT_EQ(started, 1);
    EXPECT_EQ(dom_ready, 1);
    EXPECT_TRUE(LeftOver(home).empty());
    ++shut_down;
  };
  auto ran = app::Run(std::move(options));
  ASSERT_TRUE(ran.has_value()) << ran.error().Text();
  EXPECT_TRUE(had_events);
  EXPECT_EQ(shut_down, 1);
  EXPECT_TRUE(LeftOver(home).empty());
}

TEST(Application, QuitEndsRunAndOnDomReadyFollowsEveryStartPageLoad) {
  testsupport::TempHome home;
  App options = HeadlessOptions(home);
  // The page reloads itself once after its first load.
  (*options.assets)["index.html"] =
      "<html><head></head><body><script>addEventListener('load', () => setTimeout(() => {"
      " if (!sessionStorage.reloaded) { sessionStorage.reloaded = '1'; location.reload(); } }, 0));"
      "</script></body></html>";
  std::unique_ptr<Application> app;
  std::atomic<int> dom_ready = 0;
  options.on_dom_ready = [&](const runtime::Context&) {
    if (++dom_ready == 2) app->Quit();
  };
  std::atomic<int> shut_down = 0;
  options.on_shutdown = [&](const runtime::Context&) { ++shut_down; };
  auto created = Application::Create(std::move(options));
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  app = std::move(*created);
  auto ran = app->Run();
  ASSERT_TRUE(ran.has_value()) << ran.error().Text();
  EXPECT_EQ(dom_ready, 2);
  EXPECT_EQ(shut_down, 1);
  EXPECT_TRUE(LeftOver(home).empty());
}

}  // namespace
}  // namespace zolt::shell::app
