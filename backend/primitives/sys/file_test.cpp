#include "backend/primitives/sys/file.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "backend/primitives/sys/file_testing.h"
#include "testsupport/temp_home.h"

namespace zolt::sys {
namespace {

namespace fs = std::filesystem;
using testsupport::TempHome;

TEST(ReadLink, ReadsTargetsOfAnyLength) {
  TempHome home;
  // Short, exactly the first buffer's size, and longer than it.
  for (const std::size_t length : {1, 255, 256, 257, 3000}) {
    SCOPED_TRACE(length);
    const std::string target = "/" + std::string(length - 1, 'x');
    const fs::path link = home.root() / ("link-" + std::to_string(length));
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(ReadLink(link).value(), target);
  }
}

TEST(ReadLink, ReadsTheRunningExecutable) {
  EXPECT_EQ(ReadLink("/proc/self/exe").value(), fs::read_symlink("/proc/self/exe").string());
}

TEST(ReadLink, FailsWithPathError) {
  TempHome home;
  const struct {
    fs::path path;
    int want_errno;
  } cases[] = {
      {home.root() / "missing", ENOENT},
      {home.root(), EINVAL},  // Not a link.
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ReadLink(c.path);
    ASSERT_FALSE(got.has_value());
    const auto* sys_error = errors::As<SysError>(got.error());
    ASSERT_NE(sys_error, nullptr) << got.error().Text();
    EXPECT_EQ(sys_error->code, c.want_errno);
    const auto* path_error = errors::As<PathError>(got.error());
    ASSERT_NE(path_error, nullptr);
    EXPECT_EQ(path_error->op, "readlink");
    EXPECT_EQ(path_error->path, c.path.native());
  }
}

TEST(MkdirAll, MakesEveryMissingDirectoryAndRefusesAFileInTheWay) {
  TempHome home;
  ScopedUmaskForTest umask(0);
  const fs::path file = home.Write("file", "x");
  const struct {
    const char* name;
    fs::path path;
    int want_errno;  // 0: made.
  } cases[] = {
      {"new chain", home.root() / "a" / "b" / "c", 0},
      {"existing chain", home.root() / "a" / "b", 0},
      {"file as the last element", file, ENOTDIR},
      {"file as a parent", file / "below", ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = MkdirAll(c.path, 0700);
    if (c.want_errno == 0) {
      ASSERT_TRUE(made.has_value()) << made.error().Text();
      EXPECT_TRUE(fs::is_directory(c.path));
      continue;
    }
    ASSERT_FALSE(made.has_value());
    const auto* path_error = errors::As<PathError>(made.error());
    ASSERT_NE(path_error, nullptr) << made.error().Text();
    EXPECT_EQ(path_error->op, "mkdir");
    EXPECT_EQ(path_error->path, file.native());
    EXPECT_EQ(errors::As<SysError>(made.error())->code, c.want_errno);
  }
  for (const fs::path& made : {home.root() / "a", home.root() / "a" / "b" / "c"}) EXPECT_EQ(ModeOf(made), 0700);
}

}  // namespace
}  // namespace zolt::sys
