#include "backend/adapters/sidecar/spawnenv/lark_launcher.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "backend/adapters/sidecar/spawnenv/policy.h"
#include "testsupport/temp_home.h"
#include "testsupport/unprivileged.h"

namespace zolt::sidecar::spawnenv {
namespace {

namespace fs = std::filesystem;
using testsupport::TempHome;

std::string Self() { return TempHome::Read(fs::read_symlink("/proc/self/exe")).value_or(""); }

TEST(SpawnEnvLark, TheLauncherIsACopyOfTheRunningExecutableKeptWhileCurrent) {
  const TempHome home;
  const auto dir = EnsureLarkLauncher(home.agent_home());
  ASSERT_TRUE(dir.has_value()) << dir.error().Text();
  EXPECT_EQ(*dir, home.agent_home() / "runtime" / "lark-cli-launcher");
  const fs::path launcher = *dir / "lark-cli";
  EXPECT_EQ(TempHome::Read(launcher), Self());
  struct ::stat first {};
  ASSERT_EQ(::stat(launcher.c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(launcher.string() + ".staging"));

  // Current: kept as it is (same inode).
  ASSERT_TRUE(EnsureLarkLauncher(home.agent_home()).has_value());
  struct ::stat again {};
  ASSERT_EQ(::stat(launcher.c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, first.st_ino);

  // Same size, other bytes: replaced.
  std::string changed = Self();
  changed[changed.size() / 2] ^= 0x5a;
  fs::remove(launcher);
  home.Write("runtime/lark-cli-launcher/lark-cli", changed);
  EXPECT_FALSE(LauncherCurrent(launcher, fs::read_symlink("/proc/self/exe")));
  ASSERT_TRUE(EnsureLarkLauncher(home.agent_home()).has_value());
  EXPECT_EQ(TempHome::Read(launcher), Self());
  EXPECT_FALSE(EnsureLarkLauncher(" ").has_value());
}

TEST(SpawnEnvLark, TheLauncherGoesFirstOnPath) {
  const TempHome home;
  const fs::path dir = home.agent_home() / "runtime" / "lark-cli-launcher";
  const EnvList env = DaemonEnvWithManagedLarkCLI({"PATH=/usr/bin:/bin"}, home.agent_home());
  EXPECT_EQ(env, (EnvList{"LARKSUITE_CLI_CONFIG_DIR=" + (home.agent_home() / "plugins/lark-cli/config").string(),
                          "PATH=" + dir.string() + ":/usr/bin:/bin"}));
  EXPECT_EQ(EnvAssignment(DaemonEnvWithManagedLarkCLI({}, home.agent_home()), "PATH"), dir.string());
}

// Without a launcher the engine must find no other lark-cli: the directories
// that hold an executable one leave PATH, the others stay.
TEST(SpawnEnvLark, AReadOnlyLauncherDirHidesEveryOtherLarkCli) {
  const TempHome home;
  const fs::path other = home.root() / "tools";
  const fs::path plain = home.root() / "plain";
  const fs::path data = home.root() / "data";
  const fs::path dir = home.agent_home() / "runtime" / "lark-cli-launcher";
  for (const fs::path& d : {other, plain, data, dir}) fs::create_directories(d);
  home.Write((other / "lark-cli").string(), "#!/bin/sh\n");
  home.Write((data / "lark-cli").string(), "not executable");
  const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                    fs::perms::others_exec;
  fs::permissions(other / "lark-cli", open);
  for (const fs::path& p : {home.root(), home.root() / "home", home.root() / "home" / ".zolt", home.agent_home(),
                            home.agent_home() / "runtime", other, plain, data}) {
    fs::permissions(p, open);
  }
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read | fs::perms::others_exec);
  const std::string path = other.string() + ":" + plain.string() + ":" + data.string();
  // Unprivileged, so that the read-only directory refuses the copy.
  const auto kept = testsupport::RunAsUnprivileged([&] {
    const EnvList env = DaemonEnvWithManagedLarkCLI({"PATH=" + path}, home.agent_home());
    const auto value = EnvAssignment(env, "PATH");
    if (!value) return 1;
    return *value == plain.string() + ":" + data.string() ? 0 : 2;
  });
  ASSERT_TRUE(kept.has_value()) << kept.error().Text();
  EXPECT_EQ(*kept, 0);
  EXPECT_FALSE(fs::exists(dir / "lark-cli"));
}

// The start-up preparation follows the module "im": off, it leaves the home
// alone even where the launcher could not be written; on, it reports the
// launcher's failure.
TEST(SpawnEnvLark, PreparationAtStartUpFollowsTheImModule) {
  struct Case {
    const char* name;
    bool im_enabled;
    bool read_only_dir;
    int want;  // 0 ok, 1 error.
    bool launcher_written;
  };
  const Case cases[] = {
      {"im on, writable", true, false, 0, true},
      {"im on, read-only launcher dir", true, true, 1, false},
      {"im off, writable", false, false, 0, false},
      {"im off, read-only launcher dir", false, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempHome home;
    const fs::path dir = home.agent_home() / "runtime" / "lark-cli-launcher";
    SetManagedModuleResolver([&c](std::string_view module) { return module != "im" || c.im_enabled; });
    const auto prepare = [&] { return PrepareManagedLarkLauncher(home.agent_home()) ? 0 : 1; };
    Result<int> got = 0;
    if (!c.read_only_dir) {
      got = prepare();
    } else {
      fs::create_directories(dir);
      const auto open = fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec;
      for (const fs::path& p : {home.root(), home.root() / "home", home.root() / "home" / ".zolt", home.agent_home(),
                                home.agent_home() / "runtime"}) {
        fs::permissions(p, open);
      }
      fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                               fs::perms::others_exec);
      // Unprivileged, so that the read-only directory refuses the copy.
      got = testsupport::RunAsUnprivileged(prepare);
    }
    SetManagedModuleResolver({});
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(fs::exists(dir / "lark-cli"), c.launcher_written);
  }
}

}  // namespace
}  // namespace zolt::sidecar::spawnenv
