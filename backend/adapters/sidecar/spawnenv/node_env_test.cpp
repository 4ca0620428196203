#include "backend/adapters/sidecar/spawnenv/node_env.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "backend/primitives/applog/capture_testing.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar::spawnenv {
namespace {

namespace fs = std::filesystem;
using testsupport::TempHome;

// Lays out a Node runtime version under the agent home and points
// runtime/node/current at it.
void InstallRuntime(const TempHome& home, std::string_view version, bool with_npm = true) {
  const std::string root = "runtime/node/" + std::string(version);
  home.Write(root + "/bin/node", "#!/bin/sh\n");
  if (with_npm) {
    home.Write(root + "/lib/node_modules/npm/bin/npm-cli.js", "");
    home.Write(root + "/lib/node_modules/npm/bin/npx-cli.js", "");
  }
  const fs::path current = home.agent_home() / "runtime/node/current";
  fs::remove(current);
  fs::create_directory_symlink(version, current);
}

class SpawnEnvNode : public applog::CapturedLogTest {
 protected:
  TempHome home_;
};

TEST_F(SpawnEnvNode, PreparationCodes) {
  NodeRuntimePreparation p;
  EXPECT_EQ(DaemonEnvWithNodeRuntimeStatus({"PATH=/usr/bin"}, "", &p), EnvList{"PATH=/usr/bin"});
  EXPECT_EQ(p.code, "unknown");
  EXPECT_EQ(DaemonEnvWithNodeRuntimeStatus({"PATH=/usr/bin"}, home_.agent_home(), &p), EnvList{"PATH=/usr/bin"});
  EXPECT_EQ(p.code, "runtime_missing");
  InstallRuntime(home_, "v1", false);
  EXPECT_EQ(DaemonEnvWithNodeRuntimeStatus({"PATH=/usr/bin"}, home_.agent_home(), &p), EnvList{"PATH=/usr/bin"});
  EXPECT_EQ(p.code, "npm_missing");
  EXPECT_FALSE(p.usable);

  InstallRuntime(home_, "v2");
  const EnvList env = DaemonEnvWithNodeRuntimeStatus({"PATH=/usr/bin"}, home_.agent_home(), &p);
  const fs::path bin = home_.agent_home() / "runtime/bin";
  const fs::path real = fs::canonical(home_.agent_home() / "runtime/node/v2");
  EXPECT_EQ(env, (EnvList{"ZOLT_NODE_RUNTIME_EXE=" + (real / "bin/node").string(),
                          "ZOLT_NODE_RUNTIME_NPM_CLI=" + (real / "lib/node_modules/npm/bin/npm-cli.js").string(),
                          "ZOLT_NODE_RUNTIME_NPX_CLI=" + (real / "lib/node_modules/npm/bin/npx-cli.js").string(),
                          "PATH=" + bin.string() + ":/usr/bin"}));
  EXPECT_EQ(p.code, "ready");
  EXPECT_TRUE(p.usable);
  EXPECT_EQ(p.bin_dir, bin.string());
  for (const char* shim : {"node", "npm", "npx"}) {
    EXPECT_EQ(fs::status(bin / shim).permissions() & fs::perms::owner_exec, fs::perms::owner_exec) << shim;
  }
  EXPECT_NE(TempHome::Read(bin / "npm").value_or("").find("npm-cli.js"), std::string::npos);

  DaemonEnvWithNodeRuntimeStatus({"HOME=/root"}, home_.agent_home(), &p);
  EXPECT_EQ(p.code, "path_unavailable");
  EXPECT_FALSE(p.usable);
}

TEST_F(SpawnEnvNode, ARefreshThatFailsKeepsTheEarlierSet) {
  InstallRuntime(home_, "v1");
  ASSERT_TRUE(EnsureNodeShims(home_.agent_home(), *ResolveNodeRuntime(home_.agent_home())).has_value());
  InstallRuntime(home_, "v2");
  // A directory in the way of the new node shim's staging file.
  fs::create_directories(home_.agent_home() / "runtime/bin/node.staging/x");
  NodeRuntimePreparation p;
  const EnvList env = DaemonEnvWithNodeRuntimeStatus({"PATH=/usr/bin"}, home_.agent_home(), &p);
  EXPECT_EQ(p.code, "using_previous_shims");
  EXPECT_TRUE(p.usable);
  EXPECT_EQ(EnvAssignment(env, "PATH"), (home_.agent_home() / "runtime/bin").string() + ":/usr/bin");
  EXPECT_NE(sink_.All().find("keeping the staged set on PATH"), std::string::npos);
  const auto [dir, present] = ExistingNodeShims(home_.agent_home());
  EXPECT_EQ(NodeRuntimeDiagnostic(InspectNodeRuntime(home_.agent_home()), dir, p, present),
            (NodeRuntimeStatus{.code = "using_previous_shims", .usable = true, .recovery = "restart"}));
}

TEST_F(SpawnEnvNode, StatusAgainstWhatIsInstalledNow) {
  InstallRuntime(home_, "v1");
  NodeRuntimePreparation p;
  DaemonEnvWithNodeRuntimeStatus({"PATH=/usr/bin"}, home_.agent_home(), &p);
  auto status = [&] {
    const auto [dir, present] = ExistingNodeShims(home_.agent_home());
    return NodeRuntimeDiagnostic(InspectNodeRuntime(home_.agent_home()), dir, p, present);
  };
  EXPECT_EQ(status(), (NodeRuntimeStatus{.code = "ready", .usable = true}));
  fs::remove(home_.agent_home() / "runtime/bin/npx");
  EXPECT_EQ(status(), (NodeRuntimeStatus{.code = "staging_failed", .recovery = "restart"}));
  InstallRuntime(home_, "v2");
  ASSERT_TRUE(EnsureNodeShims(home_.agent_home(), *ResolveNodeRuntime(home_.agent_home())).has_value());
  EXPECT_EQ(status(), (NodeRuntimeStatus{.code = "restart_required", .recovery = "restart"}));
  fs::remove(home_.agent_home() / "runtime/node/current");
  EXPECT_EQ(status(), (NodeRuntimeStatus{.code = "runtime_missing", .recovery = "update"}));
}

TEST_F(SpawnEnvNode, FfmpegAndPathEntries) {
  const fs::path dir = home_.agent_home() / "ffmpeg" / "bin";
  EXPECT_EQ(DaemonEnvWithFfmpegRuntime({"PATH=/usr/bin"}, home_.agent_home()),
            EnvList{"PATH=/usr/bin:" + dir.string()});
  EXPECT_EQ(DaemonEnvWithFfmpegRuntime({"PATH="}, home_.agent_home()), EnvList{"PATH=" + dir.string()});
  EXPECT_EQ(DaemonEnvWithFfmpegRuntime({"HOME=/h"}, home_.agent_home()), EnvList{"HOME=/h"});
  EXPECT_TRUE(PathListContains("/a:" + dir.string() + "/./", dir));
  EXPECT_TRUE(PathListContains("/USR/BIN", "/usr/bin"));
  EXPECT_FALSE(PathListContains("/usr/bin2", "/usr/bin"));
}

}  // namespace
}  // namespace zolt::sidecar::spawnenv
