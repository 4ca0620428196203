#include "backend/adapters/sidecar/spawnenv/node_env.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adapters/noderuntime/noderuntime_testing.h"
#include "backend/adapters/noderuntime/shims.h"
#include "backend/primitives/applog/capture_testing.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar::spawnenv {
namespace {

namespace fs = std::filesystem;
using noderuntime::testing::ShippedFromForTest;
using noderuntime::testing::WriteFile;
using noderuntime::testing::WriteRuntime;
using testsupport::TempHome;

// The program is taken to live in <root>/app: the runtime in its own
// resources wins over the one in its parent's.
fs::path AppDir(const TempHome& home) { return home.root() / "app"; }
fs::path OwnRuntime(const TempHome& home) { return AppDir(home) / "resources/weixin-bridge/runtime"; }
fs::path ParentRuntime(const TempHome& home) { return home.root() / "resources/weixin-bridge/runtime"; }

noderuntime::Runtime RuntimeIn(const fs::path& dir) {
  return {.node = (dir / "node").string(),
          .npm_cli = (dir / "lib/node_modules/npm/bin/npm-cli.js").string(),
          .npx_cli = (dir / "lib/node_modules/npm/bin/npx-cli.js").string()};
}

fs::path BinDir(const TempHome& home) { return home.agent_home() / "runtime/bin"; }

// Runs `command` with sh under exactly `env`; stdout, or the spawn error.
std::string RunUnder(const EnvList& env, const std::string& command) {
  std::vector<std::string> args = {"-i"};
  args.insert(args.end(), env.begin(), env.end());
  args.insert(args.end(), {"/bin/sh", "-c", command});
  auto child = testsupport::SpawnProgram("/usr/bin/env", args, {.capture_stdout = true});
  if (!child) return child.error().Text();
  std::string out = child->ReadStdout().value_or("");
  (void)child->Wait();
  return out;
}

// The status of `spawned` against what is installed now.
NodeRuntimeStatus StatusNow(const TempHome& home, const NodeRuntimePreparation& spawned) {
  return NodeRuntimeDiagnostic(noderuntime::Inspect(), noderuntime::ExistingShims(home.agent_home()), spawned);
}

// A runtime shipped in the parent's resources, and one spawn prepared with it.
struct ReadySpawn {
  ReadySpawn() {
    WriteRuntime(ParentRuntime(home));
    DaemonEnvWithNodeRuntimeStatus({"PATH=/usr/bin"}, home.agent_home(), &spawned);
  }
  TempHome home;
  ShippedFromForTest shipped{AppDir(home)};
  NodeRuntimePreparation spawned;
};

class SpawnEnvNode : public applog::CapturedLogTest {};

TEST_F(SpawnEnvNode, WithoutAUsableRuntimeTheEnvironmentIsUnchanged) {
  const struct {
    const char* name;
    bool agent_home;
    std::function<void(const TempHome&)> ship;
    std::string code;
    std::string warning;  // Empty: none expected.
  } cases[] = {
      {"no agent home", false, [](const TempHome& h) { WriteRuntime(ParentRuntime(h)); }, "unknown", ""},
      {"nothing shipped", true, [](const TempHome&) {}, "runtime_missing", ""},
      {"node without npm", true,
       [](const TempHome& h) { WriteFile(ParentRuntime(h) / "node", "#!/bin/sh\n", 0755); }, "npm_missing",
       "bundled node runtime has no npm CLI"},
      {"the launchers' directory holds a file we did not write", true,
       [](const TempHome& h) {
         WriteRuntime(ParentRuntime(h));
         WriteFile(BinDir(h) / "node.bak", "");
       },
       "staging_failed", "bundled node runtime shims unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t logged = sink_.All().size();
    TempHome home;
    const ShippedFromForTest shipped(AppDir(home));
    c.ship(home);
    NodeRuntimePreparation p{.code = "stale", .usable = true};
    const EnvList env =
        DaemonEnvWithNodeRuntimeStatus({"PATH=/usr/bin"}, c.agent_home ? home.agent_home() : fs::path(), &p);
    EXPECT_EQ(env, EnvList{"PATH=/usr/bin"});
    EXPECT_EQ(p.code, c.code);
    EXPECT_FALSE(p.usable);
    if (!c.warning.empty()) {
      EXPECT_NE(sink_.All().find(c.warning, logged), std::string::npos) << sink_.All();
    }
  }
}

TEST_F(SpawnEnvNode, TheLaunchersOnPathRunTheResolvedRuntime) {
  TempHome home;
  const ShippedFromForTest shipped(AppDir(home));
  WriteRuntime(ParentRuntime(home));
  // A node that prints what it was asked to run.
  WriteFile(ParentRuntime(home) / "node", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done\n", 0755);
  const noderuntime::Runtime runtime = RuntimeIn(ParentRuntime(home));
  const fs::path empty = home.root() / "empty";
  fs::create_directories(empty);

  NodeRuntimePreparation p;
  const EnvList env =
      DaemonEnvWithNodeRuntimeStatus({"PATH=" + empty.string(), "zolt_npm_registry=http://r/"}, home.agent_home(), &p);
  EXPECT_EQ(env, (EnvList{"zolt_npm_registry=http://r/", "ZOLT_NODE_RUNTIME_EXE=" + runtime.node,
                          "ZOLT_NODE_RUNTIME_NPM_CLI=" + runtime.npm_cli,
                          "ZOLT_NODE_RUNTIME_NPX_CLI=" + runtime.npx_cli,
                          "PATH=" + empty.string() + ":" + BinDir(home).string()}));
  EXPECT_EQ(p.code, "ready");
  EXPECT_TRUE(p.usable);
  EXPECT_EQ(p.runtime, runtime);
  EXPECT_EQ(p.bin_dir, BinDir(home).string());
  EXPECT_NE(sink_.All().find("managed npm registry pin present in the daemon environment"), std::string::npos);

  EXPECT_EQ(RunUnder(env, "node -v"), "-v\n");
  EXPECT_EQ(RunUnder(env, "npm install demo"), runtime.npm_cli + "\ninstall\ndemo\n");
  EXPECT_EQ(RunUnder(env, "npx demo"), runtime.npx_cli + "\ndemo\n");

  // Without PATH the launchers cannot reach the engine.
  DaemonEnvWithNodeRuntimeStatus({"HOME=/root"}, home.agent_home(), &p);
  EXPECT_EQ(p.code, "path_unavailable");
  EXPECT_FALSE(p.usable);
  EXPECT_EQ(StatusNow(home, p), NodeRuntimeStatus{.code = "path_unavailable"});
}

TEST_F(SpawnEnvNode, ARefreshThatFailsKeepsTheEarlierSet) {
  ReadySpawn ready;
  ASSERT_EQ(ready.spawned.code, "ready");
  const TempHome& home = ready.home;
  // The set is no longer current, and a file we did not write blocks rewriting it.
  WriteFile(BinDir(home) / ".zolt-node-shims", "older");
  WriteFile(BinDir(home) / "node.bak", "");

  NodeRuntimePreparation p;
  const EnvList env = DaemonEnvWithNodeRuntimeStatus({"PATH=/usr/bin"}, home.agent_home(), &p);
  EXPECT_EQ(p.code, "using_previous_shims");
  EXPECT_TRUE(p.usable);
  EXPECT_EQ(EnvAssignment(env, "PATH"), "/usr/bin:" + BinDir(home).string());
  EXPECT_EQ(EnvAssignment(env, "ZOLT_NODE_RUNTIME_NPX_CLI"), RuntimeIn(ParentRuntime(home)).npx_cli);
  EXPECT_NE(sink_.All().find("keeping the staged set on PATH"), std::string::npos);
  EXPECT_NE(sink_.All().find("which we did not write"), std::string::npos);
  EXPECT_EQ(StatusNow(home, p),
            (NodeRuntimeStatus{.code = "using_previous_shims", .usable = true, .recovery = "restart"}));
}

TEST_F(SpawnEnvNode, StatusAgainstWhatIsInstalledNow) {
  const struct {
    const char* name;
    std::function<void(const TempHome&)> change;
    NodeRuntimeStatus want;
  } cases[] = {
      {"nothing changed", [](const TempHome&) {}, {.code = "ready", .usable = true}},
      {"a launcher removed", [](const TempHome& h) { fs::remove(BinDir(h) / "npx"); },
       {.code = "staging_failed", .recovery = "restart"}},
      {"a newer runtime shipped", [](const TempHome& h) { WriteRuntime(OwnRuntime(h)); },
       {.code = "restart_required", .recovery = "restart"}},
      {"npm removed from the runtime", [](const TempHome& h) { fs::remove_all(ParentRuntime(h) / "lib"); },
       {.code = "npm_missing", .recovery = "update"}},
      {"the runtime removed", [](const TempHome& h) { fs::remove_all(ParentRuntime(h)); },
       {.code = "runtime_missing", .recovery = "update"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadySpawn ready;
    ASSERT_EQ(ready.spawned.code, "ready");
    c.change(ready.home);
    EXPECT_EQ(StatusNow(ready.home, ready.spawned), c.want);
  }
}

TEST_F(SpawnEnvNode, FfmpegAndPathEntries) {
  TempHome home;
  const fs::path dir = home.agent_home() / "ffmpeg" / "bin";
  EXPECT_EQ(DaemonEnvWithFfmpegRuntime({"PATH=/usr/bin"}, home.agent_home()), EnvList{"PATH=/usr/bin:" + dir.string()});
  EXPECT_EQ(DaemonEnvWithFfmpegRuntime({"PATH="}, home.agent_home()), EnvList{"PATH=" + dir.string()});
  EXPECT_EQ(DaemonEnvWithFfmpegRuntime({"HOME=/h"}, home.agent_home()), EnvList{"HOME=/h"});
  EXPECT_TRUE(PathListContains("/a:" + dir.string() + "/./", dir));
  EXPECT_TRUE(PathListContains("/USR/BIN", "/usr/bin"));
  EXPECT_FALSE(PathListContains("/usr/bin2", "/usr/bin"));
}

}  // namespace
}  // namespace zolt::sidecar::spawnenv
