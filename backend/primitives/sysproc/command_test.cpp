#include "backend/primitives/sysproc/command.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "backend/primitives/sys/path.h"
#include "backend/primitives/sysproc/process_tree.h"
#include "backend/primitives/sysproc/procfs.h"
#include "backend/primitives/sysproc/sysproc_testing.h"
#include "testsupport/child_process.h"
#include "testsupport/child_program.h"
#include "testsupport/temp_home.h"

namespace zolt::sysproc {
namespace {

using testsupport::ChildProgramPath;
using testsupport::kChildWait;

std::string Child() { return ChildProgramPath().string(); }

std::filesystem::path Script(const testsupport::TempHome& home, const std::string& name, const std::string& body) {
  const auto path = home.Write(name, "#!/bin/sh\n" + body + "\n");
  EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
  return path;
}

TEST(Command, ChildEnvironmentKeepsTheLastEntryOfEachName) {
  Cmd cmd = Command(Child(), {"env"});
  cmd.env = std::vector<std::string>{"A=1", "B=2", "A=3", "C", "C"};
  EXPECT_EQ(cmd.Output().value(), "B=2\nA=3\nC\n");
}

TEST(Command, CapturesOutputAndReportsTheExit) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool combined;
    std::optional<std::string> output;  // nullopt: an error
    std::string error;
  } cases[] = {
      {"stdout", {"print", "hi"}, false, "hi\n", ""},
      {"stderr is not stdout", {"stderr", "oops"}, false, "", ""},
      {"combined", {"stderr", "oops"}, true, "oops\n", ""},
      {"non-zero exit", {"exit", "3"}, false, std::nullopt, "exit status 3"},
      {"death by signal", {"crash-segv"}, false, std::nullopt, "signal: segmentation fault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cmd cmd = Command(Child(), c.args);
    auto out = c.combined ? cmd.CombinedOutput() : cmd.Output();
    if (c.output) {
      ASSERT_TRUE(out.has_value()) << out.error().Text();
      EXPECT_EQ(*out, *c.output);
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().Text(), c.error);
    }
  }
}

TEST(Command, RunsInTheGivenDirectory) {
  testsupport::TempHome home;
  Cmd cmd = Command(Child(), {"cwd"});
  cmd.dir = home.root().string();
  EXPECT_EQ(cmd.Output().value(), home.root().string() + "\n");
}

TEST(Command, LookupSkipsRelativePathEntries) {
  testsupport::TempHome home;
  Script(home, "rel/tooly", "echo relative");
  const auto absolute = Script(home, "abs/tooly", "echo absolute");
  const std::string relative = sys::RelPath(sys::AbsPath(".").value(), (home.agent_home() / "rel").string()).value();
  ASSERT_FALSE(relative.starts_with("/"));
  {
    testing::ScopedEnv path("PATH", fmt::format("{}::{}", relative, (home.agent_home() / "abs").string()));
    Cmd cmd = Command("tooly", {});
    EXPECT_EQ(cmd.path, absolute.string());
    EXPECT_EQ(cmd.Output().value(), "absolute\n");
  }
  {
    testing::ScopedEnv path("PATH", relative);
    Cmd cmd = Command("tooly", {});
    auto started = cmd.Start();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().Text(), "exec: \"tooly\": executable file not found in $PATH");
  }
}

TEST(Command, TheContextEndingKillsTheProcess) {
  auto [context, cancel] = ctx::WithCancel(ctx::Context::Background());
  Cmd cmd = CommandContext(context, Child(), {"sleep", "600000"});
  ASSERT_TRUE(cmd.Start().has_value());
  cancel();
  auto waited = cmd.Wait();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(errors::Is(waited.error(), ctx::ErrCanceled));

  Cmd late = CommandContext(context, Child(), {"exit", "0"});
  auto started = late.Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(errors::Is(started.error(), ctx::ErrCanceled));
}

TEST(Command, RefusesMisuse) {
  Cmd cmd = Command(Child(), {"exit", "0"});
  EXPECT_EQ(cmd.Wait().error().Text(), "exec: not started");
  EXPECT_TRUE(errors::Is(OsProcessHandle(cmd).error(), errors::ErrProcessDone));
  ASSERT_TRUE(cmd.Start().has_value());
  EXPECT_EQ(cmd.Start().error().Text(), "exec: already started");
  EXPECT_TRUE(OsProcessHandle(cmd).has_value());
  EXPECT_EQ(cmd.Wait()->code, 0);
  EXPECT_EQ(cmd.Wait().error().Text(), "exec: Wait was already called");
  EXPECT_TRUE(errors::Is(OsProcessHandle(cmd).error(), errors::ErrProcessDone));
}

TEST(Command, ExtraFilesBecomeDescriptorsThreeOnwardAndNothingElseLeaks) {
  testsupport::TempHome home;
  // Reads a line from descriptor 3, writes it back on 4, and reports whether
  // descriptor 5 exists.
  const auto script = Script(home, "relay.sh", "read line <&3; echo \"got $line\" >&4; [ -e /proc/self/fd/5 ] && echo leak >&4; exit 0");
  int to_child[2], from_child[2], stray[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(stray, 0), 0);  // Not close-on-exec: must still not reach the child.
  sys::UniqueFd to_r(to_child[0]), to_w(to_child[1]), from_r(from_child[0]), from_w(from_child[1]);
  sys::UniqueFd stray_r(stray[0]), stray_w(stray[1]);
  Cmd cmd = Command(script.string(), {});
  cmd.extra_files = {to_r.get(), from_w.get()};
  ASSERT_TRUE(cmd.Start().has_value());
  to_r = sys::UniqueFd();
  from_w = sys::UniqueFd();
  ASSERT_EQ(::write(to_w.get(), "ping\n", 5), 5);
  to_w = sys::UniqueFd();
  std::string out;
  char buf[64];
  for (ssize_t n; (n = ::read(from_r.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(out, "got ping\n");
  EXPECT_EQ(cmd.Wait()->code, 0);

  Cmd in_tree = Command(script.string(), {});
  in_tree.extra_files = {stray_r.get()};
  auto tree = NewProcessTree(&in_tree, {}).value();
  EXPECT_EQ(in_tree.Start().error().Text(), "sysproc: extra descriptors need a start outside a process tree");
  tree->Release();
}

TEST(Command, HiddenCommandsLeadTheirOwnGroupAndInteractiveOnesShareOurs) {
  const struct {
    const char* name;
    bool interactive;
  } cases[] = {{"hidden", false}, {"interactive", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cmd cmd = c.interactive ? InteractiveCommand(Child(), {"sleep", "600000"}) : Command(Child(), {"sleep", "600000"});
    if (c.interactive) cmd.stdout_stream = Stdio::Null();
    ASSERT_TRUE(cmd.Start().has_value());
    const ProcStat stat = ReadProcStat(cmd.Pid()).value();
    EXPECT_EQ(stat.pgrp, c.interactive ? ::getpgrp() : cmd.Pid());
    ASSERT_TRUE(OsProcessHandle(cmd)->Signal(SIGKILL).has_value());
    EXPECT_EQ(cmd.Wait()->signal, SIGKILL);
  }
}

TEST(Command, TheReaperNeverTakesAChildItDidNotStart) {
  testsupport::ChildProcess other = testsupport::SpawnProgram(ChildProgramPath(), {"exit", "5"}).value();
  // Runs while the other child has ended and waits as a zombie; the end of a
  // registered child makes the reaper look for orphans to collect, as does
  // the sweep run here.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Command(Child(), {"exit", "0"}).Run()->code, 0);
  SweepOrphansForTest();
  EXPECT_EQ(other.Wait()->code, 5);
}

TEST(Command, OrphansOfAHiddenCommandAreReaped) {
  Cmd cmd = Command(Child(), {"spawn-children", "1"});
  sys::UniqueFd out = cmd.StdoutPipe().value();
  ASSERT_TRUE(cmd.Start().has_value());
  std::string buffer;
  const pid_t orphan = std::stoi(testing::ReadLine(out.get(), buffer).value());
  ASSERT_TRUE(OsProcessHandle(cmd)->Signal(SIGKILL).has_value());
  EXPECT_EQ(cmd.Wait()->signal, SIGKILL);
  // Its parent gone, the child was handed to this program.
  const ProcStat adopted = ReadProcStat(orphan).value();
  ASSERT_EQ(adopted.ppid, ::getpid());
  ASSERT_EQ(adopted.pgrp, cmd.Pid());
  ::kill(orphan, SIGKILL);
  const PidFd handle = PidFd::Open(orphan).value();
  ASSERT_TRUE(handle.WaitUntil(std::chrono::steady_clock::now() + kChildWait).value());
  SweepOrphansForTest();
  EXPECT_FALSE(handle.Signal(0).has_value()) << "the orphan was left a zombie";
}

TEST(Command, WaitDelayBoundsTheWaitForOutputHeldByADescendant) {
  std::string captured;
  Cmd cmd = Command(Child(), {"spawn-children", "1"});
  sys::UniqueFd out = cmd.StdoutPipe().value();
  cmd.stderr_stream = Stdio::Capture(&captured);
  cmd.wait_delay = std::chrono::milliseconds(100);
  ASSERT_TRUE(cmd.Start().has_value());
  std::string buffer;
  const pid_t child = std::stoi(testing::ReadLine(out.get(), buffer).value());
  // The root ends; its child keeps the captured stderr open.
  ASSERT_TRUE(OsProcessHandle(cmd)->Signal(SIGKILL).has_value());
  auto waited = cmd.Wait();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().SameAs(ErrWaitDelay));
  ::kill(child, SIGKILL);
}

}  // namespace
}  // namespace zolt::sysproc
