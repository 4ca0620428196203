#include "backend/primitives/pty/pty.h"

#include <sys/stat.h>

#include <condition_variable>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/primitives/safego/safego.h"
#include "backend/primitives/sysproc/procfs.h"
#include "backend/primitives/sysproc/sysproc_testing.h"
#include "testsupport/temp_home.h"

namespace zolt::pty {
namespace {

using namespace std::chrono_literals;
using testsupport::TempHome;

// Far above what a healthy child needs; only turns a hang into a failure.
constexpr auto kPatience = 60s;

// Reads a terminal's output on a task of its own until the end of output.
// The terminal must outlive the reading: wait for WaitEnd first.
class OutputReader {
 public:
  explicit OutputReader(PTY& pty) : shared_(std::make_shared<Shared>()) {
    safego::Go("test-pty-reader", [&pty, shared = shared_] {
      std::vector<char> buffer(4096);
      for (;;) {
        auto n = pty.Read(buffer);
        std::lock_guard lock(shared->mu);
        if (!n || *n == 0) {
          shared->ended = true;
          if (!n) shared->err = n.error().Text();
          shared->cv.notify_all();
          return;
        }
        shared->text.append(buffer.data(), *n);
        shared->cv.notify_all();
      }
    });
  }

  // Waits until the output holds `needle`; false when it ended or kPatience
  // passed first.
  bool WaitFor(const std::string& needle, std::size_t times = 1) {
    std::unique_lock lock(shared_->mu);
    auto count = [&] {
      std::size_t n = 0;
      for (std::size_t at = shared_->text.find(needle); at != std::string::npos;
           at = shared_->text.find(needle, at + needle.size())) {
        ++n;
      }
      return n;
    };
    shared_->cv.wait_for(lock, kPatience, [&] { return count() >= times || shared_->ended; });
    return count() >= times;
  }

  std::string Text() {
    std::lock_guard lock(shared_->mu);
    return shared_->text;
  }

  // Everything up to the end of output; nullopt when it did not end in time.
  std::optional<std::string> WaitEnd() {
    std::unique_lock lock(shared_->mu);
    if (!shared_->cv.wait_for(lock, kPatience, [&] { return shared_->ended; })) return std::nullopt;
    return shared_->text;
  }

  std::string Error() {
    std::lock_guard lock(shared_->mu);
    return shared_->err;
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::string text;
    bool ended = false;
    std::string err;
  };
  std::shared_ptr<Shared> shared_;
};

std::unique_ptr<PTY> StartShell(const std::string& script, std::uint16_t columns = 80, std::uint16_t rows = 24,
                                std::vector<std::string> env = {}) {
  auto pty = StartPTY("/bin/sh", {"-c", script}, "", env, columns, rows);
  EXPECT_TRUE(pty.has_value()) << pty.error().Text();
  return pty ? std::move(*pty) : nullptr;
}

TEST(PseudoTerminal, BurstBeforeExitIsReadCompletelyBeforeTheEnd) {
  TempHome home;
  constexpr std::size_t kBytes = 300'000;
  auto pty = StartShell("head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\000' x; exit 3");
  ASSERT_NE(pty, nullptr);
  OutputReader reader(*pty);
  auto code = pty->Wait();
  ASSERT_TRUE(code.has_value()) << code.error().Text();
  EXPECT_EQ(*code, 3);
  const auto output = reader.WaitEnd();
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(reader.Error(), "");
  EXPECT_EQ(output->size(), kBytes);
  EXPECT_EQ(output->find_first_not_of('x'), std::string::npos);
  pty->Close();
}

TEST(PseudoTerminal, SizeIsNormalizedAndResizeReachesTheChild) {
  TempHome home;
  struct Case {
    std::uint16_t columns;
    std::uint16_t rows;
    const char* seen;  // As `stty size` prints it: rows, then columns.
  };
  const Case cases[] = {{80, 24, "24 80"}, {0, 0, "1 1"}, {40000, 5, "5 32767"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seen);
    auto pty = StartShell("stty size; read line; stty size", c.columns, c.rows);
    ASSERT_NE(pty, nullptr);
    OutputReader reader(*pty);
    EXPECT_TRUE(reader.WaitFor(std::string(c.seen) + "\r\n"));
    ASSERT_TRUE(pty->Resize(132, 43).has_value());
    ASSERT_TRUE(pty->Write("go\n").has_value());
    EXPECT_TRUE(reader.WaitFor("43 132"));
    EXPECT_EQ(pty->Wait().value_or(-2), 0);
    // Released after the exit: there is no terminal left to resize.
    auto late = pty->Resize(10, 10);
    ASSERT_FALSE(late.has_value());
    EXPECT_TRUE(errors::Is(late.error(), errors::ErrClosed));
    EXPECT_TRUE(reader.WaitEnd().has_value());
  }
}

TEST(PseudoTerminal, ChildLeadsASessionWithTheTerminalAsControllingTerminal) {
  TempHome home;
  auto pty = StartShell("if (: </dev/tty) 2>/dev/null; then echo ctty-yes; else echo ctty-no; fi; "
                        "trap 'echo winch; exit 0' WINCH; echo ready; while :; do sleep 0.05; done");
  ASSERT_NE(pty, nullptr);
  OutputReader reader(*pty);
  EXPECT_TRUE(reader.WaitFor("ctty-yes"));
  ASSERT_TRUE(reader.WaitFor("ready"));
  // The size change is signalled to the terminal's foreground group, which
  // only exists for a controlling terminal.
  ASSERT_TRUE(pty->Resize(100, 30).has_value());
  EXPECT_TRUE(reader.WaitFor("winch"));
  EXPECT_EQ(pty->Wait().value_or(-2), 0);
  EXPECT_TRUE(reader.WaitEnd().has_value());
}

TEST(PseudoTerminal, PidIsTheProgramItselfLeadingTheTerminalsSession) {
  TempHome home;
  // The shell reports on itself, then holds until told to go.
  auto pty = StartShell("echo \"pid=$$ tty=$(tty)\"; read line; echo done");
  ASSERT_NE(pty, nullptr);
  OutputReader reader(*pty);
  ASSERT_TRUE(reader.WaitFor("tty="));
  ASSERT_TRUE(reader.WaitFor("\n"));
  const std::string text = reader.Text();
  const pid_t pid = pty->Pid();
  EXPECT_NE(text.find("pid=" + std::to_string(pid) + " "), std::string::npos) << text;
  EXPECT_NE(text.find("tty=/dev/pts/"), std::string::npos) << text;
  const auto stat = sysproc::ReadProcStat(pid);
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->session, pid);
  EXPECT_EQ(stat->pgrp, pid);
  // Its controlling terminal is the one it reads from and writes to.
  struct ::stat st {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), &st), 0);
  EXPECT_EQ(sysproc::testing::ControllingTerminal(pid), sysproc::testing::KernelDeviceNumber(st.st_rdev));
  ASSERT_TRUE(pty->Write("go\n").has_value());
  EXPECT_EQ(pty->Wait().value_or(-2), 0);
  EXPECT_TRUE(reader.WaitEnd().has_value());
}

TEST(PseudoTerminal, ExitCodes) {
  TempHome home;
  const struct {
    const char* script;
    int code;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -KILL $$", -1}, {"kill -HUP $$", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto pty = StartShell(c.script);
    ASSERT_NE(pty, nullptr);
    OutputReader reader(*pty);
    auto code = pty->Wait();
    ASSERT_TRUE(code.has_value()) << code.error().Text();
    EXPECT_EQ(*code, c.code);
    EXPECT_TRUE(reader.WaitEnd().has_value());
  }
}

TEST(PseudoTerminal, KillEndsBackgroundChildrenOfTheShell) {
  TempHome home;
  auto pty = StartShell("sleep 1000 & echo bg=$!; (sleep 1000 & echo bg=$!; wait) & echo ready; wait");
  ASSERT_NE(pty, nullptr);
  OutputReader reader(*pty);
  ASSERT_TRUE(reader.WaitFor("ready"));
  ASSERT_TRUE(reader.WaitFor("bg=", 2));
  std::vector<sysproc::ProcStat> children;
  const std::string text = reader.Text();
  for (std::size_t at = text.find("bg="); at != std::string::npos; at = text.find("bg=", at + 3)) {
    const pid_t pid = std::atoi(text.c_str() + at + 3);
    auto stat = sysproc::ReadProcStat(pid);
    ASSERT_TRUE(stat.has_value()) << pid;
    ASSERT_FALSE(stat->Exited());
    children.push_back(*stat);
  }
  ASSERT_EQ(children.size(), 2u);

  ASSERT_TRUE(pty->Kill().has_value());
  auto code = pty->Wait();
  ASSERT_TRUE(code.has_value()) << code.error().Text();
  EXPECT_EQ(*code, -1);
  EXPECT_TRUE(reader.WaitEnd().has_value());
  for (const sysproc::ProcStat& child : children) {
    auto now = sysproc::ReadProcStat(child.pid);
    EXPECT_TRUE(!now || now->start_ticks != child.start_ticks || now->Exited()) << child.pid << " still runs";
  }
}

TEST(PseudoTerminal, EnvironmentIsInheritedUnlessGiven) {
  TempHome home;
  const sysproc::testing::ScopedEnv probe("ZOLT_PTY_PROBE", "inherited");
  struct Case {
    const char* name;
    std::vector<std::string> env;
    const char* seen;
  };
  const std::vector<Case> cases = {
      {"empty list", {}, "probe=[inherited]"},
      {"only empty entries", {"", ""}, "probe=[inherited]"},
      {"given", {"ZOLT_PTY_PROBE=given", "PATH=/usr/bin:/bin"}, "probe=[given]"},
      {"given without it", {"PATH=/usr/bin:/bin"}, "probe=[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pty = StartShell("echo probe=[$ZOLT_PTY_PROBE]", 80, 24, c.env);
    ASSERT_NE(pty, nullptr);
    OutputReader reader(*pty);
    EXPECT_EQ(pty->Wait().value_or(-2), 0);
    const auto output = reader.WaitEnd();
    ASSERT_TRUE(output.has_value());
    EXPECT_NE(output->find(c.seen), std::string::npos) << *output;
  }
}

TEST(PseudoTerminal, ClosedAndFailedTerminals) {
  TempHome home;
  auto empty = StartPTY("", {}, "", {}, 80, 24);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "[sysproc] pty command is empty");
  auto nul = StartPTY("/bin/sh", {std::string("a\0b", 3)}, "", {}, 80, 24);
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().Text(), "[sysproc] encode command line: invalid argument");
  auto missing = StartPTY("/nonexistent/program", {}, "", {}, 80, 24);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Text().starts_with("[sysproc] start \"/nonexistent/program\": "))
      << missing.error().Text();

  auto pty = StartShell("sleep 1000");
  ASSERT_NE(pty, nullptr);
  pty->Close();
  pty->Close();
  auto waited = pty->Wait();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(errors::Is(waited.error(), errors::ErrProcessDone));
  EXPECT_TRUE(errors::Is(pty->Kill().error(), errors::ErrProcessDone));
  std::vector<char> buffer(16);
  EXPECT_TRUE(errors::Is(pty->Read(buffer).error(), errors::ErrClosed));
  EXPECT_TRUE(errors::Is(pty->Write("x").error(), errors::ErrClosed));
  EXPECT_TRUE(errors::Is(pty->Resize(1, 1).error(), errors::ErrClosed));
}

}  // namespace
}  // namespace zolt::pty
