#include "backend/adapters/cliinstall/genstore/store.h"

#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "backend/adapters/cliinstall/genstore/genstore_testing.h"
#include "backend/adapters/cliinstall/installresult/coded_error.h"

namespace zolt::cliinstall::genstore {
namespace {

namespace fs = std::filesystem;
using testing::PrepareFile;
using testing::ReadFile;
using testing::WriteFile;

std::string CodeOf(const Error& err) {
  const auto* coded = errors::As<installresult::CodedError>(err);
  return coded != nullptr ? coded->code : "";
}

ino_t Inode(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_ino;
}

struct StoreTest : testing::StoreTestBase {
  StoreTest() : StoreTestBase(fs::path("dest") / ".managed-v2" / "tool") {}

  ActiveGeneration Pointer(std::string_view name) {
    auto read = store.ReadPointer(root / name);
    EXPECT_TRUE(read.has_value()) << read.error().Text();
    return read.value_or(ActiveGeneration{});
  }
};

TEST_F(StoreTest, PrepareCommitAndVerifyWalkThePointers) {
  auto prepared = PrepareFile(store, staging, "g1", "tool one");
  ASSERT_TRUE(prepared.has_value()) << prepared.error().Text();
  EXPECT_EQ(*prepared, (root / "generations" / "g1" / "payload" / "bin" / "tool").string());
  EXPECT_EQ(ReadFile(*prepared), "tool one");
  const ActiveGeneration candidate = Pointer("candidate.json");
  EXPECT_EQ(candidate.generation_id, "g1");
  EXPECT_EQ(candidate.placement_seq, 0);
  EXPECT_TRUE(candidate.activated_at.IsZero());
  EXPECT_NE(ReadFile(root / "candidate.json").find("\"activated_at\": \"0001-01-01T00:00:00Z\""), std::string::npos);
  EXPECT_FALSE(fs::exists(root / "generations" / "g1.tmp"));

  auto missing = store.ReadActive();
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsMissingError(missing.error()));

  ASSERT_TRUE(store.Commit("g1", testing::Now()).has_value());
  const ActiveGeneration first = Pointer("active.json");
  EXPECT_EQ(first.schema, 4);
  EXPECT_EQ(first.placement_seq, 1);
  EXPECT_TRUE(first.previous_id.empty());
  EXPECT_EQ(first.fingerprint, candidate.fingerprint);
  EXPECT_EQ(first.activated_at, testing::FixedTime());

  ASSERT_TRUE(PrepareFile(store, staging, "g2", "tool two", "2.0.0").has_value());
  ASSERT_TRUE(store.Commit("g2", testing::Now(60)).has_value());
  const ActiveGeneration second = Pointer("active.json");
  EXPECT_EQ(second.placement_seq, 2);
  EXPECT_EQ(second.previous_id, "g1");
  EXPECT_EQ(second.previous_fingerprint, first.fingerprint);

  const std::string bytes = ReadFile(root / "active.json");
  ASSERT_TRUE(store.Commit("g2", testing::Now(120)).has_value());
  EXPECT_EQ(ReadFile(root / "active.json"), bytes);

  auto active = store.VerifyActive();
  ASSERT_TRUE(active.has_value()) << active.error().Text();
  EXPECT_EQ(active->binary_path, (root / "generations" / "g2" / "payload" / "bin" / "tool").string());
  EXPECT_EQ(active->metadata.version, "2.0.0");

  ActiveGeneration wrong = second;
  wrong.fingerprint = first.fingerprint;
  ASSERT_TRUE(store.WriteJSONDurable(root / "active.json", wrong).has_value());
  auto mismatch = store.VerifyActive();
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().Text(), "generation integrity: active fingerprint mismatch");
}

TEST_F(StoreTest, PrepareOfTheSameContentCopiesNothingAndRewritesTheCandidate) {
  ASSERT_TRUE(PrepareFile(store, staging, "g1", "tool one").has_value());
  const fs::path binary = root / "generations" / "g1" / "payload" / "bin" / "tool";
  const ino_t inode = Inode(binary);
  fs::remove(root / "candidate.json");
  GenerationMetadata later = testing::Metadata();
  later.created_at = testing::FixedTime(3600);
  later.env = {{"OTHER", "y"}};
  auto again = store.Prepare("g1", {}, later, testing::SingleFileReceipt(), staging / "g1" / "tool");
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(*again, binary.string());
  EXPECT_EQ(Inode(binary), inode);
  EXPECT_EQ(Pointer("candidate.json").generation_id, "g1");
}

TEST_F(StoreTest, PrepareOfAnExistingIdWithOtherContentConflictsAndChangesNothing) {
  ASSERT_TRUE(PrepareFile(store, staging, "g1", "tool one").has_value());
  ASSERT_TRUE(store.Commit("g1", testing::Now()).has_value());
  const std::string before = testing::TreeChecksum(root);

  for (const auto& [version, content] : {std::pair{"2.0.0", "tool one"}, std::pair{"1.0.0", "tool one, patched"}}) {
    SCOPED_TRACE(version);
    auto conflict = PrepareFile(store, staging, "g1", content, version);
    ASSERT_FALSE(conflict.has_value());
    EXPECT_EQ(CodeOf(conflict.error()), "GENERATION_CONFLICT");
    EXPECT_EQ(conflict.error().Text(), " GENERATION_CONFLICT: generation conflict: immutable generation metadata differs");
    EXPECT_EQ(testing::TreeChecksum(root), before);
  }
}

TEST_F(StoreTest, PrepareChecksTheReceiptAgainstThePayload) {
  const fs::path source = staging / "tool";
  WriteFile(source, "payload", 0755);
  const std::string digest = testing::Sha256Of("payload");
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string name;
    GenerationReceipt receipt;
    GenerationRuntime runtime;
    std::string error;
  } cases[] = {
      {"artifact size 0", {.artifact_size = 0}, {}, "artifact receipt invalid"},
      {"short artifact digest", {.artifact_sha256 = "abc", .artifact_size = -1}, {}, "artifact receipt invalid"},
      {"upper-case payload digest", {.artifact_size = -1, .payload_sha256 = upper}, {},
       "candidate receipt does not match payload"},
      {"wrong payload size", {.artifact_size = -1, .payload_size = 3}, {}, "candidate receipt does not match payload"},
      {"odd runtime state", {.artifact_size = -1}, {.state = "half"}, "invalid runtime state"},
      {"unknown artifact size", {.artifact_size = -1}, {}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("r{}", n++);
    auto prepared = store.Prepare(id, c.runtime, testing::Metadata(), c.receipt, source);
    if (!c.error.empty()) {
      ASSERT_FALSE(prepared.has_value());
      EXPECT_EQ(prepared.error().Text(), c.error);
      EXPECT_FALSE(fs::exists(root / "generations" / id));
      continue;
    }
    ASSERT_TRUE(prepared.has_value()) << prepared.error().Text();
    auto generation = store.OpenValidated(id);
    ASSERT_TRUE(generation.has_value());
    EXPECT_EQ(generation->receipt().artifact_sha256, digest);
    EXPECT_EQ(generation->receipt().payload_size, 7);
    EXPECT_EQ(ReadFile(root / "generations" / id / "runtime.json"),
              "{\n  \"schema\": 2,\n  \"state\": \"not_provisioned\",\n  \"paths\": []\n}");
  }
}

TEST_F(StoreTest, LeftoversOfInterruptedWritesAreDiscardedButLinksAreRefused) {
  WriteFile(root / "generations" / "g1.tmp" / "payload" / "junk", "half", 0644);
  ASSERT_TRUE(PrepareFile(store, staging, "g1", "tool one").has_value());
  EXPECT_FALSE(fs::exists(root / "generations" / "g1.tmp"));

  WriteFile(root / "active.json.tmp", "{\"half", 0644);
  ASSERT_TRUE(store.Commit("g1", testing::Now()).has_value());
  EXPECT_FALSE(fs::exists(root / "active.json.tmp"));

  fs::create_directories(home.root() / "elsewhere");
  fs::create_directory_symlink(home.root() / "elsewhere", root / "generations" / "g2.tmp");
  auto linked = PrepareFile(store, staging, "g2", "tool two");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().Text(), "generation temp is symlink");

  fs::create_symlink(home.root() / "elsewhere" / "p", root / "candidate.json.tmp");
  auto pointer = store.WriteJSONDurable(root / "candidate.json", Pointer("candidate.json"));
  ASSERT_FALSE(pointer.has_value());
  EXPECT_EQ(pointer.error().Text(), "pointer temp is symlink");
}

TEST_F(StoreTest, AFailedFlushAfterThePointerReplaceIsACommitOfUnknownOutcome) {
  GenerationStore failing = testing::StoreFailingFlushOf(root, root);
  ASSERT_TRUE(PrepareFile(store, staging, "g1", "tool one").has_value());
  auto generation = failing.OpenValidated("g1");
  ASSERT_TRUE(generation.has_value());
  auto committed = failing.CommitValidated(*generation, testing::Now());
  ASSERT_FALSE(committed.has_value());
  EXPECT_TRUE(IsCommitUnknown(committed.error()));
  EXPECT_EQ(CodeOf(committed.error()), "PLACE_UNWRITABLE");
  EXPECT_EQ(committed.error().Text(), fmt::format("commit outcome unknown:  PLACE_UNWRITABLE: sync parent: sync {}: "
                                                  "input/output error",
                                                  root.string()));
  EXPECT_EQ(Pointer("active.json").generation_id, "g1");
}

TEST_F(StoreTest, CommitRefusesWhatItCannotTrust) {
  ASSERT_TRUE(PrepareFile(store, staging, "g1", "tool one").has_value());
  ASSERT_TRUE(PrepareFile(store, staging, "g2", "tool two").has_value());

  GenerationStore other = NewGenerationStore(root).value();
  auto foreign = other.OpenValidated("g1");
  ASSERT_TRUE(foreign.has_value());
  EXPECT_EQ(store.CommitValidated(*foreign, testing::Now()).error().Text(),
            "generation integrity: validated generation belongs to another store");

  auto closed = store.OpenValidated("g1");
  ASSERT_TRUE(closed.has_value());
  ASSERT_TRUE(closed->Close().has_value());
  EXPECT_EQ(store.CommitValidated(*closed, testing::Now()).error().Text(),
            "generation integrity: validated generation required");

  auto held = store.OpenValidated("g1");
  ASSERT_TRUE(held.has_value());
  auto refused = store.CommitValidated(*held, testing::Now(), [] { return Result<void>(Fail("not now")); });
  EXPECT_EQ(refused.error().Text(), "not now");
  EXPECT_FALSE(fs::exists(root / "active.json"));

  // The held runtime record rewritten in place with other valid content.
  WriteFile(root / "generations" / "g1" / "runtime.json", R"({"schema":2,"state":"provisioned","paths":["x"]})", 0644);
  EXPECT_EQ(store.CommitValidated(*held, testing::Now()).error().Text(), "validated generation fingerprint changed");
  EXPECT_FALSE(fs::exists(root / "active.json"));
}

// --- Rebuilds ---------------------------------------------------------------------

TEST_F(StoreTest, AnUnreferencedGenerationWithALostPayloadIsRebuilt) {
  std::vector<std::pair<std::string, bool>> repairs;
  GenerationStore watched =
      NewGenerationStore(root, {.on_repair = [&](std::string_view id, bool referenced) {
                                    repairs.emplace_back(std::string(id), referenced);
                                  }}).value();
  ASSERT_TRUE(PrepareFile(watched, staging, "g1", "tool one").has_value());
  fs::remove(root / "candidate.json");
  fs::remove(root / "generations" / "g1" / "payload" / "bin" / "tool");
  auto open = watched.OpenValidated("g1");
  ASSERT_FALSE(open.has_value());
  EXPECT_TRUE(IsMissingError(open.error()));

  ASSERT_TRUE(PrepareFile(watched, staging, "g1", "tool one").has_value());
  EXPECT_TRUE(watched.Verify("g1").has_value());
  EXPECT_EQ(repairs, (std::vector<std::pair<std::string, bool>>{{"g1", false}}));
  EXPECT_EQ(testing::ListTree(root / "generations"),
            (std::vector<std::string>{"g1", "g1/metadata.json", "g1/payload", "g1/payload/bin", "g1/payload/bin/tool",
                                      "g1/receipt.json", "g1/runtime.json"}));
}

TEST_F(StoreTest, TheActiveGenerationIsRebuiltWithTheRecordsItsPointerPromises) {
  std::vector<std::pair<std::string, bool>> repairs;
  int quiesced = 0;
  GenerationStore watched =
      NewGenerationStore(root, {.on_repair = [&](std::string_view id,
                                                    bool referenced) { repairs.emplace_back(std::string(id), referenced); },
                                  .before_referenced_repair = [&](std::string_view) -> Result<void> {
                                    ++quiesced;
                                    return Ok();
                                  }})
          .value();
  ASSERT_TRUE(PrepareFile(watched, staging, "g1", "tool one").has_value());
  ASSERT_TRUE(watched.Commit("g1", testing::Now()).has_value());
  const ActiveGeneration before = Pointer("active.json");
  const std::string metadata_before = ReadFile(root / "generations" / "g1" / "metadata.json");
  WriteFile(root / "generations" / "g1" / "payload" / "bin" / "tool", "tool onE", 0755);
  ASSERT_FALSE(watched.VerifyActive().has_value());

  GenerationMetadata renewed = testing::Metadata();
  renewed.created_at = testing::FixedTime(999);
  renewed.env = {{"NEW", "1"}};
  auto rebuilt = watched.Prepare("g1", {}, renewed, testing::SingleFileReceipt(), staging / "g1" / "tool");
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().Text();
  EXPECT_EQ(ReadFile(root / "generations" / "g1" / "metadata.json"), metadata_before);
  const ActiveGeneration after = Pointer("active.json");
  EXPECT_EQ(after.fingerprint, before.fingerprint);
  EXPECT_EQ(after.placement_seq, before.placement_seq + 1);
  EXPECT_TRUE(watched.VerifyActive().has_value());
  EXPECT_EQ(repairs, (std::vector<std::pair<std::string, bool>>{{"g1", true}}));
  EXPECT_EQ(quiesced, 1);
  for (const std::string& name : testing::ListTree(root / "generations")) {
    EXPECT_EQ(name.find(".repair-"), std::string::npos) << name;
  }
}

TEST_F(StoreTest, ARebuildThatWouldBreakAPromiseConflicts) {
  ASSERT_TRUE(PrepareFile(store, staging, "g1", "tool one").has_value());
  ASSERT_TRUE(store.Commit("g1", testing::Now()).has_value());
  WriteFile(root / "generations" / "g1" / "payload" / "bin" / "tool", "tool onE", 0755);
  const std::string before = testing::TreeChecksum(root);

  GenerationReceipt other_artifact = testing::SingleFileReceipt();
  other_artifact.artifact_sha256 = std::string(64, 'b');
  auto differs = store.Prepare("g1", {}, testing::Metadata(), other_artifact, staging / "g1" / "tool");
  ASSERT_FALSE(differs.has_value());
  EXPECT_EQ(CodeOf(differs.error()), "GENERATION_CONFLICT");
  EXPECT_EQ(differs.error().Text(), " GENERATION_CONFLICT: generation conflict: referenced generation describes "
                                    "different content");
  EXPECT_EQ(testing::TreeChecksum(root), before);

  WriteFile(root / "candidate.json", "{not json", 0644);
  auto unreadable = PrepareFile(store, staging, "g1", "tool one");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(CodeOf(unreadable.error()), "GENERATION_CONFLICT");
  EXPECT_TRUE(unreadable.error().Text().starts_with(
      " GENERATION_CONFLICT: generation conflict: read candidate references: "))
      << unreadable.error().Text();
}

TEST_F(StoreTest, ARebuildThatFailsAfterTheSwapIsRolledBack) {
  const struct {
    std::string name;
    bool occupy;  // Something that is not a directory takes the generation path.
    std::string error;
  } cases[] = {
      {"restored", false, " PLACE_UNWRITABLE: sync generations parent: sync {}: input/output error"},
      {"occupied", true,
       " PLACE_UNWRITABLE: sync generations parent: sync {}: input/output error\npath is not a real directory"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("g{}", n++);
    ASSERT_TRUE(PrepareFile(store, staging, id, "tool one").has_value());
    fs::remove(root / "candidate.json");
    const fs::path generation = root / "generations" / id;
    WriteFile(generation / "payload" / "bin" / "tool", "tool onE", 0755);

    GenerationFS ops = DefaultGenerationFS();
    const std::string generations = (root / "generations").string();
    ops.sync_dir = [&, inner = ops.sync_dir](const fs::path& dir) -> Result<void> {
      bool swapped = false;
      for (const auto& entry : fs::directory_iterator(generations)) {
        swapped |= entry.path().filename().string().starts_with(id + ".repair-");
      }
      if (dir.string() != generations || !swapped) return inner(dir);
      if (c.occupy) {
        fs::remove_all(generation);
        WriteFile(generation, "not a directory", 0644);
      }
      return Fail(errors::PathErrno("sync", dir.string(), EIO));
    };
    GenerationStore failing = NewGenerationStoreWithFSForTest(root, ops).value();
    auto rebuilt = PrepareFile(failing, staging, id, "tool one");
    ASSERT_FALSE(rebuilt.has_value());
    EXPECT_EQ(rebuilt.error().Text(), fmt::format(fmt::runtime(c.error), generations));

    std::vector<std::string> backups;
    for (const auto& entry : fs::directory_iterator(root / "generations")) {
      if (entry.path().filename().string().starts_with(id + ".repair-")) backups.push_back(entry.path());
    }
    if (c.occupy) {
      ASSERT_EQ(backups.size(), 1u);
      EXPECT_EQ(ReadFile(fs::path(backups[0]) / "payload" / "bin" / "tool"), "tool onE");
    } else {
      EXPECT_TRUE(backups.empty());
      EXPECT_EQ(ReadFile(generation / "payload" / "bin" / "tool"), "tool onE");
    }
    EXPECT_FALSE(fs::exists(root / "candidate.json"));
  }
}

TEST_F(StoreTest, AnUnreadableGenerationIsNotRebuilt) {
  ASSERT_TRUE(PrepareFile(store, staging, "g1", "tool one").has_value());
  GenerationFS ops = DefaultGenerationFS();
  ops.open_file = [inner = ops.open_file](const fs::path& path, int flags, mode_t mode) -> Result<sys::File> {
    if (path.filename() == "metadata.json") return Fail(errors::PathErrno("open", path.string(), EACCES));
    return inner(path, flags, mode);
  };
  GenerationStore denied = NewGenerationStoreWithFSForTest(root, ops).value();
  const std::string before = testing::TreeChecksum(root);
  auto prepared = PrepareFile(denied, staging, "g1", "tool one");
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(CodeOf(prepared.error()), "PERMISSION_DENIED");
  EXPECT_TRUE(prepared.error().Text().starts_with(" PERMISSION_DENIED: validate existing generation: generation "
                                                  "access: open "))
      << prepared.error().Text();
  EXPECT_EQ(testing::TreeChecksum(root), before);
}

TEST_F(StoreTest, LeftoverRepairBackupsGoWhenTheGenerationIsFoundIntact) {
  ASSERT_TRUE(PrepareFile(store, staging, "g1", "tool one").has_value());
  WriteFile(root / "generations" / "g1.repair-0123" / "payload" / "x", "old", 0644);
  WriteFile(root / "generations" / "g1.repair-file", "not a directory", 0644);
  ASSERT_TRUE(PrepareFile(store, staging, "g1", "tool one").has_value());
  EXPECT_FALSE(fs::exists(root / "generations" / "g1.repair-0123"));
  EXPECT_TRUE(fs::exists(root / "generations" / "g1.repair-file"));
}

TEST_F(StoreTest, DirectoryPayloadsArePreparedAndVerifiedEntryByEntry) {
  auto prepared = testing::PrepareTree(store, staging, "t1", "#!/bin/sh\n");
  ASSERT_TRUE(prepared.has_value()) << prepared.error().Text();
  EXPECT_EQ(ReadFile(root / "generations" / "t1" / "payload" / "lib" / "data.txt"), "data of t1");
  ASSERT_TRUE(store.Commit("t1", testing::Now()).has_value());
  ASSERT_TRUE(store.VerifyActive().has_value());

  WriteFile(root / "generations" / "t1" / "payload" / "lib" / "data.txt", "data of t2", 0644);
  auto tampered = store.VerifyActive();
  ASSERT_FALSE(tampered.has_value());
  EXPECT_EQ(tampered.error().Text(),
            "generation integrity: directory payload receipt mismatch: directory payload tree mismatch at lib/data.txt");

  // A source directory that does not match its receipt is refused up front.
  GenerationReceipt receipt = testing::SingleFileReceipt();
  receipt.tree = DirectoryTreeReceipt(staging / "t1-tree").value();
  WriteFile(staging / "t1-tree" / "lib" / "new", "x", 0644);
  auto mismatch = store.Prepare("t2", {}, testing::Metadata(), receipt, staging / "t1-tree");
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().Text(), "candidate directory receipt does not match payload: directory payload tree mismatch");
}

}  // namespace
}  // namespace zolt::cliinstall::genstore
