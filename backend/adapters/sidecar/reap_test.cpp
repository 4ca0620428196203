#include "backend/adapters/sidecar/reap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "backend/adapters/processliveness/liveness.h"
#include "backend/adapters/sidecar/sidecar_testing.h"
#include "backend/adapters/sidecar/slot.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "testsupport/child_process.h"
#include "testsupport/child_program.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar {
namespace {

using testsupport::ChildProcess;
using testsupport::TempHome;

// A sleeping process run from `program`.
ChildProcess Sleeper(const std::filesystem::path& program) {
  auto child = testsupport::SpawnProgram(program, {"sleep", "600000"});
  EXPECT_TRUE(child.has_value());
  return std::move(*child);
}

// A copy of the test child program at `path`, executable.
void CopyProgram(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::copy_file(testsupport::ChildProgramPath(), path,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

bool Running(const ChildProcess& child) {
  return processliveness::Probe(child.pid()) == processliveness::LivenessAlive;
}

TEST(SidecarReap, OnlyAProvenEngineOfOursIsKilled) {
  enum class Token { kEqual, kDifferent, kLegacy };
  struct Case {
    std::string name;
    Token token;
    bool from_slot;
    bool foreign_supervisor;
    ReapOutcome outcome;
    bool killed;
    bool record_stays;
  };
  const std::vector<Case> cases = {
      {"token equal", Token::kEqual, false, false, ReapOutcome::kReaped, true, false},
      {"token different (pid reused)", Token::kDifferent, true, false, ReapOutcome::kNothingReaped, false, false},
      {"legacy inside the slot", Token::kLegacy, true, false, ReapOutcome::kReaped, true, false},
      {"legacy outside the slot", Token::kLegacy, false, false, ReapOutcome::kNothingReaped, false, false},
      {"live supervisor of another process", Token::kEqual, true, true, ReapOutcome::kNothingReaped, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const std::string agent_home = home.agent_home().string();
    const std::filesystem::path slot_program = SidecarSlotPlace(agent_home).root / "zolt-cli";
    CopyProgram(slot_program);
    // A look-alike outside the slot whose path shares the slot's prefix.
    const std::filesystem::path outside = SidecarSlotPlace(agent_home).root.string() + "-old/zolt-cli";
    CopyProgram(outside);
    ChildProcess engine = Sleeper(c.from_slot ? slot_program : outside);
    ChildProcess other_supervisor = Sleeper(testsupport::ChildProgramPath());

    SupervisorPidfile record = NewSupervisorPidfileRecord(9700, engine.pid(), "ab");
    ASSERT_NE(record.child_start_token, 0U);
    if (c.token == Token::kDifferent) record.child_start_token += 1;
    if (c.token == Token::kLegacy) record.child_start_token = 0;
    if (c.foreign_supervisor) record.supervisor_pid = other_supervisor.pid();
    ASSERT_TRUE(WriteSupervisorPidfileRecord(agent_home, record).has_value());

    EXPECT_EQ(ReapOwnedDaemonMatchingOutcome(agent_home, -1), c.outcome);
    EXPECT_EQ(!Running(engine), c.killed);
    EXPECT_TRUE(Running(other_supervisor));
    EXPECT_EQ(std::filesystem::exists(PidfilePath(agent_home)), c.record_stays);
  }
}

TEST(SidecarReap, ARecordForAnotherPortOrADeadChildKillsNothing) {
  TempHome home;
  const std::string agent_home = home.agent_home().string();
  ChildProcess engine = Sleeper(testsupport::ChildProgramPath());
  const SupervisorPidfile record = NewSupervisorPidfileRecord(9700, engine.pid(), "");
  ASSERT_TRUE(WriteSupervisorPidfileRecord(agent_home, record).has_value());
  EXPECT_EQ(ReapOwnedDaemonMatchingOutcome(agent_home, 9701), ReapOutcome::kNothingReaped);
  EXPECT_TRUE(Running(engine));
  EXPECT_TRUE(std::filesystem::exists(PidfilePath(agent_home)));

  ASSERT_TRUE(engine.Kill().has_value());
  ASSERT_TRUE(engine.Wait().has_value());
  EXPECT_EQ(ReapOwnedDaemonMatchingOutcome(agent_home, 9700), ReapOutcome::kNothingReaped);
  EXPECT_FALSE(std::filesystem::exists(PidfilePath(agent_home)));
}

TEST(SidecarReap, ThePidfileIsWrittenWholeWithOwnerOnlyMode) {
  TempHome home;
  const std::string agent_home = home.agent_home().string();
  const SupervisorPidfile record{.supervisor_pid = 5, .child_pid = 6, .port = 7, .started_at = 8, .child_start_token = 9};
  ASSERT_TRUE(WriteSupervisorPidfileRecord(agent_home, record).has_value());
  EXPECT_EQ(testing::ReadAll(PidfilePath(agent_home)),
            "{\n  \"supervisor_pid\": 5,\n  \"child_pid\": 6,\n  \"port\": 7,\n  \"started_at\": 8,\n"
            "  \"child_start_token\": 9\n}");
  struct stat st {};
  ASSERT_EQ(::stat(PidfilePath(agent_home).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  auto read = ReadSupervisorPidfile(agent_home);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, record);
}

TEST(SidecarReap, ANewRecordNeverReplacesAnotherLiveDesktopsLiveEngineOnItsPort) {
  ChildProcess other_desktop = Sleeper(testsupport::ChildProgramPath());
  ChildProcess other_engine = Sleeper(testsupport::ChildProgramPath());
  ChildProcess own_engine = Sleeper(testsupport::ChildProgramPath());
  auto gone = testsupport::SpawnProgram(testsupport::ChildProgramPath(), {"exit", "0"});
  ASSERT_TRUE(gone.has_value());
  ASSERT_TRUE(gone->Wait().has_value());

  enum class Engine { kAlive, kGone, kPidReused };
  struct Case {
    std::string name;
    bool desktop_alive;
    Engine engine;
    int port;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"its live engine on the same port", true, Engine::kAlive, 9700, false},
      {"its live engine on another port", true, Engine::kAlive, 9701, true},
      {"its engine gone", true, Engine::kGone, 9700, true},
      {"its engine's pid reused since", true, Engine::kPidReused, 9700, true},
      {"the other desktop gone", false, Engine::kAlive, 9700, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const std::string agent_home = home.agent_home().string();
    SupervisorPidfile theirs =
        NewSupervisorPidfileRecord(c.port, c.engine == Engine::kGone ? gone->pid() : other_engine.pid(), "ab");
    theirs.supervisor_pid = c.desktop_alive ? other_desktop.pid() : gone->pid();
    if (c.engine == Engine::kPidReused) theirs.child_start_token += 1;
    ASSERT_TRUE(WriteSupervisorPidfileRecord(agent_home, theirs).has_value());

    const SupervisorPidfile mine = NewSupervisorPidfileRecord(9700, own_engine.pid(), "ab");
    const auto written = WriteSupervisorPidfileRecord(agent_home, mine);
    EXPECT_EQ(written.has_value(), c.replaced);
    if (!written) {
      EXPECT_TRUE(errors::Is(written.error(), ErrPidfileHeldByAnotherDesktop)) << written.error().Text();
    }
    const auto now = ReadSupervisorPidfile(agent_home);
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(*now, c.replaced ? mine : theirs);
  }
}

TEST(SidecarReap, OrphansAreEvictedByExactPathOnly) {
  TempHome home;
  const std::filesystem::path dir = home.root() / "slot";
  CopyProgram(dir / "zolt-cli");
  CopyProgram(home.root() / "slot-other" / "zolt-cli");
  CopyProgram(home.root() / "SLOT" / "zolt-cli");
  ChildProcess inside = Sleeper(dir / "zolt-cli");
  ChildProcess prefix = Sleeper(home.root() / "slot-other" / "zolt-cli");
  ChildProcess other_case = Sleeper(home.root() / "SLOT" / "zolt-cli");
  EXPECT_EQ(EvictSidecarOrphans(dir.string()), 1);
  EXPECT_FALSE(Running(inside));
  EXPECT_TRUE(Running(prefix));
  EXPECT_TRUE(Running(other_case));
}

TEST(SidecarReap, AdoptionNeedsTheSamePortDigestAndALiveChild) {
  TempHome home;
  const std::string agent_home = home.agent_home().string();
  EXPECT_FALSE(ApprovedAdoptionRecord(agent_home, 9700, "ab").has_value()) << "no record";
  ChildProcess engine = Sleeper(testsupport::ChildProgramPath());
  auto dead = testsupport::SpawnProgram(testsupport::ChildProgramPath(), {"exit", "0"});
  ASSERT_TRUE(dead.has_value());
  ASSERT_TRUE(dead->Wait().has_value());

  struct Case {
    std::string name;
    std::string recorded_digest;
    int child_pid;
    int port;
    std::string digest;
    bool approved;
    bool pid_reused = false;  // The recorded start token is not the pid's any more.
  };
  const std::vector<Case> cases = {
      {"all match", "ab", engine.pid(), 9700, "ab", true},
      {"pid reused since", "ab", engine.pid(), 9700, "ab", false, true},
      {"other port", "ab", engine.pid(), 9701, "ab", false},
      {"other digest", "ab", engine.pid(), 9700, "cd", false},
      {"digest case differs", "ab", engine.pid(), 9700, "AB", false},
      {"no digest recorded", "", engine.pid(), 9700, "", false},
      {"child gone", "ab", dead->pid(), 9700, "ab", false},
      {"no child", "ab", 0, 9700, "ab", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SupervisorPidfile record = NewSupervisorPidfileRecord(9700, c.child_pid, c.recorded_digest);
    record.supervisor_pid = 1;  // Another desktop's record may be adopted too.
    if (c.pid_reused) record.child_start_token += 1;
    ASSERT_TRUE(WriteSupervisorPidfileRecord(agent_home, record).has_value());
    const auto approved = ApprovedAdoptionRecord(agent_home, c.port, c.digest);
    ASSERT_EQ(approved.has_value(), c.approved);
    if (approved) {
      EXPECT_EQ(*approved, record);
    }
  }
}

TEST(SidecarReap, RecoveryReapReportsAnAgentHomeFreeOfRecords) {
  struct Case {
    std::string name;
    std::string pidfile;  // "engine": a record of a live engine; "foreign": of a live other desktop.
    bool free;
    bool engine_killed;
  };
  const std::vector<Case> cases = {
      {"nothing recorded", "", true, false},
      {"our engine left behind", "engine", true, true},
      {"another live desktop's engine", "foreign", false, false},
      {"unreadable record", "{not json", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const std::string agent_home = home.agent_home().string();
    ChildProcess engine = Sleeper(testsupport::ChildProgramPath());
    ChildProcess other_desktop = Sleeper(testsupport::ChildProgramPath());
    if (c.pidfile == "engine" || c.pidfile == "foreign") {
      SupervisorPidfile record = NewSupervisorPidfileRecord(9700, engine.pid(), "ab");
      if (c.pidfile == "foreign") record.supervisor_pid = other_desktop.pid();
      ASSERT_TRUE(WriteSupervisorPidfileRecord(agent_home, record).has_value());
    } else if (!c.pidfile.empty()) {
      home.Write("desktop-supervisor.pid", c.pidfile);
    }
    EXPECT_EQ(ReapOwnedDaemonForRecovery(agent_home), c.free);
    EXPECT_EQ(!Running(engine), c.engine_killed);
  }
}

}  // namespace
}  // namespace zolt::sidecar
