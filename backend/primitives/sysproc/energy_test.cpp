#include "backend/primitives/sysproc/energy.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include "backend/contract/errors/panic.h"
#include "backend/primitives/applog/capture_testing.h"
#include "backend/primitives/sysproc/energy_internal.h"
#include "backend/primitives/sysproc/procfs.h"
#include "backend/primitives/sysproc/sysproc_testing.h"
#include "testsupport/child_process.h"
#include "testsupport/child_program.h"

namespace zolt::sysproc {
namespace {

using internal::ApplyEnergyTier;
using internal::ForgetEnergyTier;
using testsupport::ChildProcess;
using testsupport::ChildProgramPath;

bool Demoted(pid_t pid) {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid)) == 19 && ::sched_getscheduler(pid) == SCHED_IDLE;
}

bool Normal(pid_t pid) {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid)) == 0 && ::sched_getscheduler(pid) == SCHED_OTHER;
}

std::int64_t Created(pid_t pid) { return ReadProcStat(pid)->Created(); }

EnergyRosterEntry Entry(const std::vector<EnergyRosterEntry>& roster, const std::string& label) {
  for (const EnergyRosterEntry& entry : roster) {
    if (entry.label == label) return entry;
  }
  throw Panic("no roster entry " + label);
}

ChildProcess Sleeper() { return testsupport::SpawnProgram(ChildProgramPath(), {"sleep", "600000"}).value(); }

class EnergyTest : public applog::CapturedLogTest {
 protected:
  void SetUp() override {
    CapturedLogTest::SetUp();
    // Sweeps are driven by hand here.
    internal::SetEnergySweepIntervalsForTest(std::chrono::hours(1), std::chrono::hours(1));
  }
  void TearDown() override {
    internal::ResetEnergyForTest();
    internal::SetEnergySweepIntervalsForTest({}, {});
    CapturedLogTest::TearDown();
  }
};

TEST_F(EnergyTest, OnlyTheExactTextOffSwitchesTiersOff) {
  const struct {
    const char* text;
    const char* stored;
  } cases[] = {{"off", "off"}, {"Off", "auto"}, {"OFF", "auto"}, {" off", "auto"}, {"off ", "auto"}, {"", "auto"},
               {"auto", "auto"}, {"anything", "auto"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SetEnergyProfile(c.text, true);
    EXPECT_EQ(CurrentEnergyProfile().profile, c.stored);
    EXPECT_TRUE(CurrentEnergyProfile().locked);
  }
}

TEST_F(EnergyTest, AnEmptyRosterListsTheKnownLabelsInOrder) {
  const std::vector<EnergyRosterEntry> roster = EnergyRoster();
  ASSERT_EQ(roster.size(), 4u);
  const char* labels[] = {"wextorn", "weixin-bridge", "whatsapp-bridge", "gateway"};
  for (std::size_t i = 0; i < roster.size(); ++i) {
    EXPECT_EQ(roster[i].label, labels[i]);
    EXPECT_FALSE(roster[i].running);
    EXPECT_EQ(roster[i].pid, 0);
  }
}

TEST_F(EnergyTest, RegistrationDemotesOnlyBackgroundTreesUnderAuto) {
  const struct {
    const char* name;
    bool background;
    const char* profile;
    bool applied;
  } cases[] = {
      {"background, auto", true, "auto", true},
      {"background, off", true, "off", false},
      {"foreground", false, "auto", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetEnergyProfile(c.profile, false);
    ChildProcess child = Sleeper();
    ApplyEnergyTier(c.background, "gateway", child.pid(), Created(child.pid()));
    const EnergyRosterEntry entry = Entry(EnergyRoster(), "gateway");
    EXPECT_TRUE(entry.running);
    EXPECT_EQ(entry.pid, child.pid());
    EXPECT_EQ(entry.wanted_background, c.background);
    EXPECT_EQ(entry.applied_background, c.applied);
    EXPECT_FALSE(entry.apply_err.has_value());
    EXPECT_EQ(entry.profile_at_spawn, c.profile);
    EXPECT_EQ(Demoted(child.pid()), c.applied);
    ForgetEnergyTier({.background = c.background, .label = "gateway"}, child.pid());
    EXPECT_FALSE(Entry(EnergyRoster(), "gateway").running);
  }
}

TEST_F(EnergyTest, ReleaseRestoresDemotedTreesAndKeepsThemRegistered) {
  ChildProcess root = testsupport::SpawnProgram(ChildProgramPath(), {"spawn-children", "1"}, {.capture_stdout = true})
                          .value();
  const pid_t child = std::stoi(root.ReadStdoutLine().value());
  ApplyEnergyTier(true, "wextorn", root.pid(), Created(root.pid()));
  std::map<int, int> marks;
  internal::SweepEnergyDescendants("wextorn", root.pid(), Created(root.pid()), marks);
  ASSERT_TRUE(Demoted(root.pid()));
  ASSERT_TRUE(Demoted(child));

  SetEnergyProfile("off", false);
  EXPECT_TRUE(ReleaseEnergyBackground().empty());
  EXPECT_TRUE(Normal(root.pid()));
  EXPECT_TRUE(Normal(child));
  const EnergyRosterEntry entry = Entry(EnergyRoster(), "wextorn");
  EXPECT_TRUE(entry.running);
  EXPECT_FALSE(entry.applied_background);
  ::kill(child, SIGKILL);

  // Back to auto: only trees registered afterwards are demoted.
  SetEnergyProfile("auto", false);
  EXPECT_TRUE(Normal(root.pid()));
  ChildProcess later = Sleeper();
  ApplyEnergyTier(true, "weixin-bridge", later.pid(), Created(later.pid()));
  EXPECT_TRUE(Demoted(later.pid()));
}

TEST_F(EnergyTest, ASweepDemotesDescendantsOfADemotedRoot) {
  ChildProcess root = testsupport::SpawnProgram(ChildProgramPath(), {"spawn-children", "2"}, {.capture_stdout = true})
                          .value();
  const pid_t first = std::stoi(root.ReadStdoutLine().value());
  const pid_t second = std::stoi(root.ReadStdoutLine().value());
  // Started before their root was demoted, the children run at normal priority.
  ApplyEnergyTier(true, "whatsapp-bridge", root.pid(), Created(root.pid()));
  ASSERT_TRUE(Demoted(root.pid()));
  ASSERT_TRUE(Normal(first));

  std::map<int, int> marks;
  internal::SweepEnergyDescendants("whatsapp-bridge", root.pid(), Created(root.pid()), marks);
  EXPECT_TRUE(Demoted(first));
  EXPECT_TRUE(Demoted(second));
  EXPECT_EQ(marks[first], -1);
  EXPECT_EQ(marks[second], -1);

  // A demoted descendant is not touched again by that sweep.
  ASSERT_TRUE(internal::ReleaseBackground({.pid = first}).has_value());
  internal::SweepEnergyDescendants("whatsapp-bridge", root.pid(), Created(root.pid()), marks);
  EXPECT_TRUE(Normal(first));

  // Once the root is no longer the demoted root of its label, a pass does
  // nothing and forgets its marks.
  ForgetEnergyTier({.background = true, .label = "whatsapp-bridge"}, root.pid());
  internal::SweepEnergyDescendants("whatsapp-bridge", root.pid(), Created(root.pid()), marks);
  EXPECT_TRUE(marks.empty());
  ::kill(first, SIGKILL);
  ::kill(second, SIGKILL);
}

TEST_F(EnergyTest, ANewerTreeOfALabelKeepsItsEntryWhenTheOlderOneIsForgotten) {
  ChildProcess older = Sleeper();
  ChildProcess newer = Sleeper();
  ApplyEnergyTier(true, "wextorn", older.pid(), Created(older.pid()));
  ApplyEnergyTier(true, "wextorn", newer.pid(), Created(newer.pid()));
  // The older process keeps the priority it was given.
  EXPECT_TRUE(Demoted(older.pid()));
  ForgetEnergyTier({.background = true, .label = "wextorn"}, older.pid());
  const EnergyRosterEntry entry = Entry(EnergyRoster(), "wextorn");
  EXPECT_TRUE(entry.running);
  EXPECT_EQ(entry.pid, newer.pid());
  ForgetEnergyTier({.background = true, .label = "wextorn"}, 0);
  EXPECT_FALSE(Entry(EnergyRoster(), "wextorn").running);
  ForgetEnergyTier({.background = true, .label = ""}, newer.pid());
}

TEST_F(EnergyTest, AProcessWhoseStartTimeDiffersIsNeverChanged) {
  ChildProcess child = Sleeper();
  // A start time that is not this process's: the pid names another one.
  auto applied = internal::ApplyBackground({.pid = child.pid(), .created = Created(child.pid()) + 1});
  ASSERT_FALSE(applied.has_value());
  EXPECT_TRUE(applied.error().SameAs(ErrPidReused));
  EXPECT_TRUE(Normal(child.pid()));
  ApplyEnergyTier(true, "gateway", child.pid(), Created(child.pid()) + 1);
  const EnergyRosterEntry entry = Entry(EnergyRoster(), "gateway");
  EXPECT_FALSE(entry.applied_background);
  ASSERT_TRUE(entry.apply_err.has_value());
  EXPECT_TRUE(entry.apply_err->SameAs(ErrPidReused));
  EXPECT_TRUE(internal::EnergyDescendants(child.pid(), Created(child.pid()) + 1).empty());
}

TEST_F(EnergyTest, ReleaseSkipsADemotedRootWhosePidWasReused) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    ChildProcess root = Sleeper();
    const pid_t pid = root.pid();
    const std::uint64_t started = ReadProcStat(pid)->start_ticks;
    ApplyEnergyTier(true, "wextorn", pid, Created(pid));
    ASSERT_TRUE(Demoted(pid));
    ASSERT_TRUE(root.Kill().has_value());
    ASSERT_TRUE(root.Wait().has_value());
    testing::WaitPastTick(started);
    if (!testing::SpawnWithPidForTest(pid)) {
      internal::ResetEnergyForTest();
      continue;
    }
    EXPECT_TRUE(ReleaseEnergyBackground().empty());
    EXPECT_TRUE(Normal(pid)) << "the newcomer was changed";
    EXPECT_TRUE(Entry(EnergyRoster(), "wextorn").applied_background);
    EXPECT_NE(sink_.All().find("[be][info] sysproc: energy profile off: skipped a demoted root whose PID now names "
                               "another process label=wextorn pid=" + std::to_string(pid)),
              std::string::npos)
        << sink_.All();
    testing::KillAndReap(pid);
    return;
  }
  GTEST_SKIP() << "could not start a process under a chosen pid here (needs CAP_SYS_ADMIN)";
}

}  // namespace
}  // namespace zolt::sysproc
