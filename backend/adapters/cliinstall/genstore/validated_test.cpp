#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "backend/adapters/cliinstall/genstore/genstore_testing.h"
#include "backend/adapters/cliinstall/genstore/store.h"

namespace zolt::cliinstall::genstore {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

struct ValidatedTest : testing::StoreTestBase {
  fs::path dir = root / "generations" / "g1";

  void SetUp() override { ASSERT_TRUE(testing::PrepareFile(store, staging, "g1", "tool one").has_value()); }

  void EditReceipt(const std::function<void(GenerationReceipt&)>& edit) {
    GenerationReceipt receipt = DecodeReceipt(ReadFile(dir / "receipt.json")).value();
    edit(receipt);
    WriteFile(dir / "receipt.json", EncodeReceiptFile(receipt).value(), 0644);
  }
};

TEST_F(ValidatedTest, RecordsAreCheckedFieldByField) {
  const std::string metadata = ReadFile(dir / "metadata.json");
  const std::string receipt = ReadFile(dir / "receipt.json");
  const std::string runtime = ReadFile(dir / "runtime.json");
  const std::string payload_sha = DecodeReceipt(receipt).value().payload_sha256;
  std::string upper = payload_sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string name;
    std::function<void()> damage;
    std::string error;  // Empty: still opens.
  } cases[] = {
      {"other generation id",
       [&] {
         GenerationMetadata m = DecodeMetadata(metadata).value();
         m.generation_id = "g2";
         WriteFile(dir / "metadata.json", EncodeMetadataFile(m).value(), 0644);
       },
       "generation integrity: metadata fields invalid"},
      {"truncated metadata", [&] { WriteFile(dir / "metadata.json", metadata.substr(0, 20), 0644); },
       "generation integrity: invalid generation records"},
      {"escaping binary",
       [&] {
         GenerationMetadata m = DecodeMetadata(metadata).value();
         m.relative_binary = "../x";
         WriteFile(dir / "metadata.json", EncodeMetadataFile(m).value(), 0644);
       },
       "generation integrity: binary path escapes generation"},
      {"artifact size 0", [&] { EditReceipt([](GenerationReceipt& r) { r.artifact_size = 0; }); },
       "generation integrity: receipt fields invalid"},
      {"artifact digest of 63", [&] { EditReceipt([](GenerationReceipt& r) { r.artifact_sha256.pop_back(); }); },
       "generation integrity: receipt fields invalid"},
      {"upper-case payload digest", [&] { EditReceipt([&](GenerationReceipt& r) { r.payload_sha256 = upper; }); },
       "generation integrity: payload receipt mismatch"},
      {"empty tree",
       [&] {
         // Written by hand: the encoder leaves an empty tree out.
         std::string edited = receipt;
         edited.insert(edited.rfind('}'), ", \"tree\": []");
         WriteFile(dir / "receipt.json", edited, 0644);
       },
       "generation integrity: directory receipt entry count invalid"},
      {"tree without entry point",
       [&] {
         EditReceipt([](GenerationReceipt& r) {
           r.tree = TreeEntries{{.path = "bin", .kind = "dir", .mode = 0755},
                                {.path = "bin/tool", .kind = "file", .sha256 = r.payload_sha256,
                                 .size = r.payload_size + 1, .mode = 0755}};
         });
       },
       "generation integrity: directory receipt lacks entry point"},
      {"null paths", [&] { WriteFile(dir / "runtime.json", R"({"schema":2,"state":"provisioned","paths":null})", 0644); },
       "generation integrity: runtime fields invalid"},
      {"absent paths", [&] { WriteFile(dir / "runtime.json", R"({"schema":2,"state":"provisioned"})", 0644); },
       "generation integrity: runtime fields invalid"},
      {"empty paths", [&] { WriteFile(dir / "runtime.json", R"({"schema":2,"state":"provisioned","paths":[]})", 0644); },
       ""},
      {"payload changed", [&] { WriteFile(dir / "payload" / "bin" / "tool", "tool two", 0755); },
       "generation integrity: payload receipt mismatch"},
      {"payload is a directory",
       [&] {
         fs::remove(dir / "payload" / "bin" / "tool");
         fs::create_directory(dir / "payload" / "bin" / "tool");
       },
       "generation integrity: open " + (dir / "payload" / "bin" / "tool").string() + ": not a regular no-follow file"},
      {"record is a link",
       [&] {
         WriteFile(home.root() / "metadata.json", metadata, 0644);
         fs::remove(dir / "metadata.json");
         fs::create_symlink(home.root() / "metadata.json", dir / "metadata.json");
       },
       "generation integrity: open " + (dir / "metadata.json").string() + ": not a regular no-follow file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    auto opened = store.OpenValidated("g1");
    if (c.error.empty()) {
      EXPECT_TRUE(opened.has_value()) << opened.error().Text();
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().Text(), c.error);
      EXPECT_TRUE(IsIntegrityError(opened.error()));
    }
    // Restore the generation for the next case.
    fs::remove_all(dir / "payload" / "bin" / "tool");
    fs::remove(dir / "metadata.json");
    WriteFile(dir / "payload" / "bin" / "tool", "tool one", 0755);
    WriteFile(dir / "metadata.json", metadata, 0644);
    WriteFile(dir / "receipt.json", receipt, 0644);
    WriteFile(dir / "runtime.json", runtime, 0644);
    ASSERT_TRUE(store.OpenValidated("g1").has_value());
  }
}

TEST_F(ValidatedTest, MissingAndFakeDirectoriesAreSortedIntoKinds) {
  auto missing = store.OpenValidated("g9");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsMissingError(missing.error()));
  EXPECT_EQ(store.OpenValidated("../g1").error().Text(), "invalid generation id");

  fs::rename(dir, home.root() / "real-g1");
  fs::create_directory_symlink(home.root() / "real-g1", dir);
  auto linked = store.OpenValidated("g1");
  ASSERT_FALSE(linked.has_value());
  EXPECT_TRUE(IsAccessError(linked.error()));
  EXPECT_EQ(linked.error().Text(), "generation access: path is not a real directory");
}

TEST_F(ValidatedTest, ConfirmSeesChangesThroughTheHeldFiles) {
  auto generation = store.OpenValidated("g1");
  ASSERT_TRUE(generation.has_value());
  EXPECT_EQ(generation->RecomputeFingerprint().value(), generation->fingerprint());
  ASSERT_TRUE(generation->Confirm().has_value());

  // The path now names another file: the held one is still what counts.
  fs::rename(dir / "payload" / "bin" / "tool", home.root() / "moved-tool");
  WriteFile(dir / "payload" / "bin" / "tool", "tool two", 0755);
  EXPECT_TRUE(generation->Confirm().has_value());

  // New bytes written into the held binary.
  WriteFile(home.root() / "moved-tool", "tool 0ne", 0755);
  auto changed = generation->Confirm();
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().Text(), "payload changed");

  ASSERT_TRUE(generation->Close().has_value());
  EXPECT_EQ(generation->Confirm().error().Text(), "validated generation closed");
  EXPECT_TRUE(generation->Close().has_value());
}

TEST_F(ValidatedTest, AChangedRecordFailsConfirmAsAChangedFile) {
  auto generation = store.OpenValidated("g1");
  ASSERT_TRUE(generation.has_value());
  WriteFile(dir / "runtime.json", R"({"schema":2,"state":"provisioned","paths":[]})", 0644);
  auto changed = generation->Confirm();
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().Text(), "file changed while opening");
  EXPECT_TRUE(IsIntegrityError(ValidationAccess(changed.error())));
}

}  // namespace
}  // namespace zolt::cliinstall::genstore
