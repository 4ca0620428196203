// The program run as a real process: its command-line modes, exit codes and
// start-up, against a temporary home and the engine stand-in.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/entry/entry.h"
#include "app/entry/entry_testing.h"
#include "backend/adapters/sidecar/listener.h"
#include "backend/platform/x11win/xserver_testing.h"
#include "backend/primitives/sys/file.h"
#include "backend/primitives/pty/pty.h"
#include "backend/primitives/sysproc/command.h"
#include "testsupport/temp_home.h"

extern char** environ;

namespace zolt::entry {
namespace {

namespace fs = std::filesystem;
using testsupport::TempHome;

using entrytest::Environment;
using entrytest::Outcome;

Outcome RunZolt(const fs::path& program, std::vector<std::string> args, const entrytest::Changes& changes = {}) {
  return entrytest::RunProgram(program, std::move(args), changes);
}

// The one run directory the engine stand-in recorded under `agent_home`.
std::optional<fs::path> StandinRun(const fs::path& agent_home) {
  std::optional<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(agent_home / "standin-engine" / "runs", ec)) {
    if (found) return std::nullopt;
    found = entry.path();
  }
  return found;
}

// The one run of the engine as a gateway under `agent_home`. The page's
// status call probes the engine binary with "--version" whenever it likes, and
// those runs are recorded beside it.
std::optional<fs::path> GatewayRun(const fs::path& agent_home) {
  std::optional<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(agent_home / "standin-engine" / "runs", ec)) {
    const auto launch =
        nlohmann::json::parse(TempHome::Read(entry.path() / "launch.json").value_or("{}"), nullptr, false);
    const std::vector<std::string> argv =
        launch.is_object() ? launch.value("argv", std::vector<std::string>{}) : std::vector<std::string>{};
    if (argv.size() < 3 || argv[argv.size() - 3] != "gateway" || argv[argv.size() - 2] != "start" ||
        argv.back() != "--foreground") {
      continue;
    }
    if (found) return std::nullopt;
    found = entry.path();
  }
  return found;
}

std::vector<std::string> RecordedEnv(const fs::path& run) {
  const auto launch = nlohmann::json::parse(TempHome::Read(run / "launch.json").value_or("{}"), nullptr, false);
  if (!launch.is_object() || !launch.contains("env")) return {};
  return launch["env"].get<std::vector<std::string>>();
}

bool Has(const std::vector<std::string>& env, std::string_view entry) {
  return std::find(env.begin(), env.end(), entry) != env.end();
}

bool HasName(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& e : env) {
    if (e.starts_with(std::string(name) + "=")) return true;
  }
  return false;
}

void WriteBehaviour(const TempHome& home, std::string_view json) {
  home.Write("standin-engine/behaviour.json", json);
}

TEST(Modes, ExitCodesAndMessages) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string err_prefix;
  } cases[] = {
      {"engine proxy without arguments", {"--zolt-cli"}, 64, "usage: zolt [zolt-cli args...]\n"},
      {"workspace file list", {"--zolt-internal-workspace-file-list-v1"}, 1,
       "zolt: --zolt-internal-workspace-file-list-v1: not available in this build\n"},
      {"chrome native messaging host", {"chrome-extension://abc/"}, 1,
       "zolt: chrome native messaging host: not available in this build\n"},
      {"update relay", {"--update-relay-peruser", "a", "1", "b"}, 1,
       "zolt: --update-relay-peruser: not available in this build\n"},
      {"autostart guard", {"--zolt-autostart-guard", "marker"}, 1,
       "zolt: --zolt-autostart-guard: not available in this build\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const Outcome outcome = RunZolt(ZOLT_EXE, c.args);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_TRUE(outcome.err.starts_with(c.err_prefix)) << outcome.err;
    EXPECT_FALSE(fs::exists(home.agent_home() / "logs")) << "a mode must end before the desktop log";
  }
}

TEST(Modes, ExecutableNamesCompareWithoutCase) {
  const struct {
    const char* file_name;
    int code;
    std::string err_prefix;
  } cases[] = {
      {"LARK-CLI", 126, std::string(kLarkCliNoticeFirstLine) + "\n"},
      {"lark-cli", 126, std::string(kLarkCliNoticeFirstLine) + "\n"},
      {"Zolt-Chrome-Handoff", 1, "zolt: zolt-chrome-handoff: not available in this build\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name);
    TempHome home;
    const fs::path copy = home.root() / "bin" / c.file_name;
    fs::create_directories(copy.parent_path());
    fs::create_symlink(ZOLT_EXE, copy);
    const Outcome outcome = RunZolt(copy, {"--zolt-cli", "whatever"});
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_TRUE(outcome.err.starts_with(c.err_prefix)) << outcome.err;
    EXPECT_FALSE(fs::exists(home.agent_home() / "logs"));
    EXPECT_FALSE(fs::exists(home.agent_home() / "standin-engine"));
  }
}

TEST(CommandLineProxy, TheEngineMissingEndsWith127) {
  TempHome home;
  // The slot cannot be made under a file, and no zolt-cli is on PATH.
  const fs::path blocker = home.root() / "file";
  std::ofstream(blocker) << "x";
  fs::create_directories(home.root() / "empty-bin");
  const Outcome outcome = RunZolt(ZOLT_EXE, {"--zolt-cli", "status"},
                                  {{"ZOLT_AGENT_DIR", (blocker / "agent").string()},
                                   {"PATH", (home.root() / "empty-bin").string()},
                                   {"ZOLT_CLI_BIN", std::nullopt},
                                   {"XDG_CONFIG_HOME", (blocker / "config").string()}});
  EXPECT_EQ(outcome.code, 127);
  EXPECT_TRUE(outcome.err.starts_with("zolt: locate bundled zolt-cli: ")) << outcome.err;
}

TEST(CommandLineProxy, PassesTheEngineExitCodeAndEnvironment) {
  TempHome home;
  WriteBehaviour(home, R"({"exit_code": 3})");
  const Outcome outcome = RunZolt(ZOLT_EXE, {"--zolt-cli", "sessions", "list"},
                                  {{"ZOLT_STANDIN_TEST", "1"},
                                   {"HTTPS_PROXY", "http://proxy.invalid:3128"},
                                   {"ZOLT_CLI_BIN", std::nullopt}});
  EXPECT_EQ(outcome.code, 3) << outcome.err;
  EXPECT_NE(outcome.out.find("ran sessions list"), std::string::npos) << outcome.out;
  const auto run = StandinRun(home.agent_home());
  ASSERT_TRUE(run.has_value());
  const std::vector<std::string> env = RecordedEnv(*run);
  EXPECT_TRUE(Has(env, "ZOLT_DESKTOP_CLI_PROXY=1"));
  // The engine proxy runs before the desktop's own proxy clean-up: the user's
  // proxy reaches a command-line engine as it was given.
  EXPECT_TRUE(Has(env, "HTTPS_PROXY=http://proxy.invalid:3128"));
  EXPECT_FALSE(HasName(env, "ZOLT_DAEMON_PROXY_HTTPS_PROXY"));
  EXPECT_EQ(TempHome::Read(*run / "stdin_tty"), "false\n");
}

TEST(CommandLineProxy, TuiRunsTheEngineOnTheTerminal) {
  TempHome home;
  auto terminal = pty::StartPTY(ZOLT_EXE, {"--zolt-cli", "tui"}, "",
                                Environment({{"ZOLT_STANDIN_TEST", "1"}, {"ZOLT_CLI_BIN", std::nullopt}}), 80, 24);
  ASSERT_TRUE(terminal.has_value()) << terminal.error().Text();
  std::array<char, 4096> buffer;
  std::string output;
  for (;;) {
    auto n = (*terminal)->Read(buffer);
    if (!n || *n == 0) break;
    output.append(buffer.data(), *n);
  }
  auto code = (*terminal)->Wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << output;
  const auto run = StandinRun(home.agent_home());
  ASSERT_TRUE(run.has_value()) << output;
  EXPECT_EQ(TempHome::Read(*run / "stdin_tty"), "true\n");
}

TEST(Desktop, ABootThatCannotMakeTheLogsDirectoryEndsWith1WithoutABrowser) {
  TempHome home;
  const fs::path blocker = home.root() / "file";
  std::ofstream(blocker) << "x";
  const Outcome outcome = RunZolt(ZOLT_EXE, {}, {{"ZOLT_AGENT_DIR", (blocker / "agent").string()},
                                                 {"ZOLT_SHELL_HEADLESS_FOR_TEST", "1"}});
  EXPECT_EQ(outcome.code, 1);
  EXPECT_NE(outcome.err.find("boot failed"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("kind=boot_error"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("desktop.log unavailable, keeping stderr-only logging"), std::string::npos)
      << outcome.err;
  // The browser starts only inside the shell's run, which is marked first.
  EXPECT_NE(outcome.err.find("phase name=log_ready"), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.err.find("pavix_run"), std::string::npos) << outcome.err;
}

// Reads a child's standard error line by line. A wait gives up after a few
// minutes, so a child that never says what the test waits for fails the test
// with its output instead of hanging it.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // Reads until a line holding `needle` was read; false when the stream ends
  // (or the wait gives up) first. Everything read is kept in text().
  bool WaitFor(std::string_view needle) {
    const auto deadline = std::chrono::steady_clock::now() + kGiveUp;
    for (;;) {
      if (const auto at = text_.find(needle, searched_); at != std::string::npos) {
        searched_ = at + needle.size();
        return true;
      }
      if (!ReadMore(deadline)) return false;
    }
  }
  // Reads until every one of `needles` was read, in any order.
  bool WaitForAll(std::initializer_list<std::string_view> needles) {
    const auto deadline = std::chrono::steady_clock::now() + kGiveUp;
    for (;;) {
      if (std::all_of(needles.begin(), needles.end(),
                      [&](std::string_view needle) { return text_.find(needle) != std::string::npos; })) {
        return true;
      }
      if (!ReadMore(deadline)) return false;
    }
  }
  // Reads until one of `needles` was read.
  bool WaitForAny(std::initializer_list<std::string_view> needles) {
    const auto deadline = std::chrono::steady_clock::now() + kGiveUp;
    for (;;) {
      if (std::any_of(needles.begin(), needles.end(),
                      [&](std::string_view needle) { return text_.find(needle) != std::string::npos; })) {
        return true;
      }
      if (!ReadMore(deadline)) return false;
    }
  }
  // Reads one chunk without waiting for it (call when the descriptor is
  // readable); false at the end of the stream.
  bool ReadReady() { return ReadMore(std::chrono::steady_clock::now() + std::chrono::milliseconds(1)); }
  const std::string& text() const { return text_; }

 private:
  static constexpr std::chrono::seconds kGiveUp{80};

  bool ReadMore(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd readable{fd_, POLLIN, 0};
      const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      std::array<char, 4096> buffer;
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text_.append(buffer.data(), static_cast<std::size_t>(n));
      return true;
    }
  }

  int fd_;
  std::string text_;
  std::size_t searched_ = 0;
};

struct PhaseLine {
  std::string name;
  long since_start_ms;
};

std::vector<PhaseLine> PhaseLines(const std::string& log) {
  std::vector<PhaseLine> phases;
  std::size_t at = 0;
  while ((at = log.find("boot: phase name=", at)) != std::string::npos) {
    at += std::string_view("boot: phase name=").size();
    const std::size_t name_end = log.find(' ', at);
    const std::size_t ms = log.find("since_start_ms=", name_end);
    phases.push_back({log.substr(at, name_end - at), std::stol(log.substr(ms + 15))});
  }
  return phases;
}

TEST(Desktop, RunsThePhasesInOrderAndTakesASecondLaunchsArguments) {
  TempHome home;
  fs::create_directories(home.root() / "run");
  const std::map<std::string, std::optional<std::string>> env = {
      {"ZOLT_SHELL_HEADLESS_FOR_TEST", "1"},
      {"XDG_RUNTIME_DIR", (home.root() / "run").string()},
      {"ZOLT_LOG_LEVEL", "info"},
      {"ZOLT_TEST_DEFAULT_GATEWAY_PORT", std::to_string(sidecar::PickUnusedLoopbackPort().value_or(0))}};
  sysproc::Cmd owner = sysproc::Command(ZOLT_EXE, {});
  owner.env = Environment(env);
  auto err = owner.StderrPipe();
  ASSERT_TRUE(err.has_value());
  ASSERT_TRUE(owner.Start().has_value());
  LineReader reader(err->get());
  ASSERT_TRUE(reader.WaitFor("name=webview_first_request")) << reader.text();
  // The file gets each line before standard error does. Read now: a second
  // launch writes its own start-up lines into the same file.
  const std::string first_log = TempHome::Read(home.agent_home() / "logs" / "desktop.log").value_or("");

  // A second launch on the same home hands its arguments over and ends.
  const std::string secret = "ghp_abcdefghij0123456789";
  const Outcome second = RunZolt(ZOLT_EXE, {"--from-second", secret}, env);
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_TRUE(reader.WaitFor("second instance launch")) << reader.text();
  // The shell ran the app's hooks: start-up finished, the page loaded and the
  // engine the start-up hook started became ready.
  EXPECT_TRUE(reader.WaitForAll({"name=startup_completed", "name=dom_ready", "name=sidecar_ready"})) << reader.text();

  ASSERT_EQ(::kill(owner.Pid(), SIGTERM), 0);
  auto status = owner.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << reader.text();

  const std::string log = TempHome::Read(home.agent_home() / "logs" / "desktop.log").value_or("");
  const std::vector<PhaseLine> phases = PhaseLines(first_log);
  const std::vector<std::string> order = {"log_ready", "boot_completed", "pavix_run", "webview_first_request"};
  std::size_t next = 0;
  long previous_ms = 0;
  for (const PhaseLine& phase : phases) {
    EXPECT_GE(phase.since_start_ms, previous_ms) << phase.name;
    previous_ms = phase.since_start_ms;
    if (next < order.size() && phase.name == order[next]) ++next;
  }
  EXPECT_EQ(next, order.size()) << first_log;
  const std::size_t handed = log.find("second instance launch");
  ASSERT_NE(handed, std::string::npos) << log;
  const std::string line = log.substr(handed, log.find('\n', handed) - handed);
  EXPECT_NE(line.find("--from-second"), std::string::npos) << line;
  EXPECT_NE(line.find("[redacted]"), std::string::npos) << line;
  EXPECT_EQ(log.find(secret), std::string::npos) << log;
}


// The Chromium browser processes (not their helpers, which carry --type=)
// whose profile is one of `profiles`.
int BrowserMainProcesses(const std::vector<fs::path>& profiles) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = TempHome::Read(entry.path() / "cmdline").value_or("");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find("--type=") != std::string::npos) continue;
    for (const fs::path& profile : profiles) {
      if (cmdline.find("--user-data-dir=" + profile.string() + " ") != std::string::npos) {
        ++count;
        break;
      }
    }
  }
  return count;
}

// A desktop launch held at a barrier: it runs the program only once its
// descriptor 3, the read end of the barrier pipe, reads end of file, so
// launches sharing the pipe start together when the test closes the write end.
// Ends the program with SIGTERM when the test did not wait for it.
struct HeldLaunch {
  HeldLaunch(int barrier, const std::string& marker, const std::map<std::string, std::optional<std::string>>& env)
      : cmd(sysproc::Command("/bin/sh", {"-c", "read _ <&3; exec 3<&-; exec \"$@\"", "sh", ZOLT_EXE, marker})) {
    cmd.env = Environment(env);
    cmd.extra_files = {barrier};
    auto pipe = cmd.StderrPipe();
    EXPECT_TRUE(pipe.has_value());
    if (pipe) err = std::move(*pipe);
  }
  ~HeldLaunch() {
    if (!cmd.Started() || waited) return;
    (void)End();
  }
  Result<sysproc::ExitStatus> Wait() {
    waited = true;
    return cmd.Wait();
  }
  // Asks the program to end with SIGTERM and kills one that has not ended a
  // minute later. How a desktop ends is the phases test's subject; here the
  // launches only have to go away.
  Result<sysproc::ExitStatus> End() {
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, cmd.Pid(), 0));
    ::kill(cmd.Pid(), SIGTERM);
    pollfd ended{process, POLLIN, 0};
    int ready = 0;
    do {
      ready = ::poll(&ended, 1, 60'000);
    } while (ready < 0 && errno == EINTR);
    if (process >= 0) ::close(process);
    if (ready == 0) ::kill(cmd.Pid(), SIGKILL);
    return Wait();
  }
  sysproc::Cmd cmd;
  sys::UniqueFd err;
  bool waited = false;
};

// The environment of a headless desktop on `agent_home` with its own engine port.
std::map<std::string, std::optional<std::string>> DesktopEnv(const TempHome& home, const fs::path& agent_home,
                                                             const fs::path& runtime_dir) {
  return {{"ZOLT_SHELL_HEADLESS_FOR_TEST", "1"},
          {"ZOLT_STANDIN_TEST", "1"},
          {"ZOLT_CLI_BIN", std::nullopt},
          {"ZOLT_LOG_LEVEL", "info"},
          {"HOME", home.home().string()},
          {"ZOLT_AGENT_DIR", agent_home.string()},
          {"XDG_RUNTIME_DIR", runtime_dir.string()},
          {"ZOLT_TEST_DEFAULT_GATEWAY_PORT", std::to_string(sidecar::PickUnusedLoopbackPort().value_or(0))}};
}

// What `xwininfo` says of the top-level windows of class `wm_class` on
// `display`: one "<id> <title>|<width>x<height>" entry per window.
std::vector<std::string> TopLevelWindows(const std::string& display, const std::string& wm_class) {
  std::string out;
  sysproc::Cmd cmd = sysproc::Command("/usr/bin/xwininfo", {"-display", display, "-root", "-tree"});
  cmd.stdout_stream = sysproc::Stdio::Capture(&out);
  if (!cmd.Run()) return {};
  // 0x1200003 "Zolt": ("chromium" "zolt")  1120x760+0+0  +400+220
  std::vector<std::string> found;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t id_at = line.find("0x");
    const std::size_t title_end = line.find("\": (\"");
    if (id_at == std::string::npos || title_end == std::string::npos) continue;
    const std::size_t class_end = line.find("\")", title_end);
    const std::size_t class_at = line.rfind('"', class_end - 1);
    if (class_end == std::string::npos || class_at == std::string::npos) continue;
    if (line.substr(class_at + 1, class_end - class_at - 1) != wm_class) continue;
    const std::size_t id_end = line.find(' ', id_at);
    const std::size_t title_at = line.find('"', id_end);
    std::istringstream rest(line.substr(class_end + 2));
    std::string geometry;
    rest >> geometry;
    found.push_back(line.substr(id_at, id_end - id_at) + " " + line.substr(title_at + 1, title_end - title_at - 1) +
                    "|" + geometry.substr(0, geometry.find('+')));
  }
  return found;
}

std::string MapState(const std::string& display, const std::string& id) {
  std::string out;
  sysproc::Cmd cmd = sysproc::Command("/usr/bin/xwininfo", {"-display", display, "-id", id});
  cmd.stdout_stream = sysproc::Stdio::Capture(&out);
  if (!cmd.Run()) return "";
  const std::size_t at = out.find("Map State: ");
  return at == std::string::npos ? "" : out.substr(at + 11, out.find('\n', at) - at - 11);
}

TEST(Desktop, ShowsItsWindowOnceThePagePaintedAndThePageTalksToTheEngine) {
  if (const std::string missing = x11win::XServerMissingForTest(true); !missing.empty()) GTEST_SKIP() << missing;
  if (::access("/usr/bin/xwininfo", X_OK) != 0) GTEST_SKIP() << "xwininfo is not installed (package x11-utils)";
  auto server = x11win::XServerForTest::Start(/*window_manager=*/true);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  const std::string display = (*server)->display();
  TempHome home;
  fs::create_directories(home.root() / "run");
  std::map<std::string, std::optional<std::string>> env = DesktopEnv(home, home.agent_home(), home.root() / "run");
  env["ZOLT_SHELL_HEADLESS_FOR_TEST"] = std::nullopt;
  env["DISPLAY"] = display;
  env["WAYLAND_DISPLAY"] = std::nullopt;

  sysproc::Cmd desktop = sysproc::Command(ZOLT_EXE, {});
  desktop.env = Environment(env);
  auto err = desktop.StderrPipe();
  ASSERT_TRUE(err.has_value());
  ASSERT_TRUE(desktop.Start().has_value());
  // A failed assertion leaves early: the desktop must not outlive the test.
  struct KillUnlessWaited {
    sysproc::Cmd& cmd;
    bool waited = false;
    ~KillUnlessWaited() {
      if (waited) return;
      ::kill(cmd.Pid(), SIGKILL);
      (void)cmd.Wait();
    }
  } guard{desktop};
  LineReader reader(err->get());
  ASSERT_TRUE(reader.WaitForAll({"name=sidecar_ready"})) << reader.text();
  // A page too slow to prime its first paint (a loaded machine) has the window
  // released on the launch timeout instead; it is shown all the same.
  ASSERT_TRUE(reader.WaitForAny({"name=window_shown", "name=launch_window_force_released"})) << reader.text();

  // Besides the main window, Chromium keeps a tiny unmapped leader window of
  // the same class.
  std::vector<std::string> main_windows;
  for (const std::string& window : TopLevelWindows(display, "zolt")) {
    if (window.find(" Zolt|") != std::string::npos) main_windows.push_back(window);
  }
  ASSERT_EQ(main_windows.size(), 1u) << ::testing::PrintToString(TopLevelWindows(display, "zolt"));
  const std::string id = main_windows[0].substr(0, main_windows[0].find(' '));
  EXPECT_EQ(main_windows[0].substr(main_windows[0].find(' ') + 1), "Zolt|1120x760");
  EXPECT_EQ(MapState(display, id), "IsViewable");

  // The page lists the conversations right away, from its own origin and
  // with the engine's token.
  const std::optional<fs::path> run = GatewayRun(home.agent_home());
  ASSERT_TRUE(run.has_value());
  const std::string token = TempHome::Read(home.agent_home() / "gateway.token").value_or("");
  ASSERT_FALSE(token.empty());
  bool listed = false;
  for (int i = 0; i < 300 && !listed; ++i) {
    std::istringstream requests(TempHome::Read(*run / "requests.jsonl").value_or(""));
    for (std::string line; std::getline(requests, line);) {
      const auto request = nlohmann::json::parse(line, nullptr, false);
      if (!request.is_object() || request["method"] != "GET" || request["target"] != "/api/sessions") continue;
      std::map<std::string, std::string> headers;
      for (const auto& header : request["headers"]) headers[header[0].get<std::string>()] = header[1];
      listed = headers["Origin"] == "http://zolt.localhost" && headers["Authorization"] == "Bearer " + token;
      if (listed) break;
    }
    if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(listed) << TempHome::Read(*run / "requests.jsonl").value_or("");
  // Still the one engine: nothing started a second.
  EXPECT_EQ(GatewayRun(home.agent_home()), run);

  ASSERT_EQ(::kill(desktop.Pid(), SIGTERM), 0);
  guard.waited = true;
  ASSERT_TRUE(desktop.Wait().has_value());
  const std::string log = TempHome::Read(home.agent_home() / "logs" / "desktop.log").value_or("");
  const std::size_t painted = log.find("name=launch_surface_painted");
  const std::size_t shown = log.find("name=window_shown");
  ASSERT_NE(painted, std::string::npos) << log;
  ASSERT_NE(shown, std::string::npos) << log;
  EXPECT_LT(painted, shown);
}

// `root` and every process descending from it now, from /proc.
std::vector<pid_t> ProcessTree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "<pid> (<comm>) <state> <ppid> ...": the name may hold blanks and parentheses.
    const std::string stat = TempHome::Read(entry.path() / "stat").value_or("");
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream rest(stat.substr(end + 1));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent) children[parent].push_back(std::stoi(name));
  }
  std::vector<pid_t> tree = {root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (pid_t child : children[tree[i]]) tree.push_back(child);
  }
  return tree;
}

// The Chromium browser processes (not their helpers) whose profile is `profile`.
std::vector<pid_t> BrowserMains(const fs::path& profile) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = TempHome::Read(entry.path() / "cmdline").value_or("");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find("--type=") == std::string::npos &&
        cmdline.find("--user-data-dir=" + profile.string() + " ") != std::string::npos) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// A process watched through a pidfd, so a pid the system reuses later is
// never mistaken for it.
struct Watched {
  pid_t pid;
  std::string what;
  sys::UniqueFd fd;
};

// Whether the process ends within a generous bound (it may be dying as the
// test looks).
bool Ends(const Watched& process) {
  pollfd ended{process.fd.get(), POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&ended, 1, 10'000);
  } while (ready < 0 && errno == EINTR);
  return ready == 1;
}

TEST(Desktop, AQuitStopsAnEngineThatIgnoresSigtermAndLeavesNoProcessBehind) {
  TempHome home;
  fs::create_directories(home.root() / "run");
  // An engine that only a kill ends, with a grandchild that outlives it.
  WriteBehaviour(home, R"({"ignore_sigterm": true, "grandchild_ms": -1})");
  sysproc::Cmd desktop = sysproc::Command(ZOLT_EXE, {});
  desktop.env = Environment(DesktopEnv(home, home.agent_home(), home.root() / "run"));
  auto err = desktop.StderrPipe();
  ASSERT_TRUE(err.has_value());
  ASSERT_TRUE(desktop.Start().has_value());
  std::vector<Watched> watched;
  // A failed assertion leaves early: nothing the test started may outlive it.
  struct KillUnlessWaited {
    sysproc::Cmd& cmd;
    std::vector<Watched>& watched;
    bool waited = false;
    ~KillUnlessWaited() {
      if (waited) return;
      ::kill(cmd.Pid(), SIGKILL);
      (void)cmd.Wait();
      for (const Watched& process : watched) ::syscall(SYS_pidfd_send_signal, process.fd.get(), SIGKILL, nullptr, 0);
    }
  } guard{desktop, watched};
  LineReader reader(err->get());
  ASSERT_TRUE(reader.WaitForAll({"name=sidecar_ready", "name=dom_ready"})) << reader.text();

  const std::optional<fs::path> run = GatewayRun(home.agent_home());
  ASSERT_TRUE(run.has_value());
  const pid_t engine = std::stoi(run->filename().string());
  const pid_t grandchild = std::stoi(TempHome::Read(*run / "grandchild.pid").value_or("0"));
  const std::vector<pid_t> engine_tree = ProcessTree(engine);
  ASSERT_NE(std::find(engine_tree.begin(), engine_tree.end(), grandchild), engine_tree.end());
  std::vector<pid_t> browser_tree;
  for (pid_t browser : BrowserMains(home.agent_home() / "desktop" / "webview")) {
    for (pid_t pid : ProcessTree(browser)) browser_tree.push_back(pid);
  }
  ASSERT_FALSE(browser_tree.empty());
  const std::pair<const std::vector<pid_t>*, const char*> trees[] = {{&engine_tree, "engine"},
                                                                     {&browser_tree, "browser"}};
  for (const auto& [tree, what] : trees) {
    for (pid_t pid : *tree) {
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (fd >= 0) watched.push_back(Watched{.pid = pid, .what = what, .fd = sys::UniqueFd(fd)});
    }
  }

  ASSERT_EQ(::kill(desktop.Pid(), SIGTERM), 0);
  guard.waited = true;
  auto status = desktop.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << reader.text();
  for (const Watched& process : watched) EXPECT_TRUE(Ends(process)) << process.what << " process " << process.pid;

  const std::string log = TempHome::Read(home.agent_home() / "logs" / "desktop.log").value_or("");
  EXPECT_NE(log.find("shutdown owner complete owner=sidecar_process_group result=completed"), std::string::npos)
      << log;
  EXPECT_NE(log.find("shutdown complete"), std::string::npos) << log;
  EXPECT_EQ(log.find("skipping daemon re-arm"), std::string::npos) << log;
  EXPECT_EQ(log.find("forcing exit"), std::string::npos) << log;
}

struct TogetherCase {
  const char* name;
  bool second_on_symlink;  // The second launch names the home through a link.
  bool second_home;        // The second launch has an agent home of its own.
};

void PrintTo(const TogetherCase& c, std::ostream* out) { *out << c.name; }

// One case per test: each runs two desktops, which takes long under load.
class LaunchesStartedTogether : public ::testing::TestWithParam<TogetherCase> {};

TEST_P(LaunchesStartedTogether, KeepOneDesktopPerHome) {
  const TogetherCase& c = GetParam();
  TempHome home;
  const fs::path run = home.root() / "run";
  fs::create_directories(run);
  fs::create_directories(home.agent_home());
  fs::path second_agent = home.agent_home();
  if (c.second_on_symlink) {
    second_agent = home.root() / "agent-link";
    fs::create_directory_symlink(home.agent_home(), second_agent);
  }
  if (c.second_home) second_agent = home.root() / "other-agent";
  int barrier[2];
  ASSERT_EQ(::pipe2(barrier, O_CLOEXEC), 0);
  HeldLaunch first(barrier[0], "--from-first", DesktopEnv(home, home.agent_home(), run));
  HeldLaunch second(barrier[0], "--from-second", DesktopEnv(home, second_agent, run));
  const bool started = first.cmd.Start().has_value() && second.cmd.Start().has_value();
  ::close(barrier[0]);
  // Both wait on the barrier until its last write end closes.
  ::close(barrier[1]);
  ASSERT_TRUE(started);
  LineReader first_err(first.err.get());
  LineReader second_err(second.err.get());

  if (c.second_home) {
    // Each home has its desktop: both reach the page.
    EXPECT_TRUE(first_err.WaitFor("name=webview_first_request")) << first_err.text();
    EXPECT_TRUE(second_err.WaitFor("name=webview_first_request")) << second_err.text();
    EXPECT_EQ(BrowserMainProcesses({home.agent_home() / "desktop" / "webview"}), 1);
    EXPECT_EQ(BrowserMainProcesses({second_agent / "desktop" / "webview"}), 1);
    return;
  }

  // One launch hands its arguments over and ends with 0; which one is the
  // race's choice.
  const int first_fd = static_cast<int>(::syscall(SYS_pidfd_open, first.cmd.Pid(), 0));
  const int second_fd = static_cast<int>(::syscall(SYS_pidfd_open, second.cmd.Pid(), 0));
  ASSERT_GE(first_fd, 0);
  ASSERT_GE(second_fd, 0);
  // Both outputs are read meanwhile: a launch blocked on a full pipe could
  // neither hand over nor take a hand-off.
  pollfd watched[4] = {{first_fd, POLLIN, 0}, {second_fd, POLLIN, 0}, {first.err.get(), POLLIN, 0},
                       {second.err.get(), POLLIN, 0}};
  LineReader* outputs[4] = {nullptr, nullptr, &first_err, &second_err};
  int ended = -1;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(100);
  while (ended < 0 && std::chrono::steady_clock::now() < give_up) {
    const int ready = ::poll(watched, 4, 1000);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 4; ++i) {
      if (watched[i].revents == 0) continue;
      if (i < 2) {
        ended = i;
      } else if (!outputs[i]->ReadReady()) {
        watched[i].fd = -1;  // Ended: poll skips it from now on.
      }
    }
  }
  ::close(first_fd);
  ::close(second_fd);
  ASSERT_GE(ended, 0) << "one launch must end by itself\n" << first_err.text() << second_err.text();
  const bool first_handed_off = ended == 0;
  HeldLaunch& handed = first_handed_off ? first : second;
  LineReader& owner_err = first_handed_off ? second_err : first_err;
  auto handed_status = handed.Wait();
  ASSERT_TRUE(handed_status.has_value());
  EXPECT_EQ(handed_status->code, 0);

  ASSERT_TRUE(owner_err.WaitFor("second instance launch")) << owner_err.text();
  const std::string& text = owner_err.text();
  const std::size_t line_at = text.rfind('\n', text.find("second instance launch")) + 1;
  const std::string line = text.substr(line_at, text.find('\n', line_at) - line_at);
  EXPECT_NE(line.find(first_handed_off ? "--from-first" : "--from-second"), std::string::npos) << line;
  EXPECT_TRUE(owner_err.WaitFor("name=webview_first_request")) << owner_err.text();
  EXPECT_EQ(BrowserMainProcesses({home.agent_home() / "desktop" / "webview", second_agent / "desktop" / "webview"}), 1);

}

INSTANTIATE_TEST_SUITE_P(Desktop, LaunchesStartedTogether,
                         ::testing::Values(TogetherCase{"OneHome", false, false},
                                           TogetherCase{"TheSameHomeThroughASymlink", true, false},
                                           TogetherCase{"TwoHomes", false, true}),
                         [](const ::testing::TestParamInfo<TogetherCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zolt::entry
