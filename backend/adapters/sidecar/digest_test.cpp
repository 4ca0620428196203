#include "backend/adapters/sidecar/digest.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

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

// A file that cannot be examined is never hashed or answered from the cache,
// and the error says which file and why.
TEST(BinaryDigestCache, AFailedStatNamesTheFileAndItsCause) {
  testsupport::TempHome home;
  const auto file = home.Write("slot/zolt-cli", "engine-A");
  const struct {
    const char* name;
    std::filesystem::path path;
    int code;
    const char* cause;
  } cases[] = {
      {"missing", home.root() / "slot" / "absent", ENOENT, "no such file or directory"},
      {"below a regular file", file / "zolt-cli", ENOTDIR, "not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto digest = BinaryDigestFromDisk(c.path);
    ASSERT_FALSE(digest.has_value());
    EXPECT_EQ(digest.error().Text(), "binaryDigestFromDisk: stat failed: stat " + c.path.string() + ": " + c.cause);
    EXPECT_TRUE(errors::HasErrno(digest.error(), {c.code}));
  }
}

}  // namespace
}  // namespace zolt::sidecar
