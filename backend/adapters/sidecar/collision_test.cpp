#include "backend/adapters/sidecar/collision.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/adapters/processliveness/liveness.h"
#include "backend/adapters/sidecar/managed_copy.h"
#include "backend/adapters/sidecar/sidecar_testing.h"
#include "backend/adapters/sidecar/slot.h"
#include "backend/primitives/sysproc/pidfd.h"
#include "testsupport/child_process.h"
#include "testsupport/child_program.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar {
namespace {

namespace fs = std::filesystem;
using testsupport::ChildProcess;
using testsupport::TempHome;

// Above the largest pid the kernel can hand out, so never a running process.
constexpr int kNeverAPid = (1 << 22) + 1;

// A copy of the test child program at `path`, executable.
void CopyProgram(const fs::path& path) {
  fs::create_directories(path.parent_path());
  fs::copy_file(testsupport::ChildProgramPath(), path, fs::copy_options::overwrite_existing);
  fs::permissions(path, fs::perms::owner_all);
}

// A long sleep run from `program`.
ChildProcess Sleeper(const fs::path& program) {
  auto child = testsupport::SpawnProgram(program, {"sleep", "600000"});
  EXPECT_TRUE(child.has_value()) << program;
  return std::move(*child);
}

bool Running(const ChildProcess& child) {
  return processliveness::Probe(child.pid()) == processliveness::LivenessAlive;
}

void WriteGatewayPid(const fs::path& agent_home, std::string_view text) {
  testing::WriteAll(agent_home / "zolt-gateway.pid", text);
}

void WritePidfileChild(const fs::path& agent_home, int child_pid) {
  testing::WriteAll(agent_home / "desktop-supervisor.pid",
                    fmt::format(R"({{"supervisor_pid": {}, "child_pid": {}, "port": 1, "started_at": 1}})",
                                ::getpid(), child_pid));
}

// A non-default agent home, so the engine slot lies inside the test's tree.
fs::path AgentDir(const TempHome& home) {
  const fs::path dir = home.root() / "agent";
  fs::create_directories(dir);
  return dir;
}

TEST(SidecarCollision, TheGatewayPidFileHoldsOnePositiveDecimal) {
  const struct {
    const char* name;
    std::optional<std::string> content;
    std::optional<int> pid;
  } cases[] = {
      {"plain", "4242", 4242},
      {"surrounded by white space", " \t4242\r\n", 4242},
      {"64 bytes", std::string(60, ' ') + "4242", 4242},
      {"65 bytes", std::string(61, ' ') + "4242", std::nullopt},
      {"zero", "0", std::nullopt},
      {"negative", "-12", std::nullopt},
      {"trailing text", "12 pid", std::nullopt},
      {"hexadecimal", "0x10", std::nullopt},
      {"too large for a pid", "99999999999", std::nullopt},
      {"empty", "", std::nullopt},
      {"missing", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    if (c.content) WriteGatewayPid(home.agent_home(), *c.content);
    EXPECT_EQ(ReadKernelGatewayPid(home.agent_home()), c.pid);
  }
}

TEST(SidecarCollision, ZoltExecutablesAreKnownByTheirExactLastElement) {
  const struct {
    const char* path;
    bool zolt;
  } cases[] = {
      {"/opt/zolt/zolt", true},
      {"/tmp/x/zolt-cli", true},
      {"zolt-cli", true},
      {"/usr/lib/zolt-gateway", true},
      {"/usr/lib/zolt-cli/", true},
      {"/usr/lib/Zolt-cli", false},
      {"/usr/lib/ZOLT", false},
      {"/usr/lib/zoltd", false},
      {"/usr/lib/zolt_test_child", false},
      {"/opt/zolt-cli/helper", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsZoltExecutable(c.path), c.zolt);
  }
}

TEST(SidecarCollision, OnlyALiveForeignZoltGatewayIsACollision) {
  enum class Names { kForeign, kCurrentChild, kPidfileChild, kGone, kNothing };
  const struct {
    const char* name;
    const char* program;
    Names pid_file;
    bool collision;
  } cases[] = {
      {"foreign zolt-cli", "zolt-cli", Names::kForeign, true},
      {"the current engine child", "zolt-cli", Names::kCurrentChild, false},
      {"the child of this app's pidfile", "zolt-cli", Names::kPidfileChild, false},
      {"a process that is not a zolt executable", "helper", Names::kForeign, false},
      {"a process that is gone", "zolt-cli", Names::kGone, false},
      {"no gateway pid file", "zolt-cli", Names::kNothing, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path agent_home = home.agent_home();
    const fs::path program = home.root() / "elsewhere" / c.program;
    CopyProgram(program);
    ChildProcess gateway = Sleeper(program);
    int current_child = 0;
    switch (c.pid_file) {
      case Names::kForeign:
        WriteGatewayPid(agent_home, std::to_string(gateway.pid()));
        break;
      case Names::kCurrentChild:
        WriteGatewayPid(agent_home, std::to_string(gateway.pid()));
        current_child = gateway.pid();
        break;
      case Names::kPidfileChild:
        WriteGatewayPid(agent_home, std::to_string(gateway.pid()));
        WritePidfileChild(agent_home, gateway.pid());
        break;
      case Names::kGone:
        WriteGatewayPid(agent_home, std::to_string(kNeverAPid));
        break;
      case Names::kNothing:
        break;
    }
    const auto found = DetectDataDirCollision(agent_home.string(), current_child);
    ASSERT_EQ(found.has_value(), c.collision);
    if (found) {
      EXPECT_EQ(found->pid, gateway.pid());
      EXPECT_EQ(found->exe_path, fs::canonical(program).string());
    }
  }
}

TEST(SidecarCollision, OnlyAGatewayProvenToBeThisHomesEngineIsKilled) {
  enum class Place { kSlot, kManaged, kElsewhere, kSlotSibling, kLinkInSlot };
  enum class Engine { kNone, kSameContent, kSameSizeOtherContent };
  const struct {
    const char* name;
    Place place;
    Engine engine;
    bool killed;
  } cases[] = {
      {"runs from the engine slot", Place::kSlot, Engine::kNone, true},
      {"runs from the managed copy directory", Place::kManaged, Engine::kNone, true},
      {"runs elsewhere with the engine's content", Place::kElsewhere, Engine::kSameContent, true},
      {"runs elsewhere, named zolt-cli", Place::kElsewhere, Engine::kNone, false},
      {"runs elsewhere, same size as the engine", Place::kElsewhere, Engine::kSameSizeOtherContent, false},
      {"runs from a sibling sharing the slot's prefix", Place::kSlotSibling, Engine::kNone, false},
      {"started through a link in the slot", Place::kLinkInSlot, Engine::kNone, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path agent_home = AgentDir(home);
    const fs::path slot_root = SidecarSlotPlace(agent_home.string()).root;
    const fs::path elsewhere = home.root() / "elsewhere" / "zolt-cli";
    fs::path program;
    switch (c.place) {
      case Place::kSlot:
        program = slot_root / PlatformTag() / "zolt-cli";
        break;
      case Place::kManaged:
        program = ManagedBinaryDir(DefaultManagedCopyEnv(agent_home.string())) / "zolt-cli";
        break;
      case Place::kElsewhere:
        program = elsewhere;
        break;
      case Place::kSlotSibling:
        program = slot_root.string() + "-old/zolt-cli";
        break;
      case Place::kLinkInSlot:
        program = slot_root / "zolt-cli";
        CopyProgram(elsewhere);
        fs::create_directories(slot_root);
        fs::create_symlink(elsewhere, program);
        break;
    }
    if (c.place != Place::kLinkInSlot) CopyProgram(program);

    std::string engine_binary;
    if (c.engine != Engine::kNone) {
      engine_binary = (home.root() / "engine" / "zolt-cli").string();
      CopyProgram(engine_binary);
      if (c.engine == Engine::kSameSizeOtherContent) {
        std::fstream out(engine_binary, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(-1, std::ios::end);
        out.put('\x7f');
      }
    }

    ChildProcess gateway = Sleeper(program);
    ASSERT_TRUE(Running(gateway));
    EXPECT_EQ(KillVerifiedZoltGateway(gateway.pid(), agent_home.string(), engine_binary), c.killed);
    EXPECT_EQ(Running(gateway), !c.killed);
  }
}

TEST(SidecarCollision, AGatewayAlreadyGoneCountsAsKilled) {
  TempHome home;
  const std::string agent_home = AgentDir(home).string();
  EXPECT_TRUE(KillVerifiedZoltGateway(kNeverAPid, agent_home, ""));
  EXPECT_FALSE(KillVerifiedZoltGateway(0, agent_home, ""));

  // Exited but not yet reaped, and not provably ours: nothing is left to kill.
  const fs::path program = home.root() / "elsewhere" / "zolt-cli";
  CopyProgram(program);
  ChildProcess gateway = Sleeper(program);
  auto held = sysproc::PidFd::Open(gateway.pid());
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(gateway.Kill(SIGKILL).has_value());
  auto exited = held->WaitUntil(std::chrono::steady_clock::now() + testsupport::kChildWait);
  ASSERT_TRUE(exited.has_value() && *exited);
  EXPECT_TRUE(KillVerifiedZoltGateway(gateway.pid(), agent_home, ""));
}

TEST(SidecarCollision, ResolvingKillsThenClearsTheGatewayPidFile) {
  enum class Kill { kSucceeds, kFails, kDefault };
  const struct {
    const char* name;
    Kill kill;
    bool in_slot;
    bool collision;
    bool resolved;
  } cases[] = {
      {"kill succeeds", Kill::kSucceeds, false, true, true},
      {"kill fails", Kill::kFails, false, true, false},
      {"no collision", Kill::kSucceeds, false, false, false},
      {"verified kill of an engine in the slot", Kill::kDefault, true, true, true},
      {"verified kill refuses an unproven process", Kill::kDefault, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path agent_home = AgentDir(home);
    const fs::path program = c.in_slot ? SidecarSlotPlace(agent_home.string()).root / PlatformTag() / "zolt-cli"
                                       : home.root() / "elsewhere" / "zolt-cli";
    CopyProgram(program);
    ChildProcess gateway = Sleeper(program);
    WriteGatewayPid(agent_home, std::to_string(gateway.pid()));
    const int current_child = c.collision ? 0 : gateway.pid();

    std::vector<int> asked;
    std::function<bool(int)> kill;
    if (c.kill != Kill::kDefault) {
      kill = [&, ok = c.kill == Kill::kSucceeds](int pid) {
        asked.push_back(pid);
        return ok;
      };
    }
    EXPECT_EQ(ResolveDataDirCollisionFor(agent_home.string(), current_child, "", kill), c.resolved);
    EXPECT_EQ(fs::exists(agent_home / "zolt-gateway.pid"), !c.resolved);
    if (c.kill != Kill::kDefault) {
      EXPECT_EQ(asked, c.collision ? std::vector<int>{gateway.pid()} : std::vector<int>{});
    } else {
      EXPECT_EQ(Running(gateway), !c.resolved);
    }
  }
}

}  // namespace
}  // namespace zolt::sidecar
