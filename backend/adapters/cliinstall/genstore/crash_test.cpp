// Crash safety: a child process runs a store operation, announces that it
// reached a point of interest, and is killed there; a fresh store object then
// finds exactly what an interruption at that point may leave.

#include <csignal>

#include <gtest/gtest.h>

#include "backend/adapters/cliinstall/genstore/genstore_testing.h"
#include "backend/adapters/cliinstall/genstore/store.h"
#include "testsupport/child_process.h"

namespace zolt::cliinstall::genstore {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// A store over file-system operations that pause the child at one point.
GenerationStore PausingStore(const std::string& root, GenerationFS fs) {
  return NewGenerationStoreWithFSForTest(root, std::move(fs)).value();
}

// args: store root, staging directory.
ZOLT_CHILD_ROUTINE(PrepareThenStopBeforeGenerationsFlush) {
  const std::string root = args.at(0);
  GenerationFS ops = DefaultGenerationFS();
  ops.sync_dir = [root, inner = ops.sync_dir](const fs::path& dir) -> Result<void> {
    if (dir.string() == root + "/generations" && fs::exists(root + "/generations/g1")) {
      testsupport::AnnounceForTest("published");
      testsupport::BlockUntilKilled();
    }
    return inner(dir);
  };
  GenerationStore store = PausingStore(root, std::move(ops));
  return testing::PrepareFile(store, args.at(1), "g1", "tool one").has_value() ? 0 : 1;
}

// args: store root, staging directory.
ZOLT_CHILD_ROUTINE(RebuildThenStopAfterQuarantine) {
  const std::string root = args.at(0);
  GenerationFS ops = DefaultGenerationFS();
  ops.rename_dir = [inner = ops.rename_dir](const fs::path& from, const fs::path& to) -> Result<void> {
    TRY(inner(from, to));
    if (to.filename().string().starts_with("g1.repair-")) {
      testsupport::AnnounceForTest("quarantined");
      testsupport::BlockUntilKilled();
    }
    return Ok();
  };
  GenerationStore store = PausingStore(root, std::move(ops));
  return testing::PrepareFile(store, args.at(1), "g1", "tool one").has_value() ? 0 : 1;
}

// args: store root.
ZOLT_CHILD_ROUTINE(CommitThenStopBeforePointerRename) {
  const std::string root = args.at(0);
  GenerationFS ops = DefaultGenerationFS();
  ops.rename = [inner = ops.rename](const fs::path& from, const fs::path& to) -> Result<void> {
    if (from.filename() == "active.json.tmp") {
      testsupport::AnnounceForTest("pointer-written");
      testsupport::BlockUntilKilled();
    }
    return inner(from, to);
  };
  GenerationStore store = PausingStore(root, std::move(ops));
  return store.Commit("g2", testing::Now(60)).has_value() ? 0 : 1;
}

void RunAndKillAt(const char* routine, std::vector<std::string> args, std::string_view point) {
  auto child = testsupport::SpawnChildRoutine(routine, std::move(args));
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  ASSERT_TRUE(child->WaitAnnouncement(point).has_value());
  ASSERT_TRUE(child->Kill(SIGKILL).has_value());
  auto status = child->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
}

using CrashTest = testing::StoreTestBase;

TEST_F(CrashTest, KilledAfterPublishBeforeFlushLeavesACompleteUnnamedGeneration) {
  RunAndKillAt("PrepareThenStopBeforeGenerationsFlush", {root.string(), staging.string()}, "published");

  EXPECT_EQ(testing::ListTree(root / "generations"),
            (std::vector<std::string>{"g1", "g1/metadata.json", "g1/payload", "g1/payload/bin", "g1/payload/bin/tool",
                                      "g1/receipt.json", "g1/runtime.json"}));
  EXPECT_TRUE(store.Verify("g1").has_value());
  EXPECT_FALSE(fs::exists(root / "candidate.json"));
  EXPECT_FALSE(fs::exists(root / "active.json"));

  // The next Prepare of the id finds it matching and names it.
  auto again = testing::PrepareFile(store, staging, "g1", "tool one");
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(store.ReadPointer(root / "candidate.json").value().generation_id, "g1");
}

TEST_F(CrashTest, KilledBetweenQuarantineAndPublishLeavesBackupAndBuildWithPointersUntouched) {
  ASSERT_TRUE(testing::PrepareFile(store, staging, "g1", "tool one").has_value());
  ASSERT_TRUE(store.Commit("g1", testing::Now()).has_value());
  WriteFile(root / "generations" / "g1" / "payload" / "bin" / "tool", "tool onE", 0755);
  const std::string active = ReadFile(root / "active.json");
  const std::string candidate = ReadFile(root / "candidate.json");

  RunAndKillAt("RebuildThenStopAfterQuarantine", {root.string(), staging.string()}, "quarantined");

  EXPECT_FALSE(fs::exists(root / "generations" / "g1"));
  std::vector<std::string> backups;
  for (const auto& entry : fs::directory_iterator(root / "generations")) {
    if (entry.path().filename().string().starts_with("g1.repair-")) backups.push_back(entry.path().filename());
  }
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(ReadFile(root / "generations" / backups[0] / "payload" / "bin" / "tool"), "tool onE");
  EXPECT_EQ(ReadFile(root / "generations" / "g1.tmp" / "payload" / "bin" / "tool"), "tool one");
  EXPECT_EQ(ReadFile(root / "active.json"), active);
  EXPECT_EQ(ReadFile(root / "candidate.json"), candidate);
  auto readers = store.VerifyActive();
  ASSERT_FALSE(readers.has_value());
  EXPECT_TRUE(IsMissingError(readers.error()));

  // The next Prepare builds the generation as a new one and leaves the backup;
  // a later one that finds it intact removes the backup.
  ASSERT_TRUE(testing::PrepareFile(store, staging, "g1", "tool one").has_value());
  EXPECT_FALSE(fs::exists(root / "generations" / "g1.tmp"));
  EXPECT_TRUE(fs::exists(root / "generations" / backups[0]));
  EXPECT_TRUE(store.VerifyActive().has_value());
  ASSERT_TRUE(testing::PrepareFile(store, staging, "g1", "tool one").has_value());
  EXPECT_FALSE(fs::exists(root / "generations" / backups[0]));
}

TEST_F(CrashTest, KilledAfterThePointerTempIsWrittenLeavesTheOldPointer) {
  ASSERT_TRUE(testing::PrepareFile(store, staging, "g1", "tool one").has_value());
  ASSERT_TRUE(store.Commit("g1", testing::Now()).has_value());
  ASSERT_TRUE(testing::PrepareFile(store, staging, "g2", "tool two", "2.0.0").has_value());
  const std::string old_pointer = ReadFile(root / "active.json");

  RunAndKillAt("CommitThenStopBeforePointerRename", {root.string()}, "pointer-written");

  EXPECT_EQ(ReadFile(root / "active.json"), old_pointer);
  auto written = DecodePointer(ReadFile(root / "active.json.tmp"));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->generation_id, "g2");

  ReconcileOutcome reconciled = store.Reconcile();
  EXPECT_EQ(reconciled.result.state, "healthy");
  EXPECT_EQ(reconciled.result.active->generation_id, "g1");
  EXPECT_EQ(reconciled.result.active->placement_seq, 1);
  EXPECT_FALSE(fs::exists(root / "active.json.tmp"));
  EXPECT_EQ(ReadFile(root / "active.json"), old_pointer);
}

}  // namespace
}  // namespace zolt::cliinstall::genstore
