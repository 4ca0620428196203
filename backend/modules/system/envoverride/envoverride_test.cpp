#include "backend/modules/system/envoverride/envoverride.h"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "backend/adapters/sidecar/embedded.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"

namespace zolt::system::envoverride {
namespace {

TEST(EnvironmentOverride, ReadsOnlyASmallRegularFile) {
  const struct {
    const char* name;
    std::optional<std::string> content;  // nullopt: nothing there.
    bool directory;
    std::string text;
    bool problem;
  } cases[] = {
      {"absent", std::nullopt, false, "", false},
      {"trimmed", "  staging \n", false, "staging", false},
      {"at the limit", std::string(kOverrideLimit - 7, ' ') + "staging", false, "staging", false},
      {"over the limit", std::string(kOverrideLimit, ' ') + "staging", false, "", true},
      {"a directory", std::nullopt, true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempHome home;
    if (c.content) home.Write(kOverrideFile, *c.content);
    if (c.directory) std::filesystem::create_directories(home.agent_home() / kOverrideFile);
    const OverrideRead read = ReadEnvironmentOverride(home.agent_home());
    EXPECT_EQ(read.text, c.text);
    EXPECT_EQ(!read.problem.empty(), c.problem) << read.problem;
    EXPECT_EQ(LoadEnvironmentOverride(home.agent_home()), c.text);
  }
  EXPECT_EQ(LoadEnvironmentOverride(""), "");
}

TEST(EnvironmentOverride, AReleaseBuildReadsNeitherTheFileNorTheVariables) {
  testsupport::ScopedEnv env("ZOLT_TOLLAN_ENV", "staging");
  env.Set("ZOLT_TOLLAN_WEB_BASE", std::nullopt);
  testsupport::TempHome home;
  home.Write(kOverrideFile, "staging");
  sidecar::SetExpectedEngineDigest(std::string(64, 'a'));
  const buildenv::Resolution release = ResolveEnvironment(home.agent_home());
  const std::string release_text = LoadEnvironmentOverride(home.agent_home());
  sidecar::SetExpectedEngineDigest("");
  EXPECT_EQ(release.environment, buildenv::Production());
  EXPECT_FALSE(release.selection.explicit_choice);
  EXPECT_EQ(release_text, "");

  const buildenv::Resolution local = ResolveEnvironment(home.agent_home());
  EXPECT_EQ(local.environment, buildenv::Staging());
  EXPECT_EQ(local.selection.source, "ZOLT_TOLLAN_ENV");
}

}  // namespace
}  // namespace zolt::system::envoverride
