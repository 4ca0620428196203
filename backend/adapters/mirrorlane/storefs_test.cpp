#include "backend/adapters/mirrorlane/storefs.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testsupport/temp_home.h"

namespace zolt::mirrorlane {
namespace {

namespace fs = std::filesystem;

TEST(SafeJoinTest, NothingLeavesTheRoot) {
  const struct {
    std::string rel;
    std::string want;  // Joined path, or the error.
  } cases[] = {
      {"bin/ffmpeg", "/r/gen/bin/ffmpeg"},
      {"a/../b", "/r/gen/b"},
      {"/etc/passwd", "/r/gen/etc/passwd"},
      {"..", "path escape inside payload: .."},
      {"a/../../x", "path escape inside payload: a/../../x"},
      {"../gen2/x", "path escape inside payload: ../gen2/x"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = SafeJoin("/r/gen/", c.rel);
    EXPECT_EQ(got ? *got : got.error().Text(), c.want) << c.rel;
  }
}

TEST(EntryPathProblemTest, NamesEachRule) {
  const struct {
    std::string name;
    std::string want;
  } cases[] = {
      {"bin/ffmpeg", ""},
      {"dir/", ""},
      {"", "empty entry path"},
      {std::string("a\0b", 3), "NUL byte in entry path"},
      {"bin\\ffmpeg", "backslash in entry path (zip paths are '/'-separated)"},
      {"/etc/x", "absolute entry path"},
      {"a/../b", "path traversal ('..' segment)"},
      {"..", "path traversal ('..' segment)"},
      {"a..b/c", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EntryPathProblem(c.name), c.want) << c.name;
}

TEST(StaleTempDirsTest, OnlyOldUnownedRealDirectoriesWithAPrefix) {
  testsupport::TempHome home;
  const fs::path staging = home.root() / "staging";
  fs::create_directories(staging);
  OwnedDirs owned;
  const std::string mine = *owned.MkdirTemp(staging, "gen-");
  const std::string released = *owned.MkdirTemp(staging, "aside-");
  owned.Release(released);
  fs::create_directories(staging / "gen-old");
  fs::create_directories(staging / "other-old");
  fs::create_directories(home.root() / "elsewhere");
  fs::create_symlink(home.root() / "elsewhere", staging / "gen-link");
  std::ofstream(staging / "gen-file") << "x";
  const auto before = fs::file_time_type::clock::now() + std::chrono::hours(1);

  std::vector<std::string> stale = *StaleTempDirs(staging, {"gen-", "aside-"}, owned, before);
  std::sort(stale.begin(), stale.end());
  EXPECT_EQ(stale, (std::vector<std::string>{released, (staging / "gen-old").string()}));
  // Directories modified after the cut-off are some other run's fresh work.
  EXPECT_TRUE(StaleTempDirs(staging, {"gen-"}, owned, fs::file_time_type::min())->empty());

  ASSERT_TRUE(SweepStaleTemp(staging, {"gen-", "aside-"}, owned, before).has_value());
  EXPECT_TRUE(fs::exists(mine));
  EXPECT_FALSE(fs::exists(released));
  EXPECT_FALSE(fs::exists(staging / "gen-old"));
  EXPECT_TRUE(fs::exists(staging / "other-old"));
  EXPECT_TRUE(fs::exists(home.root() / "elsewhere"));

  EXPECT_TRUE(StaleTempDirs(home.root() / "absent", {"gen-"}, owned, before)->empty());
  EXPECT_EQ(StaleTempDirs(staging / "gen-file", {"gen-"}, owned, before).error().Text(),
            "sweep " + (staging / "gen-file").string() + ": not a real directory");
  EXPECT_EQ(StaleTempDirs(staging / "gen-link", {"gen-"}, owned, before).error().Text(),
            "sweep " + (staging / "gen-link").string() + ": not a real directory");
  EXPECT_LE(ProcessStartTime(), fs::file_time_type::clock::now());
}

TEST(RootWriteLockTest, OneMutexPerExactCleanPath) {
  EXPECT_EQ(RootWriteLock("/tmp/store-x"), RootWriteLock("/tmp/a/../store-x/"));
  EXPECT_NE(RootWriteLock("/tmp/store-x"), RootWriteLock("/tmp/Store-X"));
}

TEST(WriteJSONDurableTest, ExactFormAndNoTemporaryLeft) {
  testsupport::TempHome home;
  const fs::path target = home.root() / "active.json";
  std::ofstream(target) << "old";
  nlohmann::ordered_json value = {{"schema", 1}, {"version", "9"}, {"files", nlohmann::ordered_json::array()}};
  ASSERT_TRUE(WriteJSONDurable(target, value).has_value());
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "{\n  \"schema\": 1,\n  \"version\": \"9\",\n  \"files\": []\n}\n");
  for (const auto& e : fs::directory_iterator(home.root())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-")) << e.path();
  }

  // A target inside a missing directory fails and leaves nothing behind.
  EXPECT_FALSE(WriteJSONDurable(home.root() / "missing" / "x.json", value).has_value());
}

}  // namespace
}  // namespace zolt::mirrorlane
