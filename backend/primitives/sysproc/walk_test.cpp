#include "backend/primitives/sysproc/walk.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "backend/primitives/sysproc/procfs.h"
#include "backend/primitives/sysproc/stat_line.h"
#include "backend/primitives/sysproc/sysproc_testing.h"
#include "testsupport/child_process.h"
#include "testsupport/child_program.h"

namespace zolt::sysproc {
namespace {

using std::chrono::milliseconds;
using testsupport::ChildProcess;

// Starts a child, which starts a grandchild; prints both pids, then waits.
ZOLT_CHILD_ROUTINE(Chain) {
  int report[2];
  if (::pipe(report) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild == 0) testsupport::BlockUntilKilled();
    (void)!::write(report[1], &grandchild, sizeof grandchild);
    testsupport::BlockUntilKilled();
  }
  pid_t grandchild = 0;
  (void)!::read(report[0], &grandchild, sizeof grandchild);
  std::printf("%d\n%d\n", static_cast<int>(child), static_cast<int>(grandchild));
  std::fflush(stdout);
  testsupport::BlockUntilKilled();
}

// The routine's processes hold the test's stderr: all of them are ended with
// the test, or the test runner would wait for them.
struct Chain {
  Chain() : root(testsupport::SpawnChildRoutine("Chain", {}, {.capture_stdout = true}).value()) {
    child = std::stoi(root.ReadStdoutLine().value());
    grandchild = std::stoi(root.ReadStdoutLine().value());
  }
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  ChildProcess root;
  pid_t child = 0;
  pid_t grandchild = 0;

  ~Chain() {
    if (grandchild > 0) ::kill(grandchild, SIGKILL);
    if (child > 0) ::kill(child, SIGKILL);
  }
};

TEST(ParseStatLine, CountsFieldsFromTheLastParenthesis) {
  const struct {
    const char* name;
    std::string line;
    bool ok;
    int ppid;
    std::uint64_t start;
  } cases[] = {
      {"plain", "12 (sh) S 1 12 12 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 777 0 0", true, 1, 777},
      {"blank and parens in name", "12 (a) b (c) R 5 12 12 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 42 0", true, 5, 42},
      {"zombie", "9 (x) Z 3 9 9 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 0", true, 3, 1},
      {"cut short", "12 (sh) S 1 12", false, 0, 0},
      {"no name", "12 sh S 1", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatLine line;
    ASSERT_EQ(ParseStatLine(c.line.data(), c.line.size(), line), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(line.ppid, c.ppid);
    EXPECT_EQ(line.start_ticks, c.start);
  }
}

TEST(ReadProcStat, ReadsThisProcessAndReportsAMissingOne) {
  const ProcStat self = ReadProcStat(::getpid()).value();
  EXPECT_EQ(self.pid, ::getpid());
  EXPECT_EQ(self.ppid, ::getppid());
  EXPECT_EQ(self.pgrp, ::getpgrp());
  EXPECT_GT(self.start_ticks, 0u);

  ChildProcess gone = testsupport::SpawnProgram(testsupport::ChildProgramPath(), {"exit", "0"}).value();
  const pid_t pid = gone.pid();
  ASSERT_TRUE(gone.Wait().has_value());
  auto missing = ReadProcStat(pid);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errors::Is(missing.error(), errors::ErrNotExist)) << missing.error().Text();
}

TEST(VerifiedDescendants, WalksBreadthFirstAndHoldsEachProcess) {
  Chain chain;
  const PidFd root = PidFd::Open(chain.root.pid()).value();
  const auto snapshot = ToolhelpProcessSnapshot().value();
  auto found = VerifiedDescendants(static_cast<std::uint32_t>(chain.root.pid()), root, snapshot).value();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].pid, static_cast<std::uint32_t>(chain.child));
  EXPECT_EQ(found[1].pid, static_cast<std::uint32_t>(chain.grandchild));
  for (const PinnedProcess& pinned : found) {
    EXPECT_TRUE(pinned.handle.valid());
    EXPECT_EQ(pinned.handle.pid(), static_cast<pid_t>(pinned.pid));
    EXPECT_EQ(pinned.created, ReadProcStat(static_cast<pid_t>(pinned.pid))->Created());
  }
  ClosePinned(found);
  EXPECT_FALSE(found[0].handle.valid());
}

TEST(VerifiedDescendants, AcceptsOnlyWhatTheSystemConfirms) {
  Chain chain;
  ChildProcess stranger =
      testsupport::SpawnProgram(testsupport::ChildProgramPath(), {"sleep", "600000"}).value();
  const auto root_pid = static_cast<std::uint32_t>(chain.root.pid());
  const auto child = static_cast<std::uint32_t>(chain.child);
  const auto grandchild = static_cast<std::uint32_t>(chain.grandchild);
  const auto stranger_pid = static_cast<std::uint32_t>(stranger.pid());
  const struct {
    const char* name;
    std::vector<ProcessEntry> entries;
    std::vector<std::uint32_t> want;
  } cases[] = {
      {"snapshot as it is", {{child, root_pid}, {grandchild, child}}, {child, grandchild}},
      // The snapshot claims a stranger is the root's child: /proc disagrees.
      {"stranger listed under the root", {{stranger_pid, root_pid}, {child, root_pid}}, {child}},
      // A child that fails verification is not walked into.
      {"grandchild listed under a stranger", {{stranger_pid, root_pid}, {grandchild, stranger_pid}}, {}},
      {"self-parented and pid 0 ignored", {{root_pid, root_pid}, {0, root_pid}, {child, root_pid}}, {child}},
      {"listed twice, tried once", {{child, root_pid}, {child, root_pid}, {grandchild, child}}, {child, grandchild}},
  };
  const PidFd root = PidFd::Open(chain.root.pid()).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = VerifiedDescendants(root_pid, root, c.entries).value();
    std::vector<std::uint32_t> pids;
    for (const PinnedProcess& pinned : found) pids.push_back(pinned.pid);
    EXPECT_EQ(pids, c.want);
  }
}

TEST(PinChild, RefusesAChildOlderThanItsParent) {
  Chain chain;
  const std::int64_t root_created = ReadProcStat(chain.root.pid())->Created();
  const std::int64_t child_created = ReadProcStat(chain.child)->Created();
  const auto root_pid = static_cast<std::uint32_t>(chain.root.pid());
  const auto child = static_cast<std::uint32_t>(chain.child);
  // The real parent, at its real start time: verified.
  EXPECT_TRUE(PinChild(child, root_pid, root_created).has_value());
  // The same pid taken for a parent that started after the child (the child
  // names a pid that now belongs to a newer process): refused.
  EXPECT_FALSE(PinChild(child, root_pid, child_created + 1).has_value());
  // A parent start time the parent pid no longer has: refused.
  EXPECT_FALSE(PinChild(child, root_pid, root_created - 1).has_value());
  EXPECT_FALSE(PinChild(child, static_cast<std::uint32_t>(::getpid()), 0).has_value());
}

TEST(VerifiedDescendants, AChildThatEndedBeforeItsCheckIsLeftOutWithoutError) {
  ChildProcess live = testsupport::SpawnProgram(testsupport::ChildProgramPath(), {"sleep", "600000"}).value();
  ChildProcess gone = testsupport::SpawnProgram(testsupport::ChildProgramPath(), {"exit", "0"}).value();
  const auto self = static_cast<std::uint32_t>(::getpid());
  // The snapshot was taken while both ran; one was reaped since.
  const std::vector<ProcessEntry> snapshot{{static_cast<std::uint32_t>(gone.pid()), self},
                                           {static_cast<std::uint32_t>(live.pid()), self}};
  ASSERT_TRUE(gone.Wait().has_value());
  const PidFd self_fd = PidFd::Open(::getpid()).value();
  auto found = VerifiedDescendants(self, self_fd, snapshot);
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].pid, static_cast<std::uint32_t>(live.pid()));
}

TEST(VerifiedDescendants, ARootThatCannotBeIdentifiedIsAnError) {
  ChildProcess root = testsupport::SpawnProgram(testsupport::ChildProgramPath(), {"exit", "0"}).value();
  const pid_t pid = root.pid();
  const PidFd handle = PidFd::Open(pid).value();
  ASSERT_TRUE(root.Wait().has_value());
  auto found = VerifiedDescendants(static_cast<std::uint32_t>(pid), handle, {});
  ASSERT_FALSE(found.has_value());
  EXPECT_TRUE(found.error().Text().starts_with(fmt::format("identify pid {}: ", pid))) << found.error().Text();
}

TEST(TerminatePinned, KillsARunningProcessAndAcceptsAnEndedOne) {
  ChildProcess running =
      testsupport::SpawnProgram(testsupport::ChildProgramPath(), {"sleep", "600000"}).value();
  const PidFd handle = PidFd::Open(running.pid()).value();
  ASSERT_TRUE(TerminatePinned(static_cast<std::uint32_t>(running.pid()), handle).has_value());
  EXPECT_EQ(running.Wait()->signal, SIGKILL);
  // Exited and reaped: nothing to do, no error.
  EXPECT_TRUE(TerminatePinned(static_cast<std::uint32_t>(running.pid()), handle).has_value());
}

TEST(TerminatePinned, NeverSignalsTheProcessThatReusedThePid) {
  // The held process ends and is reaped; a new process is given its pid.
  // Signals through the old handle must not reach the new process.
  for (int attempt = 0; attempt < 5; ++attempt) {
    ChildProcess old = testsupport::SpawnProgram(testsupport::ChildProgramPath(), {"sleep", "600000"}).value();
    const pid_t pid = old.pid();
    const ProcStat old_stat = ReadProcStat(pid).value();
    const std::int64_t old_created = old_stat.Created();
    const PidFd handle = PidFd::Open(pid).value();
    ASSERT_TRUE(old.Kill().has_value());
    ASSERT_TRUE(old.Wait().has_value());
    testing::WaitPastTick(old_stat.start_ticks);
    const std::optional<pid_t> reused = testing::SpawnWithPidForTest(pid);
    if (!reused) continue;  // Taken meanwhile by another process, or not permitted.
    EXPECT_TRUE(TerminatePinned(static_cast<std::uint32_t>(pid), handle).has_value());
    auto probe = QueryProcessIdentity(handle);
    EXPECT_FALSE(probe.has_value()) << "a reaped process must not take the new one's identity";
    // The walk does not take the newcomer for the old process's child either.
    EXPECT_FALSE(PinChild(static_cast<std::uint32_t>(pid), static_cast<std::uint32_t>(::getpid()), old_created + 1)
                     .has_value());
    const ProcStat now = ReadProcStat(pid).value();
    EXPECT_FALSE(now.Exited()) << "the process that reused the pid was signalled";
    testing::KillAndReap(pid);
    return;
  }
  GTEST_SKIP() << "could not start a process under a chosen pid here (needs CAP_SYS_ADMIN)";
}

TEST(WaitExited, ReportsWhatOutlivesTheDeadlineAsATimeout) {
  ChildProcess running =
      testsupport::SpawnProgram(testsupport::ChildProgramPath(), {"sleep", "600000"}).value();
  ChildProcess ended = testsupport::SpawnProgram(testsupport::ChildProgramPath(), {"exit", "0"}).value();
  std::vector<PinnedProcess> targets;
  targets.push_back({.pid = static_cast<std::uint32_t>(ended.pid()), .handle = PidFd::Open(ended.pid()).value()});
  targets.push_back({.pid = static_cast<std::uint32_t>(running.pid()), .handle = PidFd::Open(running.pid()).value()});

  EXPECT_TRUE(WaitExited({}, std::chrono::steady_clock::now()).has_value());

  // A deadline already passed: each target is still looked at once.
  auto waited = WaitExited(std::span(targets).first(1), std::chrono::steady_clock::now() + testsupport::kChildWait);
  EXPECT_TRUE(waited.has_value());
  auto late = WaitExited(targets, std::chrono::steady_clock::now() - milliseconds(1));
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(errors::Is(late.error(), errors::ErrIOTimeout));
  EXPECT_EQ(late.error().Text(),
            fmt::format("pid(s) [{}] still running at the kill deadline: i/o timeout", running.pid()));
}

}  // namespace
}  // namespace zolt::sysproc
