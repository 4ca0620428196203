#include "backend/primitives/applog/capture/capture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "backend/primitives/applog/launch_header.h"
#include "testsupport/child_process.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"

namespace zolt::applog {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::SpawnChildRoutine;

ZOLT_CHILD_ROUTINE(CrashAfterCapture) {
  CaptureCrashOutput(args.at(0));
  if (args.at(1) == "segv") {
    // A real fault, not a raised signal: a store to a page that allows none.
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return 3;
    *static_cast<volatile int*>(page) = 1;
  } else {
    throw std::runtime_error("boom from the child");
  }
  return 4;
}

ZOLT_CHILD_ROUTINE(StdoutThenCapture) {
  const std::string& mode = args.at(1);
  if (mode == "null" || mode == "file") {
    const char* target = mode == "null" ? "/dev/null" : args.at(2).c_str();
    const int fd = ::open(target, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) return 3;
    ::close(fd);
  } else if (mode == "closed") {
    ::close(STDOUT_FILENO);
  }
  CaptureStdout(args.at(0));
  std::printf("printed by the launch\n");
  std::fflush(stdout);
  static constexpr char kRaw[] = "written to fd 1\n";
  if (::write(STDOUT_FILENO, kRaw, sizeof kRaw - 1) < 0) return 5;
  return 0;
}

std::string ReadOr(const fs::path& path) { return testsupport::TempHome::Read(path).value_or("<missing>"); }

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// How a crashing child ended and what it left in desktop-crash.log.
struct Crash {
  std::optional<int> signal;
  pid_t pid = 0;
  std::string report;
};

Crash RunCrashingChild(const fs::path& logs, const std::string& mode) {
  Crash crash;
  auto child = SpawnChildRoutine("CrashAfterCapture", {logs.string(), mode});
  EXPECT_TRUE(child.has_value()) << child.error().Text();
  if (!child.has_value()) return crash;
  crash.pid = child->pid();
  auto status = child->Wait();
  EXPECT_TRUE(status.has_value());
  if (status.has_value()) crash.signal = status->signal;
  crash.report = ReadOr(logs / "desktop-crash.log");
  return crash;
}

TEST(CaptureCrashOutput, ASegmentationFaultLeavesAReport) {
  testsupport::TempHome home;
  const fs::path logs = home.agent_home() / "logs";
  fs::create_directories(logs);
  home.Write("logs/desktop-crash.log", "an earlier crash\n");
  // The sanitizer build's runtime installs a SIGSEGV handler of its own at
  // start, and whether a later sigaction may replace it depends on its
  // options. With handle_segv=0 it leaves the signal alone, so the child meets
  // the fault with only our handler, as the release program does.
  const std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  ScopedEnv env("ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "handle_segv=0");

  const Crash crash = RunCrashingChild(logs, "segv");
  EXPECT_EQ(crash.signal, SIGSEGV);
  const std::string& report = crash.report;
  EXPECT_TRUE(report.starts_with("an earlier crash\n")) << report;
  EXPECT_EQ(Count(report, "fatal error: unexpected signal SIGSEGV (signal 11"), 1) << report;
  EXPECT_NE(report.find("pid " + std::to_string(crash.pid)), std::string::npos) << report;
  EXPECT_NE(report.find("stack:\n"), std::string::npos) << report;
  EXPECT_NE(report.find("[0x"), std::string::npos) << "no stack frames: " << report;
  struct ::stat info {};
  ASSERT_EQ(::stat((logs / "desktop-crash.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(CaptureCrashOutput, AnUncaughtExceptionLeavesOneReport) {
  testsupport::TempHome home;
  const Crash crash = RunCrashingChild(home.agent_home() / "logs", "throw");
  EXPECT_EQ(crash.signal, SIGABRT);
  EXPECT_NE(crash.report.find("fatal error: terminate called after throwing: boom from the child\n"),
            std::string::npos)
      << crash.report;
  // The abort that follows adds no second report.
  EXPECT_EQ(Count(crash.report, "fatal error:"), 1) << crash.report;
}

TEST(CaptureStdout, OnlyADiscardedStandardOutputIsCaptured) {
  const struct {
    const char* mode;
    bool captured;
  } cases[] = {
      {"null", true},
      {"closed", true},
      {"pipe", false},
      {"file", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    testsupport::TempHome home;
    const fs::path logs = home.agent_home() / "logs";
    const fs::path file = home.root() / "redirected.txt";
    const std::string mode = c.mode;
    auto child = SpawnChildRoutine("StdoutThenCapture", {logs.string(), mode, file.string()},
                                   {.capture_stdout = mode == "pipe"});
    ASSERT_TRUE(child.has_value()) << child.error().Text();
    std::string piped;
    if (mode == "pipe") piped = child->ReadStdout().value_or("<unreadable>");
    auto status = child->Wait();
    ASSERT_TRUE(status.has_value());
    ASSERT_EQ(status->code, 0) << status->Text();

    const std::string output = "printed by the launch\nwritten to fd 1\n";
    const fs::path capture = logs / "desktop-stdout.log";
    if (!c.captured) {
      EXPECT_FALSE(fs::exists(capture));
      EXPECT_EQ(mode == "pipe" ? piped : ReadOr(file), output);
      continue;
    }
    const std::string captured = ReadOr(capture);
    const std::size_t newline = captured.find('\n');
    ASSERT_NE(newline, std::string::npos) << captured;
    const std::string header = captured.substr(0, newline);
    EXPECT_TRUE(IsStdoutLaunchHeader(header)) << header;
    EXPECT_TRUE(header.ends_with(" --- pid " + std::to_string(child->pid()) + ": stdout of this launch ---"))
        << header;
    EXPECT_EQ(captured.substr(newline + 1), output);
    struct ::stat info {};
    ASSERT_EQ(::stat(capture.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
}

}  // namespace
}  // namespace zolt::applog
