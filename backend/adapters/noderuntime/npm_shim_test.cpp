// The launchers with the machine's real node and npm against the npm registry
// stand-in: a global install lands under the agent home and nowhere else.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "backend/adapters/noderuntime/lookup.h"
#include "backend/adapters/noderuntime/noderuntime_testing.h"
#include "backend/adapters/noderuntime/shims.h"
#include "standins/npmregistry/tarball.h"
#include "testsupport/child_process.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"

namespace zolt::noderuntime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WriteFile;
using zolt::testsupport::ChildProcess;
using zolt::testsupport::ScopedEnv;
using zolt::testsupport::SpawnProgram;
using zolt::testsupport::TempHome;

// `name` on PATH (absolute entries only), links resolved; nullopt when absent.
std::optional<fs::path> FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty() || dir.front() != '/') continue;
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return fs::canonical(candidate);
  }
  return std::nullopt;
}

// A runtime directory `dir` made of the machine's node and npm: `bin/node` and
// `lib/node_modules/npm` link to them. nullopt when either is missing.
std::optional<Runtime> MachineRuntime(const fs::path& dir) {
  const auto node = FindOnPath("node");
  const auto npm_cli = FindOnPath("npm");
  if (!node || !npm_cli || npm_cli->filename() != "npm-cli.js") return std::nullopt;
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "lib/node_modules");
  fs::create_symlink(*node, dir / "bin/node");
  fs::create_directory_symlink(npm_cli->parent_path().parent_path(), dir / "lib/node_modules/npm");
  return RuntimeAtFor("linux", dir, false);
}

class Registry {
 public:
  explicit Registry(const fs::path& dir) : root_(dir / "packages"), state_(dir / "state") {
    fs::create_directories(root_);
    ScopedEnv env("ZOLT_STANDIN_TEST", "1");
    auto child = SpawnProgram(ZOLT_NPM_REGISTRY_STANDIN, {"--root", root_.string(), "--state", state_.string()});
    if (!child) throw std::runtime_error(child.error().Text());
    child_.emplace(std::move(*child));
  }

  const fs::path& root() const { return root_; }

  // The registry's origin once it listens; empty when it never does.
  std::string WaitOrigin() {
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
      if (const auto port = TempHome::Read(state_ / "port"); port && !port->empty()) {
        return "http://127.0.0.1:" + port->substr(0, port->find('\n'));
      }
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }

  std::string Requests() const { return TempHome::Read(state_ / "requests.jsonl").value_or(""); }

 private:
  fs::path root_;
  fs::path state_;
  std::optional<ChildProcess> child_;
};

// Runs `argv` with stderr joined to stdout; the exit code and the output.
std::pair<int, std::string> RunJoined(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"-c", "exec \"$@\" 2>&1", "sh"});
  auto child = SpawnProgram("/bin/sh", argv, {.capture_stdout = true});
  if (!child) return {-1, child.error().Text()};
  const std::string output = child->ReadStdout().value_or("");
  const auto status = child->Wait();
  return {status && status->code ? *status->code : -1, output};
}

class NpmThroughShims : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = MachineRuntime(home_.root() / "node-runtime");
    if (!runtime_ || !runtime_->HasNpm())
      GTEST_SKIP() << "node and npm are not installed here (Debian packages nodejs, npm)";
    const auto tarball = zolt::standin::npmregistry::PackTarball({
        {.name = "package/package.json",
         .content = R"({"name":"demo-tool","version":"1.0.0","bin":{"demo-tool":"bin/cli.js"}})"},
        {.name = "package/bin/cli.js", .content = "#!/usr/bin/env node\nconsole.log('demo-tool ran');\n", .mode = 0755},
    });
    ASSERT_TRUE(tarball.has_value());
    registry_.emplace(home_.root() / "registry");
    WriteFile(registry_->root() / "demo-tool-1.0.0.tgz", *tarball);
    origin_ = registry_->WaitOrigin();
    ASSERT_FALSE(origin_.empty()) << "the registry stand-in did not start";
    const auto bin = EnsureShims(home_.agent_home(), *runtime_);
    ASSERT_TRUE(bin.has_value()) << bin.error().Text();
    bin_ = *bin;
    env_.Set("PATH", bin_.string() + ":/usr/bin:/bin");
    env_.Set("ZOLT_NPM_REGISTRY", origin_ + "/");
    env_.Set("ZOLT_NODE_RUNTIME_EXE", runtime_->node);
    env_.Set("ZOLT_NODE_RUNTIME_NPM_CLI", runtime_->npm_cli);
    env_.Set("ZOLT_NODE_RUNTIME_NPX_CLI", runtime_->npx_cli);
    for (const char* name : {"npm_config_cache", "npm_config_prefix", "npm_config_registry", "NPM_CONFIG_PREFIX",
                             "NPM_CONFIG_CACHE", "NPM_CONFIG_REGISTRY", "npm_config_userconfig"}) {
      env_.Set(name, std::nullopt);
    }
  }

  TempHome home_;
  ScopedEnv env_;
  std::optional<Runtime> runtime_;
  std::optional<Registry> registry_;
  std::string origin_;
  fs::path bin_;
};

TEST_F(NpmThroughShims, GlobalInstallLandsUnderTheAgentHome) {
  const auto [code, output] = RunJoined({(bin_ / "npm").string(), "install", "-g", "demo-tool"});
  ASSERT_EQ(code, 0) << output;

  const std::string requests = registry_->Requests();
  EXPECT_NE(requests.find(R"("target":"/demo-tool")"), std::string::npos) << requests;
  EXPECT_NE(requests.find(R"("target":"/-/tarballs/demo-tool-1.0.0.tgz")"), std::string::npos) << requests;
  EXPECT_TRUE(fs::exists(GlobalPackagesDir(home_.agent_home()) / "demo-tool/package.json"));
  EXPECT_TRUE(fs::is_directory(home_.agent_home() / "runtime/npm-cache/_cacache"));
  EXPECT_FALSE(fs::exists(home_.home() / ".npm"));

  // The installed command runs on the node launcher found on PATH.
  const auto [tool_code, tool_output] = RunJoined({(GlobalBinDir(home_.agent_home()) / "demo-tool").string()});
  EXPECT_EQ(tool_code, 0) << tool_output;
  EXPECT_EQ(tool_output, "demo-tool ran\n");
}

TEST_F(NpmThroughShims, ALauncherWithoutItsRuntimeVariableRefusesAndStartsNoNode) {
  env_.Set("ZOLT_NODE_RUNTIME_NPM_CLI", std::nullopt);
  const auto [code, output] = RunJoined({(bin_ / "npm").string(), "install", "-g", "demo-tool"});
  EXPECT_EQ(code, 127);
  EXPECT_EQ(output, "Zolt node runtime environment is not set; this launcher is spawned by the Zolt gateway.\n");
  EXPECT_EQ(registry_->Requests(), "");
  EXPECT_FALSE(fs::exists(GlobalPackagesDir(home_.agent_home()) / "demo-tool"));
}

}  // namespace
}  // namespace zolt::noderuntime
