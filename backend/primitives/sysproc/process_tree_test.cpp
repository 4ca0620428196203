#include "backend/primitives/sysproc/process_tree.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backend/primitives/safego/safego.h"
#include "backend/primitives/sysproc/energy_internal.h"
#include "backend/primitives/sysproc/procfs.h"
#include "backend/primitives/sysproc/sysproc_testing.h"
#include "backend/primitives/sysproc/walk.h"
#include "testsupport/child_process.h"
#include "testsupport/child_program.h"
#include "testsupport/temp_home.h"

namespace zolt::sysproc {
namespace {

using std::chrono::milliseconds;
using testing::ReadLine;
using testsupport::ChildProcess;
using testsupport::ChildProgramPath;
using testsupport::kChildWait;

constexpr int kChildren = 50;

[[noreturn]] void WaitForever() {
  for (;;) ::pause();
}

// The root of the big tree: 50 children, the first of which calls setsid()
// and the second of which keeps starting children of its own until it is
// stopped. Writes "ready" once all 50 run.
ZOLT_CHILD_ROUTINE(FiftyChildren) {
  for (int i = 0; i < kChildren; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid != 0) continue;
    if (i == 0) ::setsid();
    if (i == 1) {
      const timespec pause{.tv_sec = 0, .tv_nsec = 1'000'000};
      for (int n = 0; n < 2000; ++n) {
        if (::fork() == 0) WaitForever();
        ::nanosleep(&pause, nullptr);
      }
    }
    WaitForever();
  }
  std::printf("ready\n");
  std::fflush(stdout);
  WaitForever();
}

// Builds a tree of zolt_test_child (3 children, one in a session of its
// own), writes the root's pid, the keeper's and the children's to args[0],
// announces "built", and waits to be killed.
ZOLT_CHILD_ROUTINE(BuildTreeAndBlock) {
  Cmd cmd = Command(ChildProgramPath().string(), {"spawn-children", "3", "--setsid-one"});
  auto out = cmd.StdoutPipe();
  auto tree = NewProcessTree(&cmd, {});
  if (!out || !tree || !cmd.Start() || !(*tree)->Attach()) return 1;
  std::string pids = fmt::format("{} {}", cmd.Pid(), ReadProcStat(cmd.Pid())->ppid);
  std::string buffer;
  for (int i = 0; i < 3; ++i) {
    auto line = ReadLine(out->get(), buffer);
    if (!line) return 1;
    pids += " " + *line;
  }
  std::ofstream(args.at(0)) << pids;
  testsupport::AnnounceForTest("built");
  testsupport::BlockUntilKilled();
}

// A started, attached tree of zolt_test_child with the pids it printed.
struct Started {
  Cmd cmd;
  std::shared_ptr<ProcessTree> tree{};
  std::vector<pid_t> printed{};
};

Started StartTree(std::vector<std::string> args, int lines, EnergyTier tier = {}) {
  Started s{.cmd = Command(ChildProgramPath().string(), std::move(args))};
  sys::UniqueFd out = s.cmd.StdoutPipe().value();
  s.tree = NewProcessTree(&s.cmd, std::move(tier)).value();
  EXPECT_TRUE(s.cmd.Start().has_value());
  auto attached = s.tree->Attach();
  EXPECT_TRUE(attached.has_value()) << attached.error().Text();
  std::string buffer;
  for (int i = 0; i < lines; ++i) s.printed.push_back(std::stoi(ReadLine(out.get(), buffer).value()));
  return s;
}

bool ExitsWithin(pid_t pid, std::chrono::milliseconds timeout) {
  auto handle = PidFd::Open(pid);
  if (!handle) return true;
  return handle->WaitUntil(std::chrono::steady_clock::now() + timeout).value();
}

class ProcessTreeTest : public ::testing::Test {
 protected:
  void SetUp() override { internal::SetEnergySweepIntervalsForTest(std::chrono::hours(1), std::chrono::hours(1)); }
  void TearDown() override {
    SetKillWaitForTest({});
    SetTerminatorForTest({});
    internal::ResetEnergyForTest();
    internal::SetEnergySweepIntervalsForTest({}, {});
  }
  testsupport::TempHome home_;
};

TEST_F(ProcessTreeTest, KillLeavesNoSurvivorAndNeverTouchesAStranger) {
  ChildProcess stranger = testsupport::SpawnProgram(ChildProgramPath(), {"sleep", "600000"}).value();
  Cmd cmd = Command(testing::SelfExe(), {"--zolt-child-routine=FiftyChildren"});
  sys::UniqueFd out = cmd.StdoutPipe().value();
  auto tree = NewProcessTree(&cmd, {}).value();
  ASSERT_TRUE(cmd.Start().has_value());
  ASSERT_TRUE(tree->Attach().has_value());
  std::string buffer;
  ASSERT_EQ(ReadLine(out.get(), buffer).value(), "ready");

  const pid_t keeper = ReadProcStat(cmd.Pid())->ppid;
  const std::vector<ProcStat> before = testing::Below(keeper);
  ASSERT_GE(before.size(), static_cast<std::size_t>(kChildren + 1));
  bool own_session = false;
  for (const ProcStat& member : before) own_session |= member.session == member.pid;
  ASSERT_TRUE(own_session) << "the member that calls setsid() is part of the test";

  // The forking member keeps forking while the kill runs.
  auto killed = tree->Kill();
  ASSERT_TRUE(killed.has_value()) << killed.error().Text();
  EXPECT_TRUE(testing::Running(before).empty());
  for (const ProcStat& process : testing::Below(::getpid())) {
    if (process.pid == stranger.pid() || process.pid == keeper) continue;
    EXPECT_TRUE(process.Exited()) << "pid " << process.pid << " survived the kill in state " << process.state;
  }
  auto again = tree->Kill();
  EXPECT_TRUE(again.has_value());

  const ProcStat untouched = ReadProcStat(stranger.pid()).value();
  EXPECT_FALSE(untouched.Exited());
  EXPECT_NE(untouched.state, 'T') << "the stranger was stopped";
  EXPECT_EQ(cmd.Wait()->signal, SIGKILL);
  tree->Release();
}

TEST_F(ProcessTreeTest, TheTreeDiesWithTheProgram) {
  const auto file = home_.root() / "pids";
  ChildProcess program = testsupport::SpawnChildRoutine("BuildTreeAndBlock", {file.string()}).value();
  ASSERT_TRUE(program.WaitAnnouncement("built").has_value());
  std::vector<pid_t> pids;
  std::istringstream in(testsupport::TempHome::Read(file).value());
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  ASSERT_EQ(pids.size(), 5u);  // Root, keeper, three children.
  std::vector<PidFd> handles;
  for (const pid_t pid : pids) handles.push_back(PidFd::Open(pid).value());

  ASSERT_TRUE(program.Kill(SIGKILL).has_value());
  EXPECT_EQ(program.Wait()->signal, SIGKILL);
  for (const PidFd& handle : handles) {
    EXPECT_TRUE(handle.WaitUntil(std::chrono::steady_clock::now() + kChildWait).value())
        << "pid " << handle.pid() << " outlived the program";
  }
}

TEST_F(ProcessTreeTest, AMemberSparedByTheTerminatorIsStillRunningAtTheDeadline) {
  SetKillWaitForTest(milliseconds(300));
  Started s = StartTree({"spawn-children", "2"}, 2);
  const pid_t spared = s.printed[0];
  SetTerminatorForTest([spared](std::uint32_t pid, const PidFd& handle) -> Result<void> {
    if (pid == static_cast<std::uint32_t>(spared)) return Ok();
    return TerminatePinned(pid, handle);
  });
  auto killed = s.tree->Kill();
  ASSERT_FALSE(killed.has_value());
  EXPECT_TRUE(errors::Is(killed.error(), errors::ErrIOTimeout)) << killed.error().Text();
  EXPECT_NE(killed.error().Text().find(
                fmt::format("pid(s) [{}] still running at the kill deadline: i/o timeout", spared)),
            std::string::npos)
      << killed.error().Text();
  auto again = s.tree->Kill();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().SameAs(killed.error()));
  // The tree was let go of after the kill: its keeper ends the spared one.
  EXPECT_TRUE(ExitsWithin(spared, kChildWait));
  EXPECT_TRUE(ExitsWithin(s.printed[1], kChildWait));
  s.tree->Release();
  (void)s.cmd.Wait();
}

TEST_F(ProcessTreeTest, ReleaseEndsARunningTree) {
  Started s = StartTree({"spawn-children", "3", "--setsid-one"}, 3);
  const pid_t root = s.cmd.Pid();
  s.tree->Release();
  for (const pid_t pid : s.printed) EXPECT_TRUE(ExitsWithin(pid, kChildWait)) << pid;
  EXPECT_TRUE(ExitsWithin(root, kChildWait));
  EXPECT_EQ(s.cmd.Wait()->signal, SIGKILL);
}

TEST_F(ProcessTreeTest, OnlyABackgroundRootWaitsForItsAttach) {
  struct Case {
    const char* name;
    EnergyTier tier;
    bool held;
  };
  const Case cases[] = {
      {"background: held until its demotion is in place", {.background = true, .label = "held-tree-test"}, true},
      {"foreground: runs once started", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cmd cmd = Command(ChildProgramPath().string(), {"print", "hello"});
    sys::UniqueFd out = cmd.StdoutPipe().value();
    auto tree = NewProcessTree(&cmd, c.tier).value();
    ASSERT_TRUE(cmd.Start().has_value());
    std::string buffer;
    if (c.held) {
      // Held before exec: still the keeper's image, nothing printed.
      char exe[4096];
      const ssize_t n = ::readlink(fmt::format("/proc/{}/exe", cmd.Pid()).c_str(), exe, sizeof exe);
      ASSERT_GT(n, 0);
      EXPECT_EQ(std::string(exe, static_cast<std::size_t>(n)), std::string(ZOLT_TREE_KEEPER_PATH));
      pollfd p{.fd = out.get(), .events = POLLIN, .revents = 0};
      EXPECT_EQ(::poll(&p, 1, 0), 0);
      ASSERT_TRUE(tree->Attach().has_value());
      EXPECT_EQ(ReadLine(out.get(), buffer).value(), "hello");
    } else {
      EXPECT_EQ(ReadLine(out.get(), buffer).value(), "hello");
      ASSERT_TRUE(tree->Attach().has_value());
    }
    EXPECT_EQ(cmd.Wait()->code, 0);
    tree->Release();
  }
}

TEST_F(ProcessTreeTest, ReportsTheRootsExitAndExecFailure) {
  {
    Cmd cmd = Command(ChildProgramPath().string(), {"exit", "7"});
    auto tree = NewProcessTree(&cmd, {}).value();
    ASSERT_TRUE(cmd.Start().has_value());
    ASSERT_TRUE(tree->Attach().has_value());
    EXPECT_EQ(cmd.Wait()->code, 7);
    tree->Release();
  }
  // A file that is marked executable but is no program.
  const auto bogus = home_.Write("bogus", "not a program\n");
  ASSERT_EQ(::chmod(bogus.c_str(), 0755), 0);
  Cmd cmd = Command(bogus.string(), {});
  auto tree = NewProcessTree(&cmd, {}).value();
  ASSERT_TRUE(cmd.Start().has_value());
  auto attached = tree->Attach();
  ASSERT_FALSE(attached.has_value());
  EXPECT_EQ(attached.error().Text(), fmt::format("fork/exec {}: exec format error", bogus.string()));
  (void)tree->Kill();
  EXPECT_EQ(cmd.Wait()->code, 127);
  tree->Release();
}

TEST_F(ProcessTreeTest, AMissingKeeperFailsTheStart) {
  SetKeeperPathForTest((home_.root() / "no-keeper").string());
  Cmd cmd = Command(ChildProgramPath().string(), {"exit", "0"});
  auto tree = NewProcessTree(&cmd, {}).value();
  auto started = cmd.Start();
  SetKeeperPathForTest("");
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().Text(), "sysproc: the process tree keeper zolt-tree-keeper was not found");
  EXPECT_FALSE(cmd.Started());
  tree->Release();
}

TEST_F(ProcessTreeTest, OperationsOnATreeThatIsNotRunning) {
  {
    SCOPED_TRACE("no command");
    auto tree = NewProcessTree(nullptr, {}).value();
    EXPECT_TRUE(errors::Is(tree->Attach().error(), errors::ErrProcessDone));
    EXPECT_TRUE(errors::Is(tree->Resume().error(), errors::ErrProcessDone));
    EXPECT_TRUE(errors::Is(tree->Kill().error(), errors::ErrProcessDone));
    tree->Release();
  }
  {
    SCOPED_TRACE("not started");
    Cmd cmd = Command(ChildProgramPath().string(), {"exit", "0"});
    auto tree = NewProcessTree(&cmd, {}).value();
    EXPECT_TRUE(errors::Is(tree->Attach().error(), errors::ErrProcessDone));
  }
  {
    SCOPED_TRACE("attach after kill");
    Cmd cmd = Command(ChildProgramPath().string(), {"sleep", "600000"});
    auto tree = NewProcessTree(&cmd, {}).value();
    ASSERT_TRUE(cmd.Start().has_value());
    auto killed = tree->Kill();
    EXPECT_TRUE(killed.has_value()) << killed.error().Text();
    EXPECT_TRUE(errors::Is(tree->Attach().error(), errors::ErrProcessDone));
    EXPECT_EQ(cmd.Wait()->signal, SIGKILL);
    tree->Release();
  }
  {
    SCOPED_TRACE("kill after wait and release");
    Cmd cmd = Command(ChildProgramPath().string(), {"exit", "0"});
    auto tree = NewProcessTree(&cmd, {}).value();
    ASSERT_TRUE(cmd.Start().has_value());
    ASSERT_TRUE(tree->Attach().has_value());
    EXPECT_EQ(cmd.Wait()->code, 0);
    tree->Release();
    auto killed = tree->Kill();
    ASSERT_FALSE(killed.has_value());
    EXPECT_TRUE(killed.error().SameAs(ErrTreeRootReaped));
    EXPECT_TRUE(errors::Is(killed.error(), errors::ErrProcessDone));
    EXPECT_EQ(killed.error().Text(),
              "process tree root already exited and was reaped, so its descendants cannot be verified: "
              "os: process already finished");
  }
}

// The kernel's number for the terminal device of `fd`.
long TerminalDevice(int fd) {
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) return -2;
  return testing::KernelDeviceNumber(st.st_rdev);
}

TEST_F(ProcessTreeTest, ANewSessionRootLeadsItWithItsTerminalBeforeItRuns) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  sys::UniqueFd master_fd(master);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  sys::UniqueFd slave(::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(slave.valid());

  Cmd cmd = Command(ChildProgramPath().string(), {"sleep", "600000"});
  cmd.new_session_with_ctty = true;
  cmd.stdin_stream = Stdio::Fd(slave.get());
  auto tree = NewProcessTree(&cmd, {}).value();
  ASSERT_TRUE(cmd.Start().has_value());
  // In place before the tree's start returns.
  const ProcStat stat = ReadProcStat(cmd.Pid()).value();
  EXPECT_EQ(stat.session, cmd.Pid());
  EXPECT_EQ(stat.pgrp, cmd.Pid());
  EXPECT_EQ(testing::ControllingTerminal(cmd.Pid()), TerminalDevice(slave.get()));
  ASSERT_TRUE(tree->Attach().has_value());
  EXPECT_EQ(ReadProcStat(cmd.Pid())->session, cmd.Pid());
  ASSERT_TRUE(tree->Kill().has_value());
  EXPECT_EQ(cmd.Wait()->signal, SIGKILL);
  tree->Release();
}

TEST_F(ProcessTreeTest, ANewSessionNeedsATreeAndATerminal) {
  {
    Cmd cmd = Command(ChildProgramPath().string(), {"exit", "0"});
    cmd.new_session_with_ctty = true;
    auto started = cmd.Start();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().Text(), "sysproc: a new session with a controlling terminal needs a process tree");
    EXPECT_FALSE(cmd.Started());
  }
  // Standard input is /dev/null: no terminal to control.
  Cmd cmd = Command(ChildProgramPath().string(), {"exit", "0"});
  cmd.new_session_with_ctty = true;
  auto tree = NewProcessTree(&cmd, {}).value();
  auto started = cmd.Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().Text(),
            fmt::format("fork/exec {}: inappropriate ioctl for device", ChildProgramPath().string()));
  EXPECT_FALSE(cmd.Started());
  tree->Release();
}

TEST_F(ProcessTreeTest, KeepsTheCallersCreationFlags) {
  for (const std::uint32_t flag : {kCreateNoWindow, kCreateNewProcessGroup}) {
    SCOPED_TRACE(flag);
    Cmd cmd;
    cmd.creation_flags = flag;
    auto tree = NewProcessTree(&cmd, {}).value();
    EXPECT_EQ(cmd.creation_flags, flag | kCreateSuspended);
  }
}

TEST_F(ProcessTreeTest, ConcurrentKillsKillOnceAndShareTheResult) {
  Started s = StartTree({"spawn-children", "3"}, 3);
  constexpr int kCallers = 4;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Result<void>> results;
  for (int i = 0; i < kCallers; ++i) {
    safego::Go("test-kill", [&, kill = s.tree->KillFunc()] {
      Result<void> result = kill();
      std::lock_guard lock(mu);
      results.push_back(result);
      cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, kChildWait, [&] { return results.size() == kCallers; }));
  for (const Result<void>& result : results) EXPECT_TRUE(result.has_value()) << result.error().Text();
  for (const pid_t pid : s.printed) EXPECT_FALSE(ReadProcStat(pid).has_value() && !ReadProcStat(pid)->Exited());
  lock.unlock();
  (void)s.cmd.Wait();
  s.tree->Release();
}

TEST_F(ProcessTreeTest, ABackgroundTreeRunsAtBackgroundPriorityFromItsStart) {
  for (const bool off : {false, true}) {
    SCOPED_TRACE(off ? "profile off" : "profile auto");
    SetEnergyProfile(off ? "off" : "auto", false);
    Started s = StartTree({"spawn-children", "1"}, 1, {.background = true, .label = "wextorn"});
    const pid_t root = s.cmd.Pid();
    // The child was started by the root after exec: it inherited the tier.
    for (const pid_t pid : {root, s.printed[0]}) {
      errno = 0;
      EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(pid)), off ? 0 : 19) << pid;
      EXPECT_EQ(::sched_getscheduler(pid), off ? SCHED_OTHER : SCHED_IDLE) << pid;
    }
    const EnergyRosterEntry entry = EnergyRoster()[0];
    EXPECT_EQ(entry.label, "wextorn");
    EXPECT_TRUE(entry.running);
    EXPECT_EQ(entry.pid, root);
    EXPECT_TRUE(entry.wanted_background);
    EXPECT_EQ(entry.applied_background, !off);
    EXPECT_FALSE(entry.apply_err.has_value());
    ASSERT_TRUE(s.tree->Kill().has_value());
    EXPECT_FALSE(EnergyRoster()[0].running);
    (void)s.cmd.Wait();
    s.tree->Release();
  }
}

}  // namespace
}  // namespace zolt::sysproc
