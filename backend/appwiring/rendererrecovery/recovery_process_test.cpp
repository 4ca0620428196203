// Renderer recovery end to end: the shell on headless Chromium with the
// recovery Logger as its host; renderers and the browser are SIGKILLed for
// real. The recovery window is observed through the surface seam.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/appwiring/rendererrecovery/logger.h"
#include "backend/appwiring/rendererrecovery/recovery_testing.h"
#include "backend/platform/cdp/processes_testing.h"
#include "backend/primitives/applog/capture_testing.h"
#include "backend/primitives/safego/safego.h"
#include "backend/primitives/sysproc/procfs.h"
#include "shell/app/app.h"
#include "shell/bindings/bindings.h"
#include "testsupport/temp_home.h"

namespace zolt::rendererrecovery {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The page echoes through a bound method: "loaded <generation or ->" on
// every load; a reload marked with a generation posts its ready message
// (unless the page is told not to), then echoes "recovered <generation>" and,
// with the answer of that call, "answered <answer>".
std::string Page(bool sends_ready) {
  return std::string(R"(<html><head></head><body><script>
addEventListener('load', function () {
  var echo = window.zolt.bindings.Probe.Echo;
  var m = /[?&]zoltRecoveryGeneration=([0-9]+)/.exec(location.search);
  echo('loaded ' + (m ? m[1] : '-'));
  if (!m) return;
)") + (sends_ready ? "  chrome.webview.postMessage('zolt:renderer-ready:' + m[1]);\n" : "") +
         R"(  echo('recovered ' + m[1]).then(function (v) { echo('answered ' + v); });
});
</script></body></html>)";
}

class RecoveryProcessTest : public applog::CapturedLogTest {
 protected:
  // Echo(text) -> "echo:" + text, recording the text.
  shell::bindings::BoundObject Probe() {
    shell::bindings::BoundObject object{.address = this, .package = "bindings", .type_name = "Probe", .methods = {}};
    object.methods.push_back(
        {.name = "Echo", .make = [this](shell::bindings::BoundedMethodPath path) {
           shell::bindings::BoundMethod method{.path = std::move(path),
                                               .inputs = {{"string"}},
                                               .outputs = {{"string"}},
                                               .decode = [](std::span<const json> raw) -> Result<shell::bindings::DecodedArgs> {
                                                 return std::make_shared<std::string>(raw[0].get<std::string>());
                                               },
                                               .invoke = [this](shell::bindings::DecodedArgs& args) {
                                                 const std::string text = *std::static_pointer_cast<std::string>(args);
                                                 {
                                                   std::lock_guard lock(mu_);
                                                   echoes_.push_back(text);
                                                 }
                                                 cv_.notify_all();
                                                 return shell::bindings::CallOutcome{.value = json("echo:" + text), .error = std::nullopt};
                                               }};
           return method;
         }});
    return object;
  }

  // Waits up to a minute for the echo `text`.
  bool AwaitEcho(const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return std::find(echoes_.begin(), echoes_.end(), text) != echoes_.end(); });
  }
  bool AwaitShown(std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      {
        std::lock_guard lock(surface_->mu);
        if (surface_->shown.size() >= count) return true;
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 20ms);
    }
  }

  // The browser's process group: the one of the process started on our profile.
  pid_t BrowserGroup() {
    for (pid_t pid : cdp::LiveProcessesForTest(0, "--user-data-dir=" + profile_.string())) {
      if (auto stat = sysproc::ReadProcStat(pid)) return stat->pgrp;
    }
    return 0;
  }
  // SIGKILLs the browser's renderer processes; how many there were.
  int KillRenderers() {
    const pid_t group = BrowserGroup();
    int killed = 0;
    if (group <= 0) return 0;
    for (pid_t pid : cdp::LiveProcessesForTest(group, std::string(1, '\0'))) {
      auto stat = sysproc::ReadProcStat(pid);
      if (!stat || stat->pgrp != group) continue;
      if (cdp::CmdlineForTest(pid).find("--type=renderer") == std::string::npos) continue;
      killed += ::kill(pid, SIGKILL) == 0 ? 1 : 0;
    }
    return killed;
  }

  static std::string Gen(std::uint64_t incarnation, std::uint64_t n) { return std::to_string((incarnation << 32) | n); }

  // Runs the shell with the recovery Logger until `scenario` (on a task of
  // its own, once the shell started) returns; then quits it.
  void RunShell(const std::string& page, Policy policy, const std::function<void()>& scenario) {
    profile_ = home_.agent_home() / "desktop" / "webview";
    std::unique_ptr<shell::app::Application> app;
    surface_ = std::make_shared<RecordingSurfaceForTest::Shared>();
    logger_ = Logger::New({.logger = std::make_shared<shell::shelllog::DefaultOutput>(),
                           .stopping = [] { return false; },
                           .quit = [&app] { app->Quit(); },
                           .open_logs = [] { return Ok(); },
                           .surface = std::make_unique<RecordingSurfaceForTest>(surface_),
                           .policy = policy});
    shell::app::App options{
        .title = "test",
        .assets = assetserver::Files{{"index.html", page}},
        .logger = logger_,
        .on_startup = [&](const shell::runtime::Context&) {
          safego::Go("recovery scenario", [&] {
            struct Quit {
              shell::app::Application& app;
              ~Quit() { app.Quit(); }
            } quit{*app};
            scenario();
          });
        },
        .bind = {Probe()},
        .linux_options = {.webview_user_data_path = profile_, .headless_for_test = true}};
    auto created = shell::app::Application::Create(std::move(options));
    ASSERT_TRUE(created.has_value()) << created.error().Text();
    app = std::move(*created);
    (void)app->Run();  // A browser that was killed may not close cleanly.
    app.reset();
    EXPECT_TRUE(cdp::LiveProcessesForTest(0, profile_.string()).empty());
  }

  testsupport::TempHome home_;
  std::filesystem::path profile_;
  std::shared_ptr<RecordingSurfaceForTest::Shared> surface_;
  std::shared_ptr<Logger> logger_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> echoes_;  // Guarded by mu_.
};

TEST_F(RecoveryProcessTest, AKilledRendererIsReloadedWithItsGenerationAndAnswersBoundCallsAgain) {
  RunShell(Page(true), kPolicy, [&] {
    ASSERT_TRUE(AwaitEcho("loaded -"));
    ASSERT_GT(KillRenderers(), 0);
    const std::string generation = Gen(1, 1);
    ASSERT_TRUE(AwaitEcho("loaded " + generation));
    ASSERT_TRUE(AwaitEcho("answered echo:recovered " + generation));
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (sink_.All().find("application document recovered") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 20ms);
    }
  });
  const std::string log = sink_.All();
  EXPECT_NE(log.find("[be][error] renderer_recovery: native process failed kind=1 reason=2 exit_code=9"), std::string::npos) << log;
  EXPECT_NE(log.find("[be][info] renderer_recovery: application document recovered"), std::string::npos) << log;
  EXPECT_TRUE(surface_->shown.empty());
}

TEST_F(RecoveryProcessTest, ThreeCrashesWithinAMinuteReloadTwiceThenShowTheWindow) {
  RunShell(Page(true), kPolicy, [&] {
    ASSERT_TRUE(AwaitEcho("loaded -"));
    for (std::uint64_t n : {1, 3}) {
      ASSERT_GT(KillRenderers(), 0);
      ASSERT_TRUE(AwaitEcho("answered echo:recovered " + Gen(1, n))) << n;
    }
    ASSERT_GT(KillRenderers(), 0);
    ASSERT_TRUE(AwaitShown(1));
  });
  ASSERT_EQ(surface_->shown.size(), 1u);
  EXPECT_TRUE(surface_->shown[0].can_retry);
  const std::string log = sink_.All();
  EXPECT_NE(log.find("native recovery unavailable kind=1"), std::string::npos) << log;
}

TEST_F(RecoveryProcessTest, APageThatNeverReportsReadyGetsTheWindowAfterTheTimeout) {
  Policy policy = kPolicy;
  policy.timeout = 1500ms;  // 15 s, scaled.
  RunShell(Page(false), policy, [&] {
    ASSERT_TRUE(AwaitEcho("loaded -"));
    ASSERT_GT(KillRenderers(), 0);
    ASSERT_TRUE(AwaitEcho("loaded " + Gen(1, 1)));
    ASSERT_TRUE(AwaitShown(1));
  });
  ASSERT_EQ(surface_->shown.size(), 1u);
  EXPECT_TRUE(surface_->shown[0].can_retry);
  EXPECT_EQ(sink_.All().find("application document recovered"), std::string::npos);
}

TEST_F(RecoveryProcessTest, AKilledBrowserGetsTheWindowWithoutReload) {
  RunShell(Page(true), kPolicy, [&] {
    ASSERT_TRUE(AwaitEcho("loaded -"));
    const pid_t group = BrowserGroup();
    ASSERT_GT(group, 0);
    ASSERT_EQ(::kill(group, SIGKILL), 0);
    ASSERT_TRUE(AwaitShown(1));
  });
  ASSERT_EQ(surface_->shown.size(), 1u);
  EXPECT_FALSE(surface_->shown[0].can_retry);
  EXPECT_NE(sink_.All().find("native process failed kind=0 reason=-1 exit_code=0"), std::string::npos);
}

}  // namespace
}  // namespace zolt::rendererrecovery
