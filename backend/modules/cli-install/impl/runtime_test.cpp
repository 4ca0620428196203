// The pipeline runtime's Status and Run against real generation stores under
// a temporary agent home. Installs through the mirror run end to end in the
// program's own tests (app/entry).
#include "backend/modules/cli-install/impl/runtime.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "backend/adapters/cliinstall/genstore/genstore_testing.h"
#include "backend/modules/cli-install/impl/registry.h"

namespace zolt::cliinstall::impl {
namespace {

namespace fs = std::filesystem;
using genstore::testing::Now;
using genstore::testing::PrepareFile;

api::Profile Package(std::string id, std::map<std::string, std::string> env) {
  profiles::Profile raw;
  raw.id = id;
  raw.env = env;
  api::Profile profile = ToPackageProfile(raw);
  profile.title = "Tool";
  profile.target_version = "9.9.9";
  return profile;
}

class PipelineRuntimeTest : public ::testing::Test {
 protected:
  // Installs a generation recorded for package "tool" with TOOL_HOME=x under
  // the store of `store_id`.
  void InstallGeneration(const std::string& store_id, std::string_view script) {
    const fs::path root = home_.agent_home() / "packages" / ".managed-v2" / store_id;
    genstore::GenerationStore store = genstore::NewGenerationStore(root).value();
    ASSERT_TRUE(PrepareFile(store, home_.root() / "staging", "g1", script).has_value());
    ASSERT_TRUE(store.Commit("g1", Now()).has_value());
  }

  struct Ran {
    Result<void> result;
    std::string out;
    std::string err;
  };
  Ran RunTool(const api::Profile& profile, std::vector<std::string> args) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Ran ran{runtime_->Run(profile, args, home_.agent_home(), nullptr, out, err), "", ""};
    for (auto [file, text] : {std::pair{out, &ran.out}, std::pair{err, &ran.err}}) {
      std::rewind(file);
      char buf[1024];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) text->append(buf, n);
      std::fclose(file);
    }
    return ran;
  }

  static std::pair<int, std::string> ExitOf(const Result<void>& result) {
    if (result) return {0, ""};
    const auto* exit = errors::As<api::ExitError>(result.error());
    if (exit == nullptr) return {-1000, result.error().Text()};
    return {exit->code, exit->message};
  }

  testsupport::TempHome home_;
  std::shared_ptr<const api::Runtime> runtime_ = NewPipelineRuntime();
};

TEST_F(PipelineRuntimeTest, StatusOfAnEmptyStoreIsAbsentAndCreatesNothing) {
  Result<api::StatusResult> status = runtime_->Status(Package("tool", {}), home_.agent_home());
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_EQ(status->status, "absent");
  EXPECT_FALSE(status->installed);
  EXPECT_EQ(status->target_version, "9.9.9");
  EXPECT_FALSE(fs::exists(home_.agent_home() / "packages"));
}

TEST_F(PipelineRuntimeTest, StatusAndRunOfStores) {
  InstallGeneration("tool", "#!/bin/sh\necho \"out $1 $TOOL_HOME\"\necho err >&2\nexit \"$2\"\n");
  InstallGeneration("other", "#!/bin/sh\nexit 0\n");
  home_.Write("packages/.managed-v2/broken/active.json", "not json");

  const struct {
    const char* name;
    std::string id;
    std::string status;
    std::string reason;
  } statuses[] = {
      {"installed", "tool", "installed", ""},
      {"another package's generation", "other", "corrupt", "profile_mismatch"},
      {"an unreadable pointer", "broken", "corrupt", "active_generation_unverified"},
  };
  for (const auto& c : statuses) {
    SCOPED_TRACE(c.name);
    Result<api::StatusResult> status = runtime_->Status(Package(c.id, {}), home_.agent_home());
    ASSERT_TRUE(status.has_value()) << status.error().Text();
    EXPECT_EQ(status->status, c.status);
    EXPECT_EQ(status->reason, c.reason);
    EXPECT_EQ(status->installed, c.status == "installed");
    EXPECT_EQ(status->version.empty(), c.status != "installed");
  }

  const api::Profile tool = Package("tool", {{"TOOL_HOME", "x"}});
  Ran ran = RunTool(tool, {"hello", "0"});
  EXPECT_EQ(ExitOf(ran.result), (std::pair<int, std::string>{0, ""}));
  EXPECT_EQ(ran.out, "out hello x\n");
  EXPECT_EQ(ran.err, "err\n");
  ran = RunTool(tool, {"hello", "3"});
  EXPECT_EQ(ExitOf(ran.result), (std::pair<int, std::string>{3, ""}));

  const struct {
    const char* name;
    api::Profile profile;
    int code;
    std::string message;
  } refusals[] = {
      {"another environment", Package("tool", {{"TOOL_HOME", "y"}}), 1, "active_generation_environment_mismatch"},
      {"no environment", Package("tool", {}), 1, "active_generation_environment_mismatch"},
      {"another package's generation", Package("other", {{"TOOL_HOME", "x"}}), 1,
       "active_generation_profile_mismatch"},
      {"nothing installed", Package("none", {}), 1, "active_generation_unverified"},
      {"an unknown placeholder", Package("tool", {{"TOOL_HOME", "{x}"}}), 2, "profile_env_placeholder_unknown"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    ran = RunTool(c.profile, {"hello", "0"});
    EXPECT_EQ(ExitOf(ran.result), (std::pair<int, std::string>{c.code, c.message}));
    EXPECT_EQ(ran.out, "") << "the child never started";
  }
}

TEST_F(PipelineRuntimeTest, ARunPastItsLimitEndsItsWholeTree) {
  InstallGeneration("tool", "#!/bin/sh\nsleep 300 &\necho $! > \"$1\"\nwait\n");
  runtime_ = NewPipelineRuntime({.run = std::chrono::seconds(2)});
  const fs::path pid_file = home_.root() / "grandchild.pid";
  const Ran ran = RunTool(Package("tool", {{"TOOL_HOME", "x"}}), {pid_file.string()});
  EXPECT_EQ(ExitOf(ran.result), (std::pair<int, std::string>{124, "run_timeout"}));
  const std::string pid = genstore::testing::ReadFile(pid_file);
  ASSERT_FALSE(pid.empty());
  const fs::path stat = fs::path("/proc") / pid.substr(0, pid.find('\n')) / "stat";
  bool gone = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !gone && std::chrono::steady_clock::now() < until;) {
    const std::optional<std::string> line = testsupport::TempHome::Read(stat);
    gone = !line || line->find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "the child's own child outlived the run";
}

TEST_F(PipelineRuntimeTest, PlatformSupportNeedsALinuxRow) {
  profiles::Profile raw;
  raw.id = "tool";
  EXPECT_FALSE(runtime_->PlatformSupported(ToPackageProfile(raw)));
  profiles::PlatformSpec spec;
  spec.arch_map = std::map<std::string, std::string>{{"amd64", "x64"}, {"arm64", "arm64"}};
  spec.supported = true;
  raw.platforms["linux"] = spec;
  EXPECT_TRUE(runtime_->PlatformSupported(ToPackageProfile(raw)));
  raw.platforms["linux"].supported = false;
  EXPECT_FALSE(runtime_->PlatformSupported(ToPackageProfile(raw)));
  api::Profile opaque = ToPackageProfile(raw);
  opaque.raw = std::string("not a profile");
  EXPECT_FALSE(runtime_->PlatformSupported(opaque));
}

}  // namespace
}  // namespace zolt::cliinstall::impl
