#include "backend/adapters/fsio/maintenance_files.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "testsupport/temp_home.h"

namespace zolt::fsio {
namespace {

namespace fs = std::filesystem;
using testsupport::TempHome;

TEST(MaintenanceFiles, WritesReadsAndRemoves) {
  TempHome home;
  const MaintenanceFiles files;
  const fs::path dir = home.agent_home() / "a" / "b";
  ASSERT_TRUE(files.MkdirAll(dir, 0700).has_value());
  ASSERT_TRUE(files.MkdirAll(dir, 0700).has_value());
  const fs::path file = dir / "state.json";
  ASSERT_TRUE(files.WriteAtomic(file, "{}", 0600, true).has_value());
  EXPECT_EQ(files.ReadBoundedFile(file, 2, "state").value(), "{}");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));
  EXPECT_FALSE(files.MkdirAll(file / "below", 0700).has_value());
  ASSERT_TRUE(files.Remove(file).has_value());
  EXPECT_TRUE(errors::Is(files.Remove(file).error(), errors::ErrNotExist));
  ASSERT_TRUE(files.RemoveAll(home.agent_home() / "a").has_value());
  EXPECT_FALSE(fs::exists(home.agent_home() / "a"));
  EXPECT_TRUE(files.RemoveAll(home.agent_home() / "a").has_value());
}

}  // namespace
}  // namespace zolt::fsio
