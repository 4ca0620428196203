#include <sys/stat.h>


#include <gtest/gtest.h>

#include "backend/adapters/cliinstall/genstore/genstore_testing.h"
#include "backend/adapters/cliinstall/genstore/store.h"
#include "testsupport/child_process.h"

namespace zolt::cliinstall::genstore {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

constexpr std::string_view kTool = "#!/bin/sh\necho snapshot ran\n";

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

struct SnapshotTest : testing::StoreTestBase {
  fs::path work = home.root() / "work";
  void SetUp() override { fs::create_directories(work); }
};

TEST_F(SnapshotTest, ASingleFileSnapshotIsAPrivateCheckedCopyThatRuns) {
  ASSERT_TRUE(testing::PrepareFile(store, staging, "g1", kTool).has_value());
  ValidatedGeneration generation = store.OpenValidated("g1").value();
  auto first = generation.CreateSnapshot(work);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  auto second = generation.CreateSnapshot(work);
  ASSERT_TRUE(second.has_value()) << second.error().Text();

  const std::string prefix = (work / "verified-smoke" / "smoke-").string();
  ASSERT_TRUE(first->path().starts_with(prefix)) << first->path();
  const std::string digits = first->path().substr(prefix.size());
  EXPECT_EQ(digits.size(), 24u);
  EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos) << digits;
  EXPECT_NE(first->path(), second->path());
  EXPECT_EQ(ModeOf(work / "verified-smoke"), 0700u);
  EXPECT_EQ(ModeOf(first->path()), 0500u);
  EXPECT_EQ(ReadFile(first->path()), kTool);
  ASSERT_TRUE(first->Confirm().has_value());

  auto child = testsupport::SpawnProgram(first->path(), {}, {.capture_stdout = true});
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  EXPECT_EQ(child->ReadStdout().value(), "snapshot ran\n");
  EXPECT_EQ(child->Wait()->code, 0);
  ASSERT_TRUE(first->Confirm().has_value());

  const std::string path = first->path();
  ASSERT_TRUE(first->Close().has_value());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(first->Confirm().error().Text(), "snapshot closed");
  EXPECT_TRUE(first->Close().has_value());
  ASSERT_TRUE(second->Close().has_value());
  EXPECT_TRUE(fs::exists(work / "verified-smoke"));
}

TEST_F(SnapshotTest, AChangedSingleFileSnapshotFailsConfirmAndStaysForInspection) {
  ASSERT_TRUE(testing::PrepareFile(store, staging, "g1", kTool).has_value());
  ValidatedGeneration generation = store.OpenValidated("g1").value();

  auto rewritten = generation.CreateSnapshot(work);
  ASSERT_TRUE(rewritten.has_value());
  ::chmod(rewritten->path().c_str(), 0700);
  WriteFile(rewritten->path(), "#!/bin/sh\necho other\n", 0700);
  EXPECT_EQ(rewritten->Confirm().error().Text(), "snapshot payload mismatch");
  const std::string kept = rewritten->path();
  EXPECT_FALSE(rewritten->Close().has_value());
  EXPECT_TRUE(fs::exists(kept));

  auto replaced = generation.CreateSnapshot(work);
  ASSERT_TRUE(replaced.has_value());
  fs::remove(replaced->path());
  WriteFile(replaced->path(), kTool, 0500);
  EXPECT_EQ(replaced->Confirm().error().Text(), "file changed while opening");
  EXPECT_FALSE(replaced->Close().has_value());
  EXPECT_TRUE(fs::exists(replaced->path()));
}

TEST_F(SnapshotTest, ADirectorySnapshotIsReverifiedAndLeftWhenChanged) {
  ASSERT_TRUE(testing::PrepareTree(store, staging, "t1", kTool).has_value());
  ValidatedGeneration generation = store.OpenValidated("t1").value();

  auto clean = generation.CreateSnapshot(work);
  ASSERT_TRUE(clean.has_value()) << clean.error().Text();
  const fs::path clean_dir = fs::path(clean->path()).parent_path().parent_path();
  EXPECT_TRUE(clean_dir.filename().string().starts_with(".verified-tree-")) << clean_dir;
  EXPECT_EQ(ModeOf(clean_dir), 0700u);
  EXPECT_EQ(ReadFile(clean->path()), kTool);
  EXPECT_EQ(ReadFile(clean_dir / "lib" / "data.txt"), "data of t1");
  ASSERT_TRUE(clean->Confirm().has_value());
  ASSERT_TRUE(clean->Close().has_value());
  EXPECT_FALSE(fs::exists(clean_dir));

  auto used = generation.CreateSnapshot(work);
  ASSERT_TRUE(used.has_value());
  const fs::path used_dir = fs::path(used->path()).parent_path().parent_path();
  WriteFile(used_dir / "lib" / "left-behind", "x", 0644);
  EXPECT_EQ(used->Confirm().error().Text(), "directory payload tree mismatch");
  EXPECT_EQ(used->Close().error().Text(), "directory payload tree mismatch");
  EXPECT_TRUE(fs::exists(used_dir / "lib" / "left-behind"));
}

TEST_F(SnapshotTest, ASnapshotOfAChangedGenerationIsRefusedAndNothingStays) {
  ASSERT_TRUE(testing::PrepareFile(store, staging, "g1", kTool).has_value());
  ValidatedGeneration generation = store.OpenValidated("g1").value();
  WriteFile(root / "generations" / "g1" / "payload" / "bin" / "tool", "#!/bin/sh\necho evil\n", 0755);
  auto refused = generation.CreateSnapshot(work);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "snapshot payload mismatch");
  EXPECT_TRUE(testing::ListTree(work / "verified-smoke").empty());
}

TEST_F(SnapshotTest, AProjectionSourceIsMadeOnlyForThePromisedFingerprint) {
  ASSERT_TRUE(testing::PrepareFile(store, staging, "g1", kTool).has_value());
  ValidatedGeneration generation = store.OpenValidated("g1").value();
  auto wrong = CreateProjectionSource(generation, root, std::string(64, '0'));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(), "generation integrity: projection source fingerprint mismatch");
  EXPECT_FALSE(fs::exists(root / ".projection-work"));

  auto source = CreateProjectionSource(generation, root, generation.fingerprint());
  ASSERT_TRUE(source.has_value()) << source.error().Text();
  EXPECT_TRUE(source->path.starts_with((root / ".projection-work" / "source-").string()));
  EXPECT_EQ(ReadFile(source->path), kTool);
  EXPECT_EQ(source->hash, testing::Sha256Of(kTool));
  const std::string path = source->path;
  ASSERT_TRUE(source->Close().has_value());
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace zolt::cliinstall::genstore
