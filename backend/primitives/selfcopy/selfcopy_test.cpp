#include "backend/primitives/selfcopy/selfcopy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/temp_home.h"

namespace zolt::selfcopy {
namespace {

namespace fs = std::filesystem;
using testsupport::TempHome;

std::string SelfBytes() { return TempHome::Read(fs::read_symlink("/proc/self/exe")).value(); }

void WriteBytes(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

struct ::stat StatOf(const fs::path& path) {
  struct ::stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

// An old modification time, so that a rewrite cannot keep it by accident.
void MakeOld(const fs::path& path) {
  const struct timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(SelfCopy, KeepsAnIdenticalCopyAndReplacesAnyOther) {
  const std::string self = SelfBytes();
  struct Case {
    const char* name;
    std::function<void(const fs::path& target)> setup;
    bool reused;
  };
  const std::vector<Case> cases = {
      {"no copy yet", [](const fs::path&) {}, false},
      {"identical copy", [&](const fs::path& t) { WriteBytes(t, self); }, true},
      {"one byte changed",
       [&](const fs::path& t) {
         std::string changed = self;
         changed[changed.size() / 2] ^= 0x01;
         WriteBytes(t, changed);
       },
       false},
      {"empty file", [](const fs::path& t) { WriteBytes(t, ""); }, false},
      {"leftover staging file",
       [&](const fs::path& t) {
         WriteBytes(t, "old");
         WriteBytes(t.string() + ".staging", "half a copy");
       },
       false},
      {"link to an identical file",
       [&](const fs::path& t) {
         WriteBytes(t.string() + ".real", self);
         fs::create_symlink(t.string() + ".real", t);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path dir = home.agent_home() / "runtime" / "lark-cli-launcher";
    const fs::path target = dir / "lark-cli";
    fs::create_directories(dir);
    c.setup(target);
    if (fs::exists(fs::symlink_status(target))) MakeOld(target);
    const bool existed = fs::exists(fs::symlink_status(target));
    struct ::stat before {};
    if (existed) before = StatOf(target);

    auto path = Ensure(dir, "lark-cli");
    ASSERT_TRUE(path.has_value()) << path.error().Text();
    EXPECT_EQ(*path, target.string());
    EXPECT_EQ(TempHome::Read(target), self);
    EXPECT_FALSE(fs::exists(target.string() + ".staging"));
    const struct ::stat after = StatOf(target);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    if (!c.reused) {
      EXPECT_EQ(after.st_mode & 0777, 0700u);
    }
    const bool untouched = existed && after.st_ino == before.st_ino && after.st_mtim.tv_sec == before.st_mtim.tv_sec;
    EXPECT_EQ(untouched, c.reused);
  }
}

TEST(SelfCopy, CreatesMissingDirectoriesOwnerOnly) {
  TempHome home;
  const fs::path dir = home.agent_home() / "runtime" / "chrome-handoff";
  auto path = Ensure(dir, "zolt-chrome-handoff");
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  EXPECT_EQ(StatOf(dir).st_mode & 0777, 0700u);
  EXPECT_EQ(StatOf(dir.parent_path()).st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_regular_file(*path));
}

TEST(SelfCopy, FailedReplaceReturnsTheErrorAndLeavesNoStaging) {
  TempHome home;
  const fs::path dir = home.agent_home() / "runtime" / "launcher";
  // A directory with content in the target's place cannot be replaced.
  fs::create_directories(dir / "tool" / "inside");
  auto path = Ensure(dir, "tool");
  ASSERT_FALSE(path.has_value());
  EXPECT_NE(path.error().Text().find("rename"), std::string::npos) << path.error().Text();
  EXPECT_FALSE(fs::exists(dir / "tool.staging"));
  EXPECT_TRUE(fs::is_directory(dir / "tool" / "inside"));

  // A file where the directory should be.
  WriteBytes(home.agent_home() / "blocked", "x");
  auto blocked = Ensure(home.agent_home() / "blocked" / "sub", "tool");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(fs::is_regular_file(home.agent_home() / "blocked"));
}

}  // namespace
}  // namespace zolt::selfcopy
