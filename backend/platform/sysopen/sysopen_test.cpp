#include "backend/platform/sysopen/sysopen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/primitives/safego/safego.h"
#include "testsupport/temp_home.h"

namespace zolt::sysopen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempHome;

void WriteText(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Stand-ins for the desktop's programs, alone on PATH. Each records its argv
// (tab-separated, one line a call) and then, when its *_STARTED variable names
// a FIFO, says "started" into it, when its *_GATE variable names a FIFO,
// waits for a line from it, and exits with its *_EXIT code.
class Desktop {
 public:
  explicit Desktop(bool with_gdbus = true, bool with_dbus_send = false) {
    fs::create_directories(bin_);
    Install("xdg-open", "XDG_OPEN");
    if (with_gdbus) Install("gdbus", "GDBUS");
    if (with_dbus_send) Install("dbus-send", "DBUS_SEND");
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", bin_.c_str(), 1);
    ::setenv("ZOLT_STANDIN_RECORD", record_.c_str(), 1);
  }
  ~Desktop() {
    ::setenv("PATH", saved_path_.c_str(), 1);
    for (const char* name : {"ZOLT_STANDIN_RECORD", "XDG_OPEN_EXIT", "GDBUS_EXIT", "GDBUS_GATE", "GDBUS_STARTED",
                             "XDG_OPEN_GATE"}) {
      ::unsetenv(name);
    }
  }

  // The calls recorded so far, each as its argv.
  std::vector<std::vector<std::string>> Calls() const {
    std::vector<std::vector<std::string>> calls;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> argv;
      std::stringstream fields(line);
      for (std::string field; std::getline(fields, field, '\t');) argv.push_back(field);
      calls.push_back(argv);
    }
    return calls;
  }

  fs::path Fifo(const std::string& name) const {
    const fs::path path = home_.root() / name;
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
  }

  const TempHome& home() const { return home_; }

 private:
  void Install(const std::string& name, const std::string& var) {
    const fs::path script = bin_ / name;
    WriteText(script, "#!/bin/sh\n"
                      "{ printf '%s' '" + name + "'; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; echo; } "
                      ">> \"$ZOLT_STANDIN_RECORD\"\n"
                      "if [ -n \"$" + var + "_STARTED\" ]; then echo started > \"$" + var + "_STARTED\"; fi\n"
                      "if [ -n \"$" + var + "_GATE\" ]; then read line < \"$" + var + "_GATE\"; fi\n"
                      "exit ${" + var + "_EXIT:-0}\n");
    fs::permissions(script, fs::perms::owner_all);
  }

  TempHome home_;
  fs::path bin_ = home_.root() / "bin";
  fs::path record_ = home_.root() / "calls.txt";
  std::string saved_path_;
};

// A gdbus stand-in that says when it runs and then waits to be let go.
struct HeldFileManager {
  fs::path started;
  fs::path gate;
  explicit HeldFileManager(const Desktop& desktop) : started(desktop.Fifo("started")), gate(desktop.Fifo("gate")) {
    ::setenv("GDBUS_STARTED", started.c_str(), 1);
    ::setenv("GDBUS_GATE", gate.c_str(), 1);
  }
  // Blocks until the stand-in runs.
  bool WaitStarted() const {
    std::ifstream in(started);
    std::string line;
    std::getline(in, line);
    return line == "started";
  }
  // Lets it answer; later calls run without stopping.
  void LetGo() const {
    ::unsetenv("GDBUS_STARTED");
    ::unsetenv("GDBUS_GATE");
    std::ofstream(gate) << "go\n";
  }
};

// Starts a reveal on a task of its own.
std::future<Result<void>> RevealInBackground(const fs::path& path) {
  auto done = std::make_shared<std::promise<Result<void>>>();
  std::future<Result<void>> result = done->get_future();
  safego::Go("test-reveal", [done, path] { done->set_value(RevealPath(path.string())); });
  return result;
}

std::string Text(const Result<void>& result) { return result ? std::string() : result.error().Text(); }

TEST(SysOpen, WebURLsAreCheckedBeforeTheOpenerRuns) {
  Desktop desktop;
  struct Case {
    const char* url;
    const char* error;    // Empty: opened.
    const char* opened;   // What the opener received.
  };
  const Case cases[] = {
      {"  https://example.com/a?b=1#c \n", "", "https://example.com/a?b=1#c"},
      {"HTTPS://Example.com", "", "HTTPS://Example.com"},
      {"http://127.0.0.1:8080/x", "", "http://127.0.0.1:8080/x"},
      {"", "sysopen: web URL is empty", nullptr},
      {"   ", "sysopen: web URL is empty", nullptr},
      {"mailto:someone@example.com", "sysopen: only http(s) URLs can be opened in a browser: \"mailto\"", nullptr},
      {"FILE:///etc/passwd", "sysopen: only http(s) URLs can be opened in a browser: \"FILE\"", nullptr},
      {"http://", "sysopen: web URL has no host", nullptr},
      {"http:///path", "sysopen: web URL has no host", nullptr},
  };
  std::size_t opened = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const Result<void> result = OpenWebURL(c.url);
    EXPECT_EQ(Text(result), c.error);
    if (c.opened != nullptr) {
      ++opened;
      const auto calls = desktop.Calls();
      ASSERT_EQ(calls.size(), opened);
      EXPECT_EQ(calls.back(), (std::vector<std::string>{"xdg-open", c.opened}));
    }
  }
  EXPECT_EQ(desktop.Calls().size(), opened);
  const Result<void> mailto = OpenWebURL("mailto:x@example.com");
  EXPECT_TRUE(errors::Is(mailto.error(), ErrOnlyWebSchemes));
  const Result<void> unparsable = OpenWebURL("http://[::1");
  EXPECT_TRUE(Text(unparsable).starts_with("sysopen: parse web URL: ")) << Text(unparsable);
}

TEST(SysOpen, PathsOpenUnlessTheyWouldRunAProgram) {
  Desktop desktop;
  const fs::path dir = desktop.home().root() / "files";
  WriteText(dir / "notes.txt", "notes");
  WriteText(dir / "launcher.desktop", "[Desktop Entry]\nExec=touch /tmp/pwned\n");
  WriteText(dir / "LAUNCHER.DESKTOP", "[Desktop Entry]\n");
  WriteText(dir / "tool.sh", "#!/bin/sh\n");
  fs::permissions(dir / "tool.sh", fs::perms::owner_all);
  fs::create_symlink(dir / "launcher.desktop", dir / "innocent.txt");

  struct Case {
    std::string path;
    fs::path target;  // What reaches the opener or the file manager.
    bool revealed;
  };
  const std::vector<Case> cases = {
      {(dir / "notes.txt").string(), dir / "notes.txt", false},
      {" " + (dir / "notes.txt").string() + " ", dir / "notes.txt", false},
      {dir.string(), dir, false},
      {(dir / "missing.txt").string(), dir / "missing.txt", false},
      {(dir / "launcher.desktop").string(), dir / "launcher.desktop", true},
      {(dir / "LAUNCHER.DESKTOP").string(), dir / "LAUNCHER.DESKTOP", true},
      {(dir / "tool.sh").string(), dir / "tool.sh", true},
      {(dir / "innocent.txt").string(), dir / "innocent.txt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::size_t before = desktop.Calls().size();
    EXPECT_EQ(Text(OpenWithDefaultApp(c.path)), "");
    const auto calls = desktop.Calls();
    ASSERT_EQ(calls.size(), before + 1);
    if (c.revealed) {
      ASSERT_EQ(calls.back().at(0), "gdbus");
      EXPECT_EQ(calls.back().at(11), "['" + ToFileURI(c.target.string()).value() + "']");
    } else {
      EXPECT_EQ(calls.back(), (std::vector<std::string>{"xdg-open", c.target.string()}));
    }
  }
  EXPECT_EQ(Text(OpenWithDefaultApp("  ")), "[attachments] path is empty");

  // A relative path reaches the opener absolute, so it cannot pass for an
  // option or a URL.
  const fs::path relative = fs::relative(dir / "notes.txt", fs::current_path());
  ASSERT_EQ(Text(OpenWithDefaultApp(relative.string())), "");
  EXPECT_EQ(desktop.Calls().back(), (std::vector<std::string>{"xdg-open", (dir / "notes.txt").string()}));

  ::setenv("XDG_OPEN_EXIT", "4", 1);
  EXPECT_EQ(Text(OpenWithDefaultApp((dir / "notes.txt").string())), "[attachments] opener failed: exit status 4");
}

TEST(SysOpen, RevealFallsBackToOpeningTheFolder) {
  {
    Desktop desktop;
    const fs::path file = desktop.home().root() / "dir with space" / "a#b.txt";
    WriteText(file, "x");
    ASSERT_EQ(Text(RevealPath(file.string() + "/../a#b.txt")), "");
    const auto calls = desktop.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"gdbus", "call", "--session", "--timeout", "10", "--dest",
                                                   "org.freedesktop.FileManager1", "--object-path",
                                                   "/org/freedesktop/FileManager1", "--method",
                                                   "org.freedesktop.FileManager1.ShowItems",
                                                   "['" + ToFileURI(file.string()).value() + "']", "''"}));
    EXPECT_NE(calls[0][11].find("dir%20with%20space/a%23b.txt"), std::string::npos);

    // No file manager on the bus: the folder opens instead.
    ::setenv("GDBUS_EXIT", "1", 1);
    ASSERT_EQ(Text(RevealPath(file.string())), "");
    EXPECT_EQ(desktop.Calls().back(), (std::vector<std::string>{"xdg-open", file.parent_path().string()}));

    ::setenv("XDG_OPEN_EXIT", "2", 1);
    EXPECT_EQ(Text(RevealPath(file.string())),
              "[attachments] reveal: could not show \"" + file.string() +
                  "\" in the file manager: [attachments] opener failed: exit status 2");
    const std::string missing = (desktop.home().root() / "missing").string();
    EXPECT_TRUE(Text(RevealPath(missing)).starts_with("[attachments] reveal: could not resolve \"" + missing + "\": "))
        << Text(RevealPath(missing));
  }
  {
    Desktop desktop(/*with_gdbus=*/false, /*with_dbus_send=*/true);
    const fs::path file = desktop.home().root() / "a,b.txt";
    WriteText(file, "x");
    ASSERT_EQ(Text(RevealPath(file.string())), "");
    const auto calls = desktop.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].at(0), "dbus-send");
    EXPECT_EQ(calls[0].at(7), "array:string:file://" + file.parent_path().string() + "/a,b.txt");
  }
}

TEST(SysOpen, OneRevealAtATime) {
  Desktop desktop;
  const fs::path file = desktop.home().root() / "x.txt";
  WriteText(file, "x");
  const HeldFileManager file_manager(desktop);
  auto first = RevealInBackground(file);
  ASSERT_TRUE(file_manager.WaitStarted());
  const Result<void> second = RevealPath(file.string());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().SameAs(ErrRevealBusy));
  file_manager.LetGo();
  EXPECT_EQ(Text(first.get()), "");
}

TEST(SysOpen, RevealThatDoesNotAnswerTimesOutAndKeepsTheSlot) {
  Desktop desktop;
  SetRevealTimeoutForTest(200ms);
  const fs::path file = desktop.home().root() / "x.txt";
  WriteText(file, "x");
  const HeldFileManager file_manager(desktop);
  auto first = RevealInBackground(file);
  ASSERT_TRUE(file_manager.WaitStarted());
  const Result<void> timed_out = first.get();
  EXPECT_EQ(Text(timed_out), "[attachments] opener timed out after 200ms; the file manager may still open the folder");
  EXPECT_TRUE(errors::Is(timed_out.error(), ErrOpenerTimedOut));
  // The file manager still has not answered: the slot stays taken.
  EXPECT_TRUE(RevealPath(file.string()).error().SameAs(ErrRevealBusy));

  SetRevealTimeoutForTest(0s);
  file_manager.LetGo();
  // Once the late answer came, the next reveal proceeds.
  Result<void> next = Fail(ErrRevealBusy);
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!next && next.error().SameAs(ErrRevealBusy) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
    next = RevealPath(file.string());
  }
  EXPECT_EQ(Text(next), "");
}

TEST(SysOpen, OpenerCommandsAreBoundedAndReportFailures) {
  Desktop desktop;
  SetOpenerTimeoutForTest(200ms);
  const fs::path gate = desktop.Fifo("gate");
  ::setenv("XDG_OPEN_GATE", gate.c_str(), 1);
  auto opener = OpenCmdForPlatform("linux", "https://example.com");
  ASSERT_TRUE(opener.has_value());
  const Result<void> slow = RunOpenCommand(*opener);
  EXPECT_TRUE(Text(slow).starts_with("[attachments] opener timed out after 200ms: ")) << Text(slow);
  EXPECT_TRUE(errors::Is(slow.error(), ErrOpenerTimedOut));
  ::unsetenv("XDG_OPEN_GATE");
  SetOpenerTimeoutForTest(0s);

  ::setenv("XDG_OPEN_EXIT", "3", 1);
  EXPECT_EQ(Text(RunOpenCommand(*opener)), "[attachments] opener failed: exit status 3");
}

TEST(SysOpen, CommandsOfEachPlatform) {
  struct Case {
    const char* platform;
    std::vector<std::string> args;  // Empty: refused with `error`.
    const char* error;
  };
  const std::vector<Case> cases = {
      {"linux", {"xdg-open", "t"}, ""},
      {"darwin", {"open", "t"}, ""},
      {"windows", {}, "[attachments] Windows open uses ShellExecuteW, not cmd.exe"},
      {"plan9", {}, "[attachments] unsupported platform: plan9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform);
    auto cmd = OpenCmdForPlatform(c.platform, "t");
    if (c.args.empty()) {
      ASSERT_FALSE(cmd.has_value());
      EXPECT_EQ(cmd.error().Text(), c.error);
    } else {
      ASSERT_TRUE(cmd.has_value());
      EXPECT_EQ(cmd->args, c.args);
    }
  }
  auto windows = SettingsPaneCommand("windows", "Microphone", "x-apple.systempreferences:mic",
                                     "ms-settings:privacy-microphone");
  ASSERT_TRUE(windows.has_value());
  EXPECT_EQ(windows->args,
            (std::vector<std::string>{"cmd", "/c", "start", "", "ms-settings:privacy-microphone"}));
  auto darwin = SettingsPaneCommand("darwin", "Microphone", "x-apple.systempreferences:mic", "ms-settings:x");
  ASSERT_TRUE(darwin.has_value());
  EXPECT_EQ(darwin->args, (std::vector<std::string>{"open", "x-apple.systempreferences:mic"}));
  auto linux_pane = SettingsPaneCommand("linux", "Microphone", "a", "b");
  ASSERT_FALSE(linux_pane.has_value());
  EXPECT_EQ(linux_pane.error().Text(), "Microphone settings pane is unsupported on linux");
}

TEST(SysOpen, FileURIs) {
  struct Case {
    const char* path;
    const char* uri;    // Empty: refused with `error`.
    const char* error;
  };
  const Case cases[] = {
      {"/home/a b/x.txt", "file:///home/a%20b/x.txt", ""},
      {"  /tmp/q#?.txt ", "file:///tmp/q%23%3F.txt", ""},
      {"/d/$&+,:;=@-_.~", "file:///d/$&+,:;=@-_.~", ""},
      {"/caf\xc3\xa9/'quote'\\", "file:///caf%C3%A9/%27quote%27%5C", ""},
      {"relative/x", "", "[attachments] path is not absolute: \"relative/x\""},
      {" ", "", "[attachments] path is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto uri = ToFileURI(c.path);
    if (*c.uri != '\0') {
      ASSERT_TRUE(uri.has_value()) << uri.error().Text();
      EXPECT_EQ(*uri, c.uri);
    } else {
      ASSERT_FALSE(uri.has_value());
      EXPECT_EQ(uri.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace zolt::sysopen
