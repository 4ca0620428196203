#include "backend/primitives/logbudget/capped.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "backend/primitives/datafile/datafile.h"
#include "backend/primitives/logbudget/log_dir_testing.h"

namespace zolt::logbudget {
namespace {

using CappedTest = LogDirTest;

TEST_F(CappedTest, TrimFileKeepsTheTailFromALineStart) {
  const std::string nine_then_lf = "abcdefghi\n";  // Byte 10 is a line feed.
  const struct {
    const char* name;
    std::string content;
    std::int64_t cap;
    std::string want;
  } cases[] = {
      {"cut right after a line feed keeps the whole tail", nine_then_lf + "0123456789", 10, "0123456789"},
      {"partial first line is dropped", "abcdefghijk\n0123\n5678", 10, "0123\n5678"},
      {"no line feed in the tail keeps it whole", "abcdefghij0123456789", 10, "0123456789"},
      {"a file at the cap is untouched", "0123456789", 10, "0123456789"},
      {"a line feed ending the tail keeps nothing after it", "abcdefghij012345678\n", 10, ""},
      {"cap 0 empties", "some text\n", 0, ""},
      {"negative cap counts as 0", "some text\n", -4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = Put("f.log", c.content);
    ASSERT_TRUE(TrimFile(path, c.cap).has_value());
    EXPECT_EQ(Read("f.log"), c.want);
  }
}

TEST_F(CappedTest, TrimFileLeavesMissingFilesAndDirectoriesAlone) {
  EXPECT_TRUE(TrimFile(dir_ / "missing.log", 10).has_value());
  std::filesystem::create_directories(dir_ / "sub");
  EXPECT_TRUE(TrimFile(dir_ / "sub", 0).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "sub"));
}

TEST_F(CappedTest, TrimFileKeepsTheFileIdentity) {
  const auto path = Put("f.log", "first line\nsecond\n");
  struct ::stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_TRUE(EmptyFile(path).has_value());
  struct ::stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(after.st_size, 0);
}

TEST_F(CappedTest, OpenAppendWithMaxTrimsFirstThenAppends) {
  const auto path = dir_ / "nested" / "crash.log";
  std::filesystem::create_directories(path.parent_path());
  Put("nested/crash.log", "old line one\nold line two\n");
  auto file = OpenAppendWithMax(path, 0700, 0600, 13);
  ASSERT_TRUE(file.has_value()) << file.error().Text();
  ASSERT_TRUE(file->Write("new\n").has_value());
  ASSERT_TRUE(file->Close().has_value());
  EXPECT_EQ(Read("nested/crash.log"), "old line two\nnew\n");
}

TEST_F(CappedTest, OpenAppendCreatesPrivateDirectoriesAndFilesByMode) {
  ::umask(022);
  const struct {
    const char* name;
    mode_t file_mode;
    bool existing_public;
    mode_t want;
  } cases[] = {
      {"owner-only mode creates 0600", 0600, false, 0600},
      {"owner-only mode makes an existing file private", 0600, true, 0600},
      {"a shared mode opens as a data file", 0644, false, 0644},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = dir_ / ("d" + std::to_string(n++)) / "logs";
    if (c.existing_public) {
      std::filesystem::create_directories(dir);
      Put(std::filesystem::relative(dir / "out.log", dir_), "x");
      ASSERT_EQ(::chmod((dir / "out.log").c_str(), 0644), 0);
    }
    auto file = OpenAppend(dir / "out.log", 0700, c.file_mode);
    ASSERT_TRUE(file.has_value()) << file.error().Text();
    struct ::stat info {};
    ASSERT_EQ(::stat((dir / "out.log").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, c.want);
    if (!c.existing_public) {
      ASSERT_EQ(::stat(dir.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
  }
}

TEST_F(CappedTest, OpenAppendRefusesWhatIsNotAFile) {
  std::filesystem::create_directories(dir_ / "out.log");
  for (const mode_t mode : {0600, 0644}) {
    SCOPED_TRACE(mode);
    auto file = OpenAppend(dir_ / "out.log", 0700, mode);
    ASSERT_FALSE(file.has_value());
  }
}

}  // namespace
}  // namespace zolt::logbudget
