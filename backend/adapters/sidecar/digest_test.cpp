#include "backend/adapters/sidecar/digest.h"

#include <fcntl.h>
#include <sys/stat.h>


#include <gtest/gtest.h>

#include "testsupport/temp_home.h"

namespace zolt::sidecar {
namespace {

// A file swapped for one of the same size with its modification time put back
// is still answered from the cache, until the spawn-time check forgets it.
TEST(BinaryDigestCache, SwapKeepingSizeAndTimeIsCaughtOnlyAfterForgetting) {
  testsupport::TempHome home;
  const auto path = home.Write("slot/zolt-cli", "engine-A");
  const std::string first = BinaryDigestFromDisk(path).value();
  EXPECT_EQ(first, Sha256Hex("engine-A"));

  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  home.Write("slot/zolt-cli", "engine-B");
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

  EXPECT_EQ(BinaryDigestFromDisk(path).value(), first) << "same size and time: served from the cache";
  ForgetBinaryDigest(path);
  EXPECT_EQ(BinaryDigestFromDisk(path).value(), Sha256Hex("engine-B"));
}

}  // namespace
}  // namespace zolt::sidecar
