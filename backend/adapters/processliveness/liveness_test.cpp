#include "backend/adapters/processliveness/liveness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "backend/primitives/sysproc/pidfd.h"
#include "backend/primitives/sysproc/procfs.h"
#include "backend/primitives/sysproc/sysproc_testing.h"
#include "testsupport/child_process.h"
#include "testsupport/child_program.h"

namespace zolt::processliveness {
namespace {

using testsupport::ChildProcess;
using testsupport::ChildProgramPath;

TEST(ProbeDetails, NoIdentifierGivesNoDecision) {
  for (const int pid : {0, -1}) {
    SCOPED_TRACE(pid);
    const Details details = ProbeDetails(pid);
    EXPECT_EQ(details.liveness, LivenessUnknown);
    EXPECT_FALSE(details.created.has_value());
    EXPECT_FALSE(StartToken(pid).has_value());
  }
}

TEST(ProbeDetails, ThisProcessIsAliveWithAStableStart) {
  const auto before = std::chrono::system_clock::now();
  const Details self = ProbeDetails(::getpid());
  EXPECT_EQ(self.liveness, LivenessAlive);
  ASSERT_TRUE(self.created.has_value());
  // Started before this test looked, and after the system booted.
  EXPECT_LE(*self.created, before + std::chrono::seconds(1));
  EXPECT_GE(*self.created, sysproc::BootTime());
  EXPECT_EQ(ProbeDetails(::getpid()).created, self.created);
  ASSERT_TRUE(StartToken(::getpid()).has_value());
  EXPECT_EQ(StartToken(::getpid()), StartToken(::getpid()));
  EXPECT_EQ(Probe(::getpid()), LivenessAlive);
}

TEST(ProbeDetails, AnExitedProcessIsGoneWhetherOrNotItWasReaped) {
  ChildProcess child = testsupport::SpawnProgram(ChildProgramPath(), {"exit", "0"}).value();
  const int pid = child.pid();
  // Exited, not yet reaped: a zombie, whose pid is still taken.
  const sysproc::PidFd handle = sysproc::PidFd::Open(pid).value();
  ASSERT_TRUE(handle.WaitUntil(std::chrono::steady_clock::now() + testsupport::kChildWait).value());
  EXPECT_EQ(Probe(pid), LivenessGone);
  EXPECT_FALSE(ProbeDetails(pid).created.has_value());
  ASSERT_TRUE(child.Wait().has_value());
  EXPECT_EQ(Probe(pid), LivenessGone);
  EXPECT_FALSE(StartToken(pid).has_value());
}

TEST(StartToken, DiffersForAReusedPid) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    ChildProcess old = testsupport::SpawnProgram(ChildProgramPath(), {"sleep", "600000"}).value();
    const int pid = old.pid();
    const std::optional<std::uint64_t> token = StartToken(pid);
    const Details details = ProbeDetails(pid);
    ASSERT_TRUE(token.has_value());
    ASSERT_TRUE(old.Kill().has_value());
    ASSERT_TRUE(old.Wait().has_value());
    sysproc::testing::WaitPastTick(*token);
    if (!sysproc::testing::SpawnWithPidForTest(pid)) continue;
    EXPECT_EQ(Probe(pid), LivenessAlive);
    EXPECT_NE(StartToken(pid), token);
    EXPECT_NE(ProbeDetails(pid).created, details.created);
    sysproc::testing::KillAndReap(pid);
    return;
  }
  GTEST_SKIP() << "could not start a process under a chosen pid here (needs CAP_SYS_ADMIN)";
}

}  // namespace
}  // namespace zolt::processliveness
