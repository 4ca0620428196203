// The end of the App: the before-close hook and the visual shutdown over a
// recording window, the teardown's log and its owners, and the exit guard
// ending a child process whose teardown hangs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/listener.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/appwiring/apphost/app.h"
#include "backend/appwiring/apphost/app_testing.h"
#include "backend/appwiring/apphost/shell_testing.h"
#include "backend/appwiring/apphost/desktop_log.h"
#include "backend/appwiring/apphost/relaunch.h"
#include "backend/modules/session/metaapi/session_meta_api.h"
#include "backend/primitives/applog/capture_testing.h"
#include "shell/events/events.h"
#include "shell/runtime/frontend_testing.h"
#include "shell/shelllog/shelllog.h"
#include "testsupport/child_process.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"

extern char** environ;

namespace zolt::apphost {
namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;
using testsupport::TempHome;

using Shell = ShellForTest;

// The relaunch the teardown runs; never armed here.
void CaptureRelaunch() {
  static char program[] = "quit_test";
  static char* argv[] = {program, nullptr};
  CaptureRelaunchState(1, argv, environ);
}

// What the App asked of the process: exits and log closes.
struct Ends {
  QuitOptions Options(std::chrono::nanoseconds guard = 30s) {
    return {.exit =
                [this](int code) {
                  const std::lock_guard lock(mu);
                  exits.push_back(code);
                },
            .close_log =
                [this] {
                  const std::lock_guard lock(mu);
                  ++log_closes;
                },
            .exit_guard_budget = guard};
  }
  std::mutex mu;
  std::vector<int> exits;  // Guarded by mu.
  int log_closes = 0;      // Guarded by mu.
};

// The lines of `log` that hold `text`.
std::vector<std::string> LinesWith(const std::string& log, std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    if (line.find(text) != std::string::npos) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

class QuitTest : public applog::CapturedLogTest {
 protected:
  void SetUp() override {
    applog::CapturedLogTest::SetUp();
    CaptureRelaunch();
  }
};

TEST_F(QuitTest, AGrantedCloseHidesTheWindowOnceAndEndsTheQuitContext) {
  const struct {
    const char* name;
    bool updater_handoff;
    std::size_t fail_opens;  // The gate's "no_host" warnings.
  } cases[] = {
      {"updater hands over to its installer", true, 0},
      {"no page hosts the handshake", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = sink_.All().size();
    Shell shell;
    Ends ends;
    App app(false, ends.Options());  // Not booted: no engine to stop.
    app.Startup(shell.ctx);
    const ctx::Context quit = app.QuitContext();
    ASSERT_FALSE(quit.Done());
    if (c.updater_handoff) app.MarkUpdaterHandoff();

    EXPECT_FALSE(app.BeforeClose(shell.ctx));
    EXPECT_TRUE(quit.Done());
    EXPECT_EQ(shell.Count("WindowHide"), 1u);
    const std::string log = sink_.All().substr(before);
    EXPECT_EQ(LinesWith(log, "shutdown window hidden").size(), 1u) << log;
    EXPECT_EQ(LinesWith(log, "quit: renderer gate failed open").size(), c.fail_opens) << log;
    EXPECT_EQ(LinesWith(log, "reason=no_host").size(), c.fail_opens) << log;
    // The close went through at once: the page was never asked.
    for (const std::string& script : shell.frontend.Scripts()) {
      EXPECT_EQ(script.find("zolt:quit:session-probe"), std::string::npos) << script;
    }
    // A second close request finds the visual shutdown done.
    EXPECT_FALSE(app.BeforeClose(shell.ctx));
    EXPECT_EQ(shell.Count("WindowHide"), 1u);

    app.Shutdown(shell.ctx);
    EXPECT_EQ(shell.Count("WindowHide"), 1u);
    // The gate stands aside once the teardown began.
    EXPECT_FALSE(app.BeforeClose(shell.ctx));
    const std::lock_guard lock(ends.mu);
    EXPECT_TRUE(ends.exits.empty());
  }
}

TEST_F(QuitTest, BeforeStartupThereIsNoWindowToHide) {
  Ends ends;
  App app(false, ends.Options());
  Shell shell;
  EXPECT_FALSE(app.BeforeClose(shell.ctx));
  // No window context: nothing is hidden and the guard is not armed yet.
  EXPECT_FALSE(app.QuitContext().Done());
  EXPECT_TRUE(LinesWith(sink_.All(), "shutdown window hidden").empty()) << sink_.All();
  EXPECT_EQ(shell.Count("WindowHide"), 0u);
}

TEST_F(QuitTest, HideAndQuitReachTheWindowOnlyOnceTheShellIsThere) {
  Shell shell;
  Ends ends;
  App app(false, ends.Options());
  app.Hide();
  app.Quit();
  EXPECT_TRUE(shell.frontend.Calls().empty());
  EXPECT_EQ(app.BrowserPaneWindowState(), "visible");

  app.Startup(shell.ctx);
  app.Hide();
  EXPECT_EQ(shell.Count("WindowHide"), 1u);
  EXPECT_EQ(app.BrowserPaneWindowState(), "hidden");
  app.Quit();
  EXPECT_EQ(shell.Count("Quit"), 1u);
  // Asking to quit grants nothing by itself: the shell's close request does.
  EXPECT_FALSE(app.QuitContext().Done());
  app.Shutdown(shell.ctx);
}

TEST_F(QuitTest, TheTeardownStopsTheEngineRunsEveryOwnerOnceLogsEachAndClosesTheLog) {
  // The engine is the stand-in, on a port of its own.
  ScopedEnv env;
  env.Set("ZOLT_CLI_BIN", std::string(ZOLT_ENGINE_STANDIN));
  env.Set("ZOLT_STANDIN_TEST", "1");
  env.Set("ZOLT_SAFE_BOOT", std::nullopt);
  env.Set("ZOLT_HUB_HEARTBEAT", std::nullopt);
  env.Set("ZOLT_TEST_DEFAULT_GATEWAY_PORT", std::to_string(sidecar::PickUnusedLoopbackPort().value_or(0)));
  TempHome home;
  // No managed OfficeCLI install from the release mirrors.
  env.Set("ZOLT_MANAGED_SETTINGS", home.Write("managed-settings.json", kOfficeStartupOff).string());
  Shell shell;
  Ends ends;
  App app(false, ends.Options());
  ASSERT_TRUE(app.Boot("1.0.0-test").has_value());
  app.Startup(shell.ctx);
  const std::shared_ptr<sidecar::Supervisor> supervisor = app.runtime().supervisor.Get();
  ASSERT_NE(supervisor, nullptr);
  ASSERT_TRUE(supervisor->WaitForRunning(1min)) << sink_.All();
  std::atomic<int> runs = 0;
  app.AddShutdownOwnerForTest({.name = "counted", .critical = false, .run = [&](const ctx::Context&) {
                                 ++runs;
                                 return std::optional<Error>();
                               }});
  app.AddShutdownOwnerForTest({.name = "failing", .critical = false, .run = [](const ctx::Context&) {
                                 return std::optional<Error>(Error("flush refused"));
                               }});
  app.AddShutdownOwnerForTest({.name = "absent", .critical = false, .run = nullptr});
  EXPECT_FALSE(app.ShutdownStarted());
  // A debounced change made just before the quit reaches the file through the
  // "session_meta" owner.
  const std::shared_ptr<sessionmetaapi::SessionMetaAPI> meta = app.runtime().session_meta.Get();
  ASSERT_NE(meta, nullptr);
  ASSERT_TRUE(meta->SetPinned("s-quit", true).has_value());
  const std::filesystem::path meta_file = app.runtime().boot_result.Get()->agent_dir / "desktop" / "session_meta.json";

  app.Shutdown(shell.ctx);
  EXPECT_TRUE(app.ShutdownStarted());
  EXPECT_TRUE(app.QuitContext().Done());
  // The teardown hides the window itself when no granted quit did.
  EXPECT_EQ(shell.Count("WindowHide"), 1u);
  const std::string log = sink_.All();
  const std::vector<std::string> order = {"shutdown started", "shutdown window hidden",
                                          "shutdown: shell transitions invalidated", "shutdown owner complete",
                                          "shutdown complete"};
  std::size_t at = 0;
  for (const std::string& line : order) {
    const std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }
  const struct {
    const char* owner;
    const char* result;
  } owners[] = {
      {"workspace_authority", "completed"}, {"task_transfer", "completed"},  {"cloud_sync", "completed"},
      {"hosted_sessions", "completed"},     {"remote_control", "completed"}, {"larkcli", "completed"},
      {"managed_settings_watch", "completed"}, {"session_mcp", "completed"},  {"worktree", "completed"},
      {"code_processes", "completed"},
      {"session_title_relay", "completed"},   {"integration_relay", "completed"},    {"session_meta", "completed"},
      {"sidecar_process_group", "completed"}, {"counted", "completed"},          {"failing", "error"},
      {"absent", "skipped"},
  };
  const std::vector<std::string> complete = LinesWith(log, "shutdown owner complete");
  ASSERT_EQ(complete.size(), std::size(owners)) << log;
  for (std::size_t i = 0; i < complete.size(); ++i) {
    SCOPED_TRACE(owners[i].owner);
    EXPECT_NE(complete[i].find(std::string("owner=") + owners[i].owner + " "), std::string::npos) << complete[i];
    EXPECT_NE(complete[i].find(std::string("result=") + owners[i].result), std::string::npos) << complete[i];
  }
  EXPECT_EQ(LinesWith(log, "shutdown owner incomplete").size(), 1u) << log;
  EXPECT_TRUE(LinesWith(log, "shutdown budget exceeded").empty()) << log;
  EXPECT_TRUE(LinesWith(log, "skipping daemon re-arm").empty()) << log;
  // Closed for good: the engine cannot come back.
  EXPECT_FALSE(supervisor->Start().has_value());
  std::ifstream meta_in(meta_file);
  ASSERT_TRUE(meta_in.is_open()) << meta_file;
  const nlohmann::json stored = nlohmann::json::parse(meta_in, nullptr, false);
  ASSERT_FALSE(stored.is_discarded()) << meta_file;
  ASSERT_TRUE(stored.contains("entries") && stored["entries"].contains("s-quit")) << stored.dump();
  EXPECT_GT(stored["entries"]["s-quit"].value("pinned_at", std::int64_t{0}), 0) << stored.dump();

  // The shell calls the hook again: it only says so.
  const std::size_t before = sink_.All().size();
  app.Shutdown(shell.ctx);
  EXPECT_EQ(runs.load(), 1);
  const std::string again = sink_.All().substr(before);
  EXPECT_EQ(LinesWith(again, "shutdown already running; ignoring duplicate lifecycle callback").size(), 1u) << again;
  EXPECT_TRUE(LinesWith(again, "shutdown started").empty()) << again;
  const std::lock_guard lock(ends.mu);
  EXPECT_EQ(ends.log_closes, 1);
  EXPECT_TRUE(ends.exits.empty());
}

// Stands for the 30 s of the exit guard; the owner that never returns is the
// fault the guard exists for.
constexpr auto kGuardBudget = 1s;

// Runs the teardown with an owner that never returns, logging to a desktop
// log in args[0]; the exit guard is to end the process.
ZOLT_CHILD_ROUTINE(TeardownWithAHangingOwner) {
  CaptureRelaunch();
  std::unique_ptr<DesktopLog> log = InitDesktopLog(args.at(0));
  if (log == nullptr) return 3;
  DesktopLog* raw = log.get();
  App app(false, {.exit = [raw](int code) { CloseLogAndExit(raw, code); },
                  .close_log = [raw] { raw->Close(); },
                  .exit_guard_budget = kGuardBudget});
  std::mutex never;
  std::condition_variable forever;
  app.AddShutdownOwnerForTest({.name = "never_returns", .critical = true, .run = [&](const ctx::Context&) {
                                 std::unique_lock lock(never);
                                 forever.wait(lock, [] { return false; });
                                 return std::optional<Error>();
                               }});
  app.Shutdown(shell::runtime::Context{});
  return 4;  // The teardown returned: the guard did not act.
}

TEST(QuitExitGuard, EndsAHangingTeardownWithCode0AtItsBudgetWithTheLogFlushed) {
  TempHome home;
  const std::filesystem::path logs = home.root() / "logs";
  const auto start = std::chrono::steady_clock::now();
  auto child = testsupport::SpawnChildRoutine("TeardownWithAHangingOwner", {logs.string()});
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  auto status = child->Wait();
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_EQ(status->code, 0) << status->Text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, kGuardBudget);

  const std::string log = TempHome::Read(logs / "desktop.log").value_or("");
  EXPECT_EQ(LinesWith(log, "shutdown started").size(), 1u) << log;
  EXPECT_EQ(LinesWith(log, "teardown exceeded its budget; forcing exit so the app can be launched again").size(), 1u)
      << log;
  // The report names what the teardown was still waiting for.
  const std::vector<std::string> dump = LinesWith(log, "[quit-exit-guard]");
  ASSERT_EQ(dump.size(), 1u) << log;
  EXPECT_NE(dump[0].find("never_returns"), std::string::npos) << dump[0];
  EXPECT_EQ(dump[0].find("workspace_authority"), std::string::npos) << dump[0];
  EXPECT_TRUE(LinesWith(log, "shutdown complete").empty()) << log;
}

}  // namespace
}  // namespace zolt::apphost
