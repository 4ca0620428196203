#include "backend/platform/autostart/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"
#include "testsupport/unprivileged.h"

namespace zolt::autostart {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempHome;

TEST(Autostart, TheEntryFollowsXdgConfigHomeOnlyWhenItIsAbsolute) {
  TempHome home;
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", (home.root() / "xdg").string());
    EXPECT_EQ(AutostartEntryPath(), home.root() / "xdg" / "autostart" / "zolt.desktop");
  }
  ScopedEnv xdg("XDG_CONFIG_HOME", "relative/config");
  EXPECT_EQ(AutostartEntryPath(), home.home() / ".config" / "autostart" / "zolt.desktop");
}

TEST(Autostart, InstallThenUninstallTogglesTheEntry) {
  TempHome home;
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ASSERT_EQ(IsAutostartInstalled().value_or(true), false);
  ASSERT_TRUE(UninstallAutostart().has_value()) << "a missing entry is no error";

  ASSERT_TRUE(InstallAutostart().has_value());
  EXPECT_EQ(IsAutostartInstalled().value_or(false), true);
  const std::optional<std::string> text = TempHome::Read(AutostartEntryPath());
  ASSERT_TRUE(text.has_value());
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_NE(text->find("\nExec=\"" + self + "\"\n"), std::string::npos) << *text;
  EXPECT_TRUE(text->starts_with("[Desktop Entry]\nType=Application\n")) << *text;

  ASSERT_TRUE(UninstallAutostart().has_value());
  EXPECT_EQ(IsAutostartInstalled().value_or(true), false);
}

TEST(Autostart, ThePathIsOneQuotedArgumentWhateverItHolds) {
  TempHome home;
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  const struct {
    std::string path;
    std::string exec;
  } cases[] = {
      {"/opt/Zolt App/zolt", R"(Exec="/opt/Zolt App/zolt")"},
      {"/opt/a$b`c/zolt", R"(Exec="/opt/a\\$b\\`c/zolt")"},
      {"/opt/100%/zo\"lt", R"(Exec="/opt/100%%/zo\\"lt")"},
      {"/opt/back\\slash/zolt", R"(Exec="/opt/back\\\\slash/zolt")"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(InstallAutostart(c.path).has_value()) << c.path;
    const std::optional<std::string> text = TempHome::Read(AutostartEntryPath());
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("\n" + c.exec + "\n"), std::string::npos) << *text;
  }
  auto refused = InstallAutostart("/opt/two\nlines");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "write autostart entry: the program's path holds a line break");
}

TEST(Autostart, ADirectoryThatCannotBeSearchedIsAnError) {
  TempHome home;
  ScopedEnv xdg("XDG_CONFIG_HOME", (home.root() / "locked").string());
  std::filesystem::create_directories(home.root() / "locked" / "autostart");
  ASSERT_EQ(::chmod(home.root().c_str(), 0711), 0);
  ASSERT_EQ(::chmod((home.root() / "locked").c_str(), 0), 0);
  // Bit 0: the check failed as a read; bit 1: the install failed as a write.
  auto failed = testsupport::RunAsUnprivileged([] {
    auto installed = IsAutostartInstalled();
    auto written = InstallAutostart("/opt/zolt");
    return (!installed && installed.error().Text().starts_with("read autostart entry: ") ? 1 : 0) |
           (!written && written.error().Text().starts_with("write autostart entry: ") ? 2 : 0);
  });
  ::chmod((home.root() / "locked").c_str(), 0700);
  ASSERT_TRUE(failed.has_value()) << failed.error().Text();
  EXPECT_EQ(*failed, 3);
}

}  // namespace
}  // namespace zolt::autostart
