#include "backend/adapters/fsio/atomic_write.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "testsupport/temp_home.h"

namespace zolt::fsio {
namespace {

namespace fs = std::filesystem;
using testsupport::TempHome;

TEST(FsioAtomicWrite, WritesTheWholeBuffer) {
  TempHome home;
  const fs::path target = home.Write("state.json", "old");
  const std::string big(1 << 20, 'z');  // More than one write(2) may take.
  ASSERT_TRUE(AtomicWrite(target, big, {.fsync = true}).has_value());
  EXPECT_EQ(TempHome::Read(target), big);
  EXPECT_FALSE(fs::exists(target.native() + ".tmp"));
}

TEST(FsioAtomicWrite, ReplaceFileMovesOverTheTarget) {
  TempHome home;
  const fs::path from = home.Write("a", "from");
  const fs::path to = home.Write("b", "to");
  ASSERT_TRUE(ReplaceFile(from, to).has_value());
  EXPECT_EQ(TempHome::Read(to), "from");
  EXPECT_FALSE(fs::exists(from));
  auto missing = ReplaceFile(from, to);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "rename " + from.native() + " " + to.native() + ": no such file or directory");
}

TEST(FsioAtomicWrite, SyncDirectory) {
  TempHome home;
  EXPECT_TRUE(SyncDirectory(home.agent_home()).has_value());

  const fs::path missing = home.agent_home() / "missing";
  auto failed = SyncDirectory(missing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(errors::Is(failed.error(), errors::ErrNotExist));
  EXPECT_EQ(failed.error().Text(), "open directory for sync: open " + missing.native() + ": no such file or directory");

  auto encoded = SyncDirectory(std::string("dir\0name", 8));
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().Text(), "encode directory for sync: invalid argument");
}

}  // namespace
}  // namespace zolt::fsio
