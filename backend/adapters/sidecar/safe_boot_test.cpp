#include "backend/adapters/sidecar/safe_boot.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/primitives/applog/capture_testing.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

class PersistSafeBootStateTest : public applog::CapturedLogTest {
 protected:
  testsupport::TempHome home_;
};

TEST_F(PersistSafeBootStateTest, ReplacesTheFileOwnerOnlyAndReadsBack) {
  const fs::path dir = home_.agent_home();
  fs::create_directories(dir);
  const SafeBootState first{.active = true, .consecutive_unhealthy = 2, .cli_version = "1.2.3", .updated_at_ms = 5};
  const SafeBootState second{.consecutive_unhealthy = 1, .cli_version = "1.2.4", .updated_at_ms = 9};
  PersistSafeBootState(dir.string(), first);
  PersistSafeBootState(dir.string(), second);
  EXPECT_EQ(EncodeSafeBootState(LoadSafeBootState(dir.string())), EncodeSafeBootState(second));
  struct stat st {};
  ASSERT_EQ(::stat((dir / kSafeBootFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Names(dir), std::vector<std::string>{std::string(kSafeBootFile)}) << "no temporary file left";
  EXPECT_EQ(sink_.All().find("safe boot state not saved"), std::string::npos);
}

TEST_F(PersistSafeBootStateTest, AFailedWriteIsLoggedAndLeavesNothingBehind) {
  const fs::path dir = home_.agent_home();
  // A directory where the file belongs: the rename cannot replace it.
  fs::create_directories(dir / kSafeBootFile / "inside");
  PersistSafeBootState(dir.string(), SafeBootState{.active = true, .updated_at_ms = 5});
  EXPECT_TRUE(fs::is_directory(dir / kSafeBootFile / "inside"));
  EXPECT_EQ(Names(dir), std::vector<std::string>{std::string(kSafeBootFile)}) << "no temporary file left";
  EXPECT_NE(sink_.All().find("safe boot state not saved"), std::string::npos) << sink_.All();
}

}  // namespace
}  // namespace zolt::sidecar
