#include "testsupport/unprivileged.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "testsupport/temp_home.h"

namespace zolt::testsupport {
namespace {

namespace fs = std::filesystem;

TEST(RunAsUnprivileged, RootOwnedPrivateFileIsRefusedPublicOneIsRead) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to provoke a refusal";
  TempHome home;
  // The unprivileged user must be able to reach the files.
  fs::permissions(home.root(), fs::perms(0711));
  const fs::path dir = home.root() / "files";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms(0755));
  const struct {
    const char* name;
    fs::perms mode;
    int expected_errno;
  } cases[] = {
      {"private.txt", fs::perms(0600), EACCES},
      {"public.txt", fs::perms(0644), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / c.name;
    ASSERT_EQ(TempHome::Read(home.Write("x", "content")).value_or(""), "content");
    fs::rename(home.agent_home() / "x", file);
    fs::permissions(file, c.mode);
    // Root itself reads both.
    EXPECT_TRUE(TempHome::Read(file).has_value());
    Result<int> opened = OpenErrnoAsUnprivileged(file);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    EXPECT_EQ(*opened, c.expected_errno);
  }
}

TEST(RunAsUnprivileged, ChildRunsAsNobodyWithoutGroupsWhenRoot) {
  Result<int> uid = RunAsUnprivileged([] { return static_cast<int>(::geteuid()); });
  ASSERT_TRUE(uid.has_value()) << uid.error().Text();
  Result<int> gid = RunAsUnprivileged([] { return static_cast<int>(::getegid()); });
  ASSERT_TRUE(gid.has_value()) << gid.error().Text();
  Result<int> groups = RunAsUnprivileged([] { return ::getgroups(0, nullptr); });
  ASSERT_TRUE(groups.has_value()) << groups.error().Text();
  if (RunningAsRoot()) {
    EXPECT_EQ(*uid, static_cast<int>(kUnprivilegedUid));
    EXPECT_EQ(*gid, static_cast<int>(kUnprivilegedGid));
    EXPECT_EQ(*groups, 0);
    // Root cannot be taken back.
    Result<int> regained = RunAsUnprivileged([] { return ::setuid(0) == 0 ? 0 : errno; });
    ASSERT_TRUE(regained.has_value());
    EXPECT_EQ(*regained, EPERM);
  } else {
    EXPECT_EQ(*uid, static_cast<int>(::geteuid()));
  }
}

TEST(RunAsUnprivileged, ChildThatDiesIsAnError) {
  Result<int> died = RunAsUnprivileged([]() -> int { ::_exit(3); });
  ASSERT_FALSE(died.has_value());
  EXPECT_EQ(died.error().Text(), "unprivileged child ended without an answer (exit code 3)");
}

}  // namespace
}  // namespace zolt::testsupport
