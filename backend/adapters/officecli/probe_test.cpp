#include "backend/adapters/officecli/probe.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/officecli/install_path.h"
#include "testsupport/temp_home.h"

namespace zolt::officecli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(InstallPathTest, HomeRelativePathsOnly) {
  testsupport::TempHome home;
  struct Case {
    std::string relative;
    std::string want;  // Path below the home, or the error text.
    bool ok;
  };
  const std::vector<Case> cases = {
      {".officecli/bin/officecli", ".officecli/bin/officecli", true},
      {"a/../b", "b", true},
      {"", "installPathFromHome is empty", false},
      {"/usr/bin/officecli", "installPathFromHome \"/usr/bin/officecli\" must be relative to $HOME", false},
      {"../x", "installPathFromHome \"../x\" escapes $HOME", false},
      {"a/../../x", "installPathFromHome \"a/../../x\" escapes $HOME", false},
      {"..officecli/bin", "installPathFromHome \"..officecli/bin\" escapes $HOME", false},
  };
  for (const Case& c : cases) {
    Result<std::string> path = ResolveInstallPath(c.relative);
    if (c.ok) {
      ASSERT_TRUE(path.has_value()) << c.relative << ": " << path.error().Text();
      EXPECT_EQ(*path, (home.home() / c.want).string());
    } else {
      ASSERT_FALSE(path.has_value()) << c.relative;
      EXPECT_EQ(path.error().Text(), c.want);
    }
  }
}

TEST(ParseVersionTest, FirstVersionElseFirstLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"OfficeCLI v1.0.149\n", "1.0.149"},
      {"build 2 of 10.20.30-beta and 4.5.6", "10.20.30"},
      {"\n   \n  dev build  \nnext", "dev build"},
      {" \n\t\n", ""},
  };
  for (const auto& [output, want] : cases) EXPECT_EQ(parseVersion(output), want) << output;
}

TEST(ClassifyLaunchFailureTest, DotnetMarkersInAnyCase) {
  EXPECT_EQ(classifyLaunchFailure("Could Not Load File Or Assembly 'System.Runtime'"), "dotnet-runtime-missing");
  EXPECT_EQ(classifyLaunchFailure("You must install or update .NET to run this application."), "dotnet-runtime-missing");
  EXPECT_EQ(classifyLaunchFailure("Framework: 'Microsoft.NETCore.App', version '8.0.0'"), "dotnet-runtime-missing");
  EXPECT_EQ(classifyLaunchFailure("libhostfxr.so not found"), "dotnet-runtime-missing");
  EXPECT_EQ(classifyLaunchFailure("segmentation fault"), "smoke-failed");
}

TEST(LaunchCheckArgsTest, FirstFullVectorWithoutScratchDirectory) {
  EXPECT_EQ(launchCheckArgs(), (std::vector<std::string>{"help", "word"}));
  const auto vector = [](std::vector<std::string> args, std::vector<std::string> produces,
                         std::vector<std::string> release) {
    cliinstall::profiles::SmokeVector v;
    v.args = std::move(args);
    v.produces = std::move(produces);
    v.release = std::move(release);
    return v;
  };
  EXPECT_TRUE(vectorNeedsSmokeDir(vector({"create", "{smoke_dir}/a.docx"}, {}, {})));
  EXPECT_TRUE(vectorNeedsSmokeDir(vector({"x"}, {"{smoke_dir}/a"}, {})));
  EXPECT_FALSE(vectorNeedsSmokeDir(vector({"x"}, {}, {"{smoke_dir}/a"})));
}

// The OfficeCLI stand-in installed under the test's home.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path bin = home_.home() / ".officecli" / "bin";
    fs::create_directories(bin);
    fs::copy_file(ZOLT_OFFICECLI_STANDIN, bin / "officecli");
  }
  void SetKnobs(const nlohmann::json& knobs) const {
    fs::create_directories(home_.home() / ".officecli-standin");
    std::ofstream(home_.home() / ".officecli-standin" / "knobs.json") << knobs.dump();
  }
  testsupport::TempHome home_;
};

TEST_F(ProbeTest, OutcomesOfTheStandIn) {
  struct Case {
    std::string name;
    nlohmann::json knobs;
    std::string relative;
    ProbeResult want;
    std::chrono::nanoseconds limit = 30s;  // Short only where the run must run out of time.
  };
  const std::vector<Case> cases = {
      {"healthy", {}, ".officecli/bin/officecli", {true, "1.0.149", true, ""}},
      {"no .NET runtime", {{"dotnet_missing", "--version"}}, ".officecli/bin/officecli",
       {true, "", false, "dotnet-runtime-missing"}},
      {"launch check fails", {{"fail", "help"}}, ".officecli/bin/officecli", {true, "", false, "smoke-failed"}},
      {"hangs", {{"hang", "--version"}}, ".officecli/bin/officecli", {true, "", false, "smoke-failed"}, 1500ms},
      {"missing", {}, ".officecli/bin/nothing", {false, "", false, "not-installed"}},
      {"a directory", {}, ".officecli/bin", {false, "", false, "not-installed"}},
      {"outside the home", {}, "../officecli", {false, "", false, "resolve-path"}},
  };
  for (const Case& c : cases) {
    SetKnobs(c.knobs.is_null() ? nlohmann::json::object() : c.knobs);
    const auto start = std::chrono::steady_clock::now();
    const ProbeResult got = probeWith(c.relative, defaultRunner, c.limit);
    EXPECT_EQ(got.Installed, c.want.Installed) << c.name;
    EXPECT_EQ(got.Version, c.want.Version) << c.name;
    EXPECT_EQ(got.Healthy, c.want.Healthy) << c.name;
    EXPECT_EQ(got.Reason, c.want.Reason) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.limit + 20s) << c.name << ": a hang ends with its limit";
  }
}

TEST_F(ProbeTest, SmokeCommandsRunWithUpdatesOff) {
  std::string seen_env;
  const Runner recording = [&](const ctx::Context& context, const std::string& path, const std::vector<std::string>& args) {
    sysproc::Cmd cmd = smokeCommand(context, path, args);
    for (const std::string& entry : *cmd.env) {
      if (entry.starts_with("OFFICECLI_SKIP_UPDATE=")) seen_env += entry + ";";
    }
    return defaultRunner(context, path, args);
  };
  Result<std::string> version = verifyLaunchWithTimeout(ctx::Context::Background(),
                                                        (home_.home() / ".officecli/bin/officecli").string(), recording, 10s);
  ASSERT_TRUE(version.has_value()) << version.error().Text();
  EXPECT_EQ(*version, "1.0.149");
  EXPECT_EQ(seen_env, "OFFICECLI_SKIP_UPDATE=1;OFFICECLI_SKIP_UPDATE=1;");
}

TEST(RegistrationErrorTest, TextAndUnwrap) {
  const Error cause("engine said no");
  const Error with = errors::Make<ManagedRegistrationError>("live", true, false, cause);
  EXPECT_EQ(with.Text(), "engine said no");
  EXPECT_TRUE(errors::Is(with, cause));
  EXPECT_EQ(errors::Make<ManagedRegistrationError>("quiesce", false, false, std::nullopt).Text(), "quiesce");
  EXPECT_EQ(errors::Make<LaunchError>("smoke-failed").Text(), "officecli launch verify failed: smoke-failed");
}

}  // namespace
}  // namespace zolt::officecli
