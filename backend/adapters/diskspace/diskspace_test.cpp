#include "backend/adapters/diskspace/diskspace.h"

#include <sched.h>
#include <sys/mount.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/child_process.h"
#include "testsupport/temp_home.h"

namespace zolt::diskspace {
namespace {

namespace fs = std::filesystem;
using testsupport::TempHome;

TEST(DiskSpace, MissingPathIsAnError) {
  TempHome home;
  auto available = Available(home.root() / "absent");
  ASSERT_FALSE(available.has_value());
  EXPECT_TRUE(errors::Is(available.error(), errors::ErrNotExist));
  EXPECT_NE(available.error().Text().find("statvfs"), std::string::npos);
  EXPECT_GT(Available(home.root()).value_or(0), 0u);
}

// On a 1 MiB file system of its own (in a private mount namespace): the
// answer drops by what is written and is 0 once the file system is full.
// Exit 77 when this system does not allow mounting.
ZOLT_CHILD_ROUTINE(DiskSpaceOnSmallVolume) {
  const fs::path dir = args.at(0);
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  if (::mount("none", dir.c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
  const auto empty = Available(dir);
  if (!empty || *empty != 1024 * 1024) {
    std::fprintf(stderr, "empty: %s\n", empty ? std::to_string(*empty).c_str() : empty.error().Text().c_str());
    return 1;
  }
  {
    std::ofstream half(dir / "half", std::ios::binary);
    half << std::string(512 * 1024, 'x');
  }
  const auto after_half = Available(dir);
  if (!after_half || *after_half != 512 * 1024) {
    std::fprintf(stderr, "half: %s\n", after_half ? std::to_string(*after_half).c_str() : "error");
    return 1;
  }
  {
    std::ofstream rest(dir / "rest", std::ios::binary);
    rest << std::string(2 * 1024 * 1024, 'x');  // Fails part way: the volume is full.
  }
  const auto full = Available(dir / "half");  // Any path on the volume.
  if (!full || *full != 0) {
    std::fprintf(stderr, "full: %s\n", full ? std::to_string(*full).c_str() : "error");
    return 1;
  }
  return 0;
}

TEST(DiskSpace, CountsWhatIsWrittenAndZeroWhenFull) {
  TempHome home;
  const fs::path volume = home.root() / "volume";
  fs::create_directories(volume);
  auto child = testsupport::SpawnChildRoutine("DiskSpaceOnSmallVolume", {volume.string()});
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  auto status = child->Wait();
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  if (status->code == 77) GTEST_SKIP() << "this system does not allow mounting in a private mount namespace";
  EXPECT_EQ(status->code, 0) << status->Text();
}

}  // namespace
}  // namespace zolt::diskspace
