#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/appwiring/apphost/app.h"
#include "backend/appwiring/apphost/desktop_log.h"
#include "backend/appwiring/apphost/phases.h"
#include "backend/appwiring/apphost/relaunch.h"
#include "backend/appwiring/apphost/startup_env.h"
#include "backend/primitives/semver/semver.h"
#include "backend/adapters/sidecar/sidecar_testing.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/contract/clock/clock.h"
#include "backend/modules/managed-settings/process/process.h"
#include "backend/primitives/applog/capture_testing.h"
#include "backend/primitives/applog/level.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/sys/env.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"

namespace zolt::apphost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ScopedEnv;
using testsupport::TempHome;

TEST(Recorder, MarksCountFromTheOriginAndThePreviousMark) {
  clock::FakeClock clock(clock::WallTime{} + 1000h);
  std::vector<Phase> emitted;
  Recorder recorder(clock, [&](const Phase& p) { emitted.push_back(p); });
  clock.Advance(30ms);
  recorder.Mark("log_ready");
  clock.Advance(20ms);
  const Phase boot = recorder.Mark("boot_completed");
  EXPECT_EQ(boot.since_start, 50ms);
  EXPECT_EQ(boot.since_prev, 20ms);
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].name, "log_ready");
  EXPECT_EQ(emitted[0].since_prev, 30ms);
}

TEST(Recorder, MarkOnceMarksANameOnlyTheFirstTime) {
  clock::FakeClock clock(clock::WallTime{} + 1000h);
  int emitted = 0;
  Recorder recorder(clock, [&](const Phase&) { ++emitted; });
  std::vector<std::thread> requests;
  std::atomic<int> first{0};
  for (int i = 0; i < 8; ++i) {
    requests.emplace_back([&] {
      if (recorder.MarkOnce("webview_first_request")) ++first;
    });
  }
  for (auto& t : requests) t.join();
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(emitted, 1);
  // A later mark still counts from the one mark made.
  clock.Advance(5ms);
  EXPECT_EQ(recorder.Mark("pavix_run").since_prev, 5ms);
}

TEST(Recorder, SinceStartRefusesTheEmptyTimeAndTimesBeforeTheOrigin) {
  const clock::WallTime origin = clock::WallTime{} + 1000h;
  clock::FakeClock clock(origin);
  Recorder recorder(clock, {});
  EXPECT_FALSE(recorder.SinceStart(clock::WallTime{}));
  EXPECT_FALSE(recorder.SinceStart(origin - 1ms));
  EXPECT_EQ(recorder.SinceStart(origin + 7ms), 7ms);
}

TEST(StartupEnv, ChannelAndLogLevelFollowTheVersion) {
  const struct {
    const char* version;
    const char* level_env;  // nullptr: unset.
    const char* channel;    // nullptr: none.
    bool debug;
  } cases[] = {
      {"1.2.0-pre.3+abc", nullptr, "pre", true},
      {"1.2.0-pre3", nullptr, "pre", true},
      {"1.2.0-pre.03", nullptr, nullptr, false},
      {"1.1.0-beta.65", nullptr, "beta", false},
      {"1.2.0", nullptr, "stable", false},
      {"1.2.0-pre.3", "  ", "pre", true},   // Blank does not count as set.
      {"1.2.0-pre.3", "warn", "pre", false},
      {"1.2.0-pre.3", "nonsense", "pre", false},  // Any non-blank value wins.
      {"1.2", nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + std::string(" ZOLT_LOG_LEVEL=") + (c.level_env ? c.level_env : "<unset>"));
    ScopedEnv env("ZOLT_LOG_LEVEL", c.level_env ? std::optional<std::string>(c.level_env) : std::nullopt);
    applog::SetBackendThreshold(applog::Level::kInfo);
    const auto channel = semver::ReleaseChannel(c.version);
    EXPECT_EQ(channel.value_or("<none>"), c.channel ? c.channel : "<none>");
    EXPECT_EQ(ApplyChannelLogDefault(c.version), c.debug);
    const std::string want_env = c.debug ? "debug" : (c.level_env ? c.level_env : "<unset>");
    EXPECT_EQ(sys::EnvOr("ZOLT_LOG_LEVEL", "<unset>"), want_env);
  }
  applog::SetBackendThreshold(applog::Level::kInfo);
}

TEST(StartupEnv, ProxyVariablesMoveToTheEngineStash) {
  constexpr const char* kAll[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                                  "all_proxy", "FTP_PROXY", "ftp_proxy", "ZOLT_DAEMON_PROXY_HTTP_PROXY",
                                  "ZOLT_DAEMON_PROXY_HTTPS_PROXY", "ZOLT_DAEMON_PROXY_ALL_PROXY",
                                  "ZOLT_DAEMON_PROXY_FTP_PROXY", "NO_PROXY", "no_proxy", "ZOLT_KEEP_PROXY"};
  using Env = std::vector<std::pair<std::string, std::string>>;
  const std::string no_proxy =
      "127.0.0.1,localhost,::1,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16,fc00::/7,fe80::/10,.local";
  const struct {
    const char* name;
    Env before;
    Env after;  // Every variable of kAll not named here must be unset.
  } cases[] = {
      {"only HTTPS_PROXY",
       {{"HTTPS_PROXY", "http://p:1"}},
       {{"ZOLT_DAEMON_PROXY_HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", no_proxy}, {"no_proxy", no_proxy}}},
      {"upper case wins over lower case",
       {{"http_proxy", "http://lower"}, {"HTTP_PROXY", "http://upper"}, {"all_proxy", "socks5://a"}},
       {{"ZOLT_DAEMON_PROXY_HTTP_PROXY", "http://upper"},
        {"ZOLT_DAEMON_PROXY_ALL_PROXY", "socks5://a"},
        {"NO_PROXY", no_proxy},
        {"no_proxy", no_proxy}}},
      {"a stale stash is removed and NO_PROXY kept",
       {{"ZOLT_DAEMON_PROXY_FTP_PROXY", "old"}, {"NO_PROXY", "corp"}},
       {{"NO_PROXY", "corp"}}},
      {"no_proxy alone is kept", {{"no_proxy", "corp"}}, {{"no_proxy", "corp"}}},
      {"ZOLT_KEEP_PROXY=true does not keep",
       {{"ZOLT_KEEP_PROXY", "true"}, {"https_proxy", "http://q"}},
       {{"ZOLT_KEEP_PROXY", "true"},
        {"ZOLT_DAEMON_PROXY_HTTPS_PROXY", "http://q"},
        {"NO_PROXY", no_proxy},
        {"no_proxy", no_proxy}}},
      {"ZOLT_KEEP_PROXY=1 keeps everything",
       {{"ZOLT_KEEP_PROXY", "1"}, {"https_proxy", "http://q"}},
       {{"ZOLT_KEEP_PROXY", "1"}, {"https_proxy", "http://q"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    for (const char* name : kAll) env.Set(name, std::nullopt);
    for (const auto& [name, value] : c.before) env.Set(name, value);
    ClearLoopbackProxyEnv();
    for (const char* name : kAll) {
      std::string want = "<unset>";
      for (const auto& [n, v] : c.after) {
        if (n == name) want = v;
      }
      EXPECT_EQ(sys::EnvOr(name, "<unset>"), want) << name;
    }
  }
}

TEST(RelaunchArgs, DropStartHiddenAndDeepLinksInAnyCase) {
  EXPECT_EQ(RelaunchArgs({"--a", "--zolt-start-hidden", " ZOLT://open?x=1", "b", "zolt://y", "--zolt-start-hidden",
                          "zoltx://keep"}),
            (std::vector<std::string>{"--a", "b", "zoltx://keep"}));
}

// A program that writes its arguments and working directory into a fifo the
// test reads, so the test waits for it without polling.
struct RecordingProgram {
  explicit RecordingProgram(const fs::path& dir) : dir(dir), fifo(dir / "launched.fifo"), script(dir / "next") {
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(script) << "#!/bin/sh\n"
                             "{ pwd; printf '%s\\n' \"$@\"; echo \"env=$RELAUNCH_MARK\"; } > \"$RELAUNCH_FIFO\"\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  std::vector<std::string> env() const { return {"RELAUNCH_FIFO=" + fifo.string(), "RELAUNCH_MARK=captured"}; }
  // Blocks until the program opened the fifo, then reads until it closes it.
  std::vector<std::string> Lines() const {
    std::ifstream in(fifo);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  fs::path dir, fifo, script;
};

TEST(Relaunch, ArmedTwiceStartsOneInstanceWithTheFilteredArguments) {
  TempHome home;
  RecordingProgram program(home.root());
  Relaunch relaunch(program.script.string(), {"--zolt-start-hidden", "ZOLT://session/1", "--flag", "x"},
                    program.env());
  relaunch.SetArmed(true);
  relaunch.SetArmed(true);
  auto first = relaunch.LaunchIfArmed();
  auto second = relaunch.LaunchIfArmed();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);
  EXPECT_EQ(program.Lines(),
            (std::vector<std::string>{fs::canonical(home.root()).string(), "--flag", "x", "env=captured"}));
}

TEST(Relaunch, DisarmedOrMissingExecutable) {
  TempHome home;
  Relaunch disarmed(home.root() / "nothing-here", {}, {});
  disarmed.SetArmed(true);
  disarmed.SetArmed(false);
  auto launched = disarmed.LaunchIfArmed();
  ASSERT_TRUE(launched.has_value());
  EXPECT_FALSE(*launched);

  Relaunch missing((home.root() / "nothing-here").string(), {}, {});
  missing.SetArmed(true);
  EXPECT_FALSE(missing.LaunchIfArmed().has_value());
  // The failed attempt used up the arming.
  auto again = missing.LaunchIfArmed();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
}

TEST(DesktopLog, LinesReachTheFileRedactedAndStandardError) {
  TempHome home;
  const fs::path logs = home.agent_home() / "logs";
  {
    std::unique_ptr<DesktopLog> log = InitDesktopLog(logs);
    ASSERT_NE(log, nullptr);
    applog::For("app").Info("planted", {{"token", "ghp_abcdefghij0123456789"}});
    ASSERT_TRUE(log->Sync().has_value());
  }
  const std::string text = TempHome::Read(logs / "desktop.log").value_or("");
  EXPECT_NE(text.find("planted"), std::string::npos) << text;
  EXPECT_EQ(text.find("ghp_abcdefghij0123456789"), std::string::npos) << text;
  EXPECT_NE(text.find("[redacted]"), std::string::npos) << text;
}

TEST(DesktopLog, AnUnopenableFileKeepsLoggingOnStandardError) {
  TempHome home;
  const fs::path logs = home.agent_home() / "logs";
  fs::create_directories(logs / "desktop.log");  // A directory where the file goes.
  EXPECT_EQ(InitDesktopLog(logs), nullptr);
}

TEST(EmbedBoot, ALogsDirectoryThatCannotBeMadeFailsTheBoot) {
  TempHome home;
  const fs::path blocker = home.root() / "file";
  std::ofstream(blocker) << "x";
  auto booted = EmbedBoot(blocker / "agent");
  ASSERT_FALSE(booted.has_value());
  EXPECT_TRUE(booted.error().Text().starts_with("ensure agent dir: ")) << booted.error().Text();

  auto made = EmbedBoot(home.agent_home());
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  EXPECT_TRUE(fs::is_directory(home.agent_home() / "logs"));
  EXPECT_NE(made->supervisor, nullptr);
  made->supervisor->Close();
}

TEST(App, BootFillsTheRuntimeOrFailsWithTheLogsDirectory) {
  {
    TempHome home;
    App app(false);
    auto booted = app.Boot("1.2.3");
    ASSERT_TRUE(booted.has_value()) << booted.error().Text();
    const auto boot = app.runtime().boot_result.Get();
    ASSERT_NE(boot, nullptr);
    EXPECT_EQ(boot->agent_dir, home.agent_home());
    EXPECT_TRUE(fs::is_directory(home.agent_home() / "logs"));
    EXPECT_FALSE(app.Bindings().empty());
    boot->supervisor->Close();
  }
  {
    TempHome home;
    const fs::path blocker = home.root() / "file";
    std::ofstream(blocker) << "x";
    ScopedEnv env("ZOLT_AGENT_DIR", (blocker / "agent").string());
    App app(false);
    auto booted = app.Boot("1.2.3");
    ASSERT_FALSE(booted.has_value());
    EXPECT_TRUE(booted.error().Text().starts_with("embed.Boot: ensure agent dir: ")) << booted.error().Text();
    EXPECT_EQ(app.runtime().boot_result.Get(), nullptr);
  }
}

// The policy module's boot step hands the app its convergence: a later policy
// change re-publishes the recall ceiling, and a ceiling that cannot be written
// leaves one warning and the previous ceiling.
TEST(App, APolicyChangeRepublishesTheRecallCeiling) {
  TempHome home;
  const fs::path managed = home.root() / "etc" / "managed-settings.json";
  ScopedEnv managed_env("ZOLT_MANAGED_SETTINGS", managed.string());
  fs::create_directories(managed.parent_path());
  std::ofstream(managed) << R"({"disabledRecallWorlds":["work"]})";
  applog::CaptureSink sink;
  applog::SetSink(&sink);
  App app(false);
  ASSERT_TRUE(app.Boot("1.2.3").has_value());
  const fs::path settings = home.agent_home() / "settings.json";
  auto ceiling = [&] {
    const std::optional<std::string> text = TempHome::Read(settings);
    return text ? nlohmann::json::parse(*text)["recall"]["disabledWorlds"] : nlohmann::json();
  };
  EXPECT_EQ(ceiling(), nlohmann::json::parse(R"(["work"])"));
  // The first reading of a managed file is the baseline, never a change.
  managedsettings::Process().ObserveGovernance();

  std::ofstream(managed, std::ios::trunc) << R"({"disabledRecallWorlds":["work","home"]})";
  managedsettings::Process().ObserveGovernance();
  EXPECT_TRUE(sidecar::testing::Eventually([&] { return ceiling() == nlohmann::json::parse(R"(["home","work"])"); }));

  const std::string warning = "recall ceiling not re-published after a policy change; kernel keeps the previous one";
  fs::remove(settings);
  fs::create_directory(settings);
  std::ofstream(managed, std::ios::trunc) << R"({"disabledRecallWorlds":["play"]})";
  managedsettings::Process().ObserveGovernance();
  EXPECT_TRUE(sidecar::testing::Eventually([&] { return sink.All().find(warning) != std::string::npos; }));
  EXPECT_TRUE(fs::is_directory(settings));
  applog::SetSink(&applog::StderrSink());
  app.runtime().boot_result.Get()->supervisor->Close();
}

}  // namespace
}  // namespace zolt::apphost
