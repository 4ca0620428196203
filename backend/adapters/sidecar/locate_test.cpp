// Locating the engine executable in its order, and probing its version.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/adapters/sidecar/digest.h"
#include "backend/adapters/sidecar/embedded.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/adapters/sidecar/sidecar_testing.h"
#include "backend/adapters/sidecar/slot.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/adapters/sidecar/supervisor_ops.h"
#include "testsupport/child_program.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ScopedRegistration;
using testing::WriteAll;
using testsupport::TempHome;

const std::string kEngine = "#!/bin/sh\necho carried engine\n";

// A home whose slot root and search path are its own.
class SidecarLocate : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("XDG_CONFIG_HOME", (home_.root() / "config").string());
    env_.Set("XDG_DATA_HOME", (home_.root() / "data").string());
    env_.Set("PATH", bin_.string());
    env_.Set("ZOLT_CLI_BIN", std::nullopt);
    env_.Set("ZOLT_DESKTOP_CLI_PROXY", std::nullopt);
    fs::create_directories(bin_);
  }

  // An executable on the test's search path.
  fs::path OnPath(const std::string& name) {
    const fs::path path = bin_ / name;
    WriteAll(path, "#!/bin/sh\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  std::string ExpectedSpawnDigest(Supervisor& s) {
    return s.record().executable.ExpectedSpawnDigest();
  }

  TempHome home_;
  ScopedEnv env_;
  fs::path bin_ = home_.root() / "bin";
  fs::path slot_binary_ = home_.root() / "config" / "zolt-desktop" / "sidecar" / PlatformTag() / "zolt-cli";
};

TEST_F(SidecarLocate, ReleaseIntegrityIgnoresTheOverrideAndThePath) {
  const std::string gzip = testing::Gzip(kEngine);
  ScopedRegistration registration(gzip, Sha256Hex(kEngine));
  env_.Set("ZOLT_CLI_BIN", OnPath("zolt-cli").string());
  auto s = Supervisor::New(home_.agent_home());
  auto located = s->PrewarmEmbeddedBinary();
  ASSERT_TRUE(located.has_value()) << located.error().Text();
  EXPECT_EQ(*located, slot_binary_.string());
  EXPECT_EQ(ExpectedSpawnDigest(*s), Sha256Hex(kEngine));
  EXPECT_TRUE(s->BinaryPath().empty());  // Locating alone does not make it the one in use.
  ASSERT_TRUE(s->ResolveBinaryForCommand().has_value());
  EXPECT_EQ(s->BinaryPath(), slot_binary_.string());
}

TEST_F(SidecarLocate, ReleaseIntegrityReturnsTheExtractionErrorAndNeverTheSearchPath) {
  const std::string gzip = testing::Gzip(kEngine);
  ScopedRegistration registration(gzip, std::string(64, 'f'));
  OnPath("zolt-cli");
  auto s = Supervisor::New(home_.agent_home());
  auto located = s->PrewarmEmbeddedBinary();
  ASSERT_FALSE(located.has_value());
  EXPECT_TRUE(located.error().Text().starts_with("embedded zolt-cli digest mismatch: got ")) << located.error().Text();

  ScopedRegistration nothing("", std::string(64, 'f'));
  located = s->PrewarmEmbeddedBinary();
  ASSERT_FALSE(located.has_value());
  EXPECT_EQ(located.error().Text(),
            "bundled sidecar integrity is enforced, but no embedded zolt-cli bytes were registered");
}

TEST_F(SidecarLocate, WithoutReleaseIntegrityTheCandidatesFollowTheirOrder) {
  const fs::path on_path_cli = OnPath("zolt-cli");
  auto s = Supervisor::New(home_.agent_home());

  // An override that names a missing file is passed over.
  env_.Set("ZOLT_CLI_BIN", (home_.root() / "missing").string());
  EXPECT_EQ(s->PrewarmEmbeddedBinary().value_or(""), on_path_cli.string());

  // An existing override comes first, with no digest to check at spawn.
  const fs::path override_path = home_.root() / "override-cli";
  WriteAll(override_path, "x");
  env_.Set("ZOLT_CLI_BIN", override_path.string());
  EXPECT_EQ(s->PrewarmEmbeddedBinary().value_or(""), override_path.string());
  EXPECT_EQ(ExpectedSpawnDigest(*s), "");

  // The carried engine comes before the search path, with its digest.
  env_.Set("ZOLT_CLI_BIN", std::nullopt);
  const std::string gzip = testing::Gzip(kEngine);
  {
    ScopedRegistration registration(gzip, "");
    EXPECT_EQ(s->PrewarmEmbeddedBinary().value_or(""), slot_binary_.string());
    EXPECT_EQ(ExpectedSpawnDigest(*s), Sha256Hex(kEngine));
  }
  // A carried engine that cannot be unpacked falls back to the search path.
  {
    const std::string broken = "no gzip at all";
    ScopedRegistration registration(broken, "");
    EXPECT_EQ(s->PrewarmEmbeddedBinary().value_or(""), on_path_cli.string());
  }
}

TEST_F(SidecarLocate, TheProxyModeLooksOnlyForTheEngineOnThePath) {
  const fs::path zolt = OnPath("zolt");
  auto s = Supervisor::New(home_.agent_home());
  EXPECT_EQ(s->PrewarmEmbeddedBinary().value_or(""), zolt.string());
  env_.Set("ZOLT_DESKTOP_CLI_PROXY", "1");
  auto located = s->PrewarmEmbeddedBinary();
  ASSERT_FALSE(located.has_value());
  EXPECT_TRUE(located.error().Text().starts_with("no zolt-cli binary: expected ")) << located.error().Text();
  EXPECT_TRUE(located.error().Text().ends_with(", ZOLT_CLI_BIN env var, or PATH lookup"));
}

TEST_F(SidecarLocate, BinaryVersionProbesOncePerEngineStart) {
  auto s = Supervisor::New(home_.agent_home());
  EXPECT_EQ(s->BinaryVersion(ctx::Context::Background()).value_or("x"), "");  // Nothing in use yet.

  env_.Set("ZOLT_CLI_BIN", ZOLT_ENGINE_STANDIN);
  ASSERT_TRUE(s->ResolveBinaryForCommand().has_value());
  EXPECT_EQ(s->BinaryVersion(ctx::Context::Background()).value_or(""), "zolt-cli " ZOLT_ENGINE_VERSION);
  // The answer is kept: a changed engine is not asked until the next start.
  env_.Set("ZOLT_STANDIN_TEST", "1");
  home_.Write("standin-engine/behaviour.json", R"({"version_blank": true})");
  EXPECT_EQ(s->BinaryVersion(ctx::Context::Background()).value_or(""), "zolt-cli " ZOLT_ENGINE_VERSION);

  // A new engine start clears the cache (as restart does).
  s->record().executable.ForgetVersion();
  auto blank = s->BinaryVersion(ctx::Context::Background());
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Text(), "[sidecar] --version returned empty output");
  // A failed probe is not retried: empty, without an error.
  auto again = s->BinaryVersion(ctx::Context::Background());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, "");

  s->Close();
  auto closed = s->BinaryVersion(ctx::Context::Background());
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(errors::Is(closed.error(), ErrSupervisorClosed));
}

TEST_F(SidecarLocate, AFailingProbeAndAReplacedProbe) {
  auto s = Supervisor::New(home_.agent_home());
  env_.Set("ZOLT_CLI_BIN", testsupport::ChildProgramPath().string());  // Exits 2 on --version.
  ASSERT_TRUE(s->ResolveBinaryForCommand().has_value());
  auto failed = s->BinaryVersion(ctx::Context::Background());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "[sidecar] --version probe failed: exit status 2");

  TempHome other;
  std::string asked;
  SupervisorOps ops = DefaultSupervisorOps();
  ops.executable.version_probe = [&](const ctx::Context&, const std::string& path) -> Result<std::string> {
    asked = path;
    return std::string("custom 1.2.3");
  };
  auto t = Supervisor::New(other.agent_home(), std::move(ops));
  ASSERT_TRUE(t->ResolveBinaryForCommand().has_value());
  EXPECT_EQ(t->BinaryVersion(ctx::Context::Background()).value_or(""), "custom 1.2.3");
  EXPECT_EQ(asked, testsupport::ChildProgramPath().string());
}

}  // namespace
}  // namespace zolt::sidecar
