#include "backend/adapters/cliinstall/genstore/records.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "backend/adapters/cliinstall/genstore/genstore_testing.h"
#include "backend/adapters/cliinstall/genstore/layout.h"
#include "backend/adapters/cliinstall/genstore/store.h"
#include "testsupport/temp_home.h"

namespace zolt::cliinstall::genstore {
namespace {

namespace fs = std::filesystem;
using testsupport::TempHome;
using testing::WriteFile;

// SHA-256 through OpenSSL's one-shot digest, apart from the code under test.
std::string OpenSslSha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

constexpr std::string_view kPayload = "#!/bin/sh\necho tool 1.0.0\n";

struct HandWritten {
  std::string metadata;
  std::string receipt;
  std::string runtime;
};

HandWritten Records(std::string_view version_text) {
  const std::string sha = OpenSslSha256(kPayload);
  return HandWritten{
      .metadata = fmt::format(R"({{
    "created_at": "2024-05-06T15:08:09.500+08:00",
    "version": "{}",
    "schema": 2,
    "unknown_key": ["ignored"],
    "relative_binary": "bin/tool",
    "generation_id": "g1",
    "env": {{"Z": "<z>", "A": "a&b"}},
    "profile_id": "tool"
}})",
                              version_text),
      .receipt = fmt::format(R"({{"payload_size": {}, "payload_sha256": "{}", "schema": 2,
          "artifact_sha256": "{}", "artifact_size": -1}})",
                             kPayload.size(), sha, sha),
      .runtime = R"({"paths": [], "state": "not_provisioned", "schema": 2})",
  };
}

void PlaceGeneration(const fs::path& root, const HandWritten& records) {
  const fs::path dir = root / "generations" / "g1";
  WriteFile(dir / "metadata.json", records.metadata, 0644);
  WriteFile(dir / "receipt.json", records.receipt, 0644);
  WriteFile(dir / "runtime.json", records.runtime, 0644);
  WriteFile(dir / "payload" / "bin" / "tool", kPayload, 0755);
}

std::string OpenFingerprint(const fs::path& root) {
  auto store = NewGenerationStore(root);
  EXPECT_TRUE(store.has_value());
  auto generation = store->OpenValidated("g1");
  EXPECT_TRUE(generation.has_value()) << generation.error().Text();
  return generation ? generation->fingerprint() : std::string();
}

TEST(GenerationFingerprint, EqualsDigestOfCanonicalRecordsAndIgnoresFormatting) {
  TempHome home;
  const fs::path root = home.root() / "store";
  PlaceGeneration(root, Records("1.0.0"));

  // The compact forms, spelled out: keys in record order, env sorted, the
  // time in its own offset with the fraction trimmed, <>& escaped.
  const std::string sha = OpenSslSha256(kPayload);
  const std::string covered =
      std::string(R"({"schema":2,"profile_id":"tool","generation_id":"g1","version":"1.0.0",)"
                  R"("relative_binary":"bin/tool","env":{"A":"a\u0026b","Z":"\u003cz\u003e"},)"
                  R"("created_at":"2024-05-06T15:08:09.5+08:00"})") +
      '\0' +
      fmt::format(R"({{"schema":2,"artifact_sha256":"{}","artifact_size":-1,"payload_sha256":"{}",)"
                  R"("payload_size":{}}})",
                  sha, sha, kPayload.size()) +
      '\0' + R"({"schema":2,"state":"not_provisioned","paths":[]})" + '\0' + sha + '\0';
  const std::string expected = OpenSslSha256(covered);
  EXPECT_EQ(OpenFingerprint(root), expected);

  // Other white space, another key order and no unknown key: same records.
  WriteFile(root / "generations" / "g1" / "metadata.json",
            R"({"profile_id":"tool","generation_id":"g1","schema":2,"relative_binary":"bin/tool",
"env":{"A":"a&b","Z":"<z>"},"version":"1.0.0","created_at":"2024-05-06T15:08:09.500000000+08:00"})",
            0644);
  EXPECT_EQ(OpenFingerprint(root), expected);

  WriteFile(root / "generations" / "g1" / "metadata.json", Records("1.0.1").metadata, 0644);
  const std::string changed = OpenFingerprint(root);
  EXPECT_EQ(changed.size(), 64u);
  EXPECT_NE(changed, expected);
}

TEST(GenerationRecords, FilesAreIndentedInRecordOrderWithOmissions) {
  GenerationMetadata m = testing::Metadata();
  m.schema = 2;
  m.generation_id = "g1";
  m.source_used.clear();
  m.env.clear();
  EXPECT_EQ(EncodeMetadataFile(m).value(),
            "{\n  \"schema\": 2,\n  \"profile_id\": \"tool\",\n  \"generation_id\": \"g1\",\n"
            "  \"version\": \"1.0.0\",\n  \"relative_binary\": \"bin/tool\",\n"
            "  \"created_at\": \"2024-05-06T07:08:09.5Z\"\n}");
  EXPECT_EQ(EncodeRuntimeFile(GenerationRuntime{.schema = 2}).value(),
            "{\n  \"schema\": 2,\n  \"state\": \"not_provisioned\",\n  \"paths\": []\n}");
  EXPECT_EQ(EncodePointerFile(ActiveGeneration{.schema = 4, .generation_id = "g1", .fingerprint = "f"}).value(),
            "{\n  \"schema\": 4,\n  \"generation_id\": \"g1\",\n  \"fingerprint\": \"f\",\n"
            "  \"activated_at\": \"0001-01-01T00:00:00Z\",\n  \"placement_seq\": 0\n}");
  const GenerationReceipt tree_receipt{
      .schema = 2,
      .artifact_sha256 = "a",
      .artifact_size = 5,
      .payload_sha256 = "p",
      .payload_size = 1,
      .tree = TreeEntries{{.path = "bin", .kind = "dir", .mode = 0755},
                          {.path = "bin/e", .kind = "file", .sha256 = "s", .mode = 0644}}};
  EXPECT_EQ(EncodeReceiptCompact(tree_receipt).value(),
            R"({"schema":2,"artifact_sha256":"a","artifact_size":5,"payload_sha256":"p","payload_size":1,)"
            R"("tree":[{"path":"bin","kind":"dir","mode":493},{"path":"bin/e","kind":"file","sha256":"s","mode":420}]})");

  // Round trips keep every value, the zone offset included.
  auto decoded = DecodeMetadata(EncodeMetadataFile(testing::Metadata()).value());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, testing::Metadata());
  auto runtime = DecodeRuntime(R"({"schema":2,"state":"provisioned","paths":null})");
  ASSERT_TRUE(runtime.has_value());
  EXPECT_FALSE(runtime->paths.has_value());
}

TEST(GenerationPaths, IdsAndBinaryPathsFollowThePortableRules) {
  const std::string id96(96, 'a');
  const struct {
    std::string id;
    bool valid;
  } ids[] = {{"a", true},       {id96, true},  {id96 + "a", false}, {".a", false}, {"-a", false},
             {"_a", false},     {".", false},  {"..", false},       {"a/b", false}, {"a\\b", false},
             {"c:x", false},    {"", false},   {"v1.2.3_x-y", true}};
  for (const auto& c : ids) {
    SCOPED_TRACE(c.id);
    auto result = ValidateGenerationID(c.id);
    EXPECT_EQ(result.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(result.error().Text(), "invalid generation id");
    }
  }

  const struct {
    std::string path;
    std::string error;
  } binaries[] = {
      {"bin/tool.exe", ""},
      {"tool", ""},
      {"bin\\tool.exe", "binary path must be a portable relative path"},
      {"/abs/tool", "binary path must be a portable relative path"},
      {"", "binary path must be a portable relative path"},
      {"../x", "binary path escapes generation"},
      {"..", "binary path escapes generation"},
      {"a/..", "binary path escapes generation"},
      {"a/../b", "binary path contains unsafe segment"},
      {"a//b", "binary path contains unsafe segment"},
      {"a/", "binary path contains unsafe segment"},
      {"./a", "binary path contains unsafe segment"},
  };
  for (const auto& c : binaries) {
    SCOPED_TRACE(c.path);
    auto result = ValidateRelativeBinary(c.path);
    EXPECT_EQ(result.has_value(), c.error.empty());
    if (!result) {
      EXPECT_EQ(result.error().Text(), c.error);
    }
  }
}

TEST(GenerationPointer, ReadChecksSchemaCounterIdsAndDigests) {
  TempHome home;
  const fs::path root = home.root() / "store";
  fs::create_directories(root);
  auto store = NewGenerationStore(root);
  ASSERT_TRUE(store.has_value());
  const std::string fp(64, 'a');
  const struct {
    std::string name;
    std::string json;
    std::string error;  // Empty: read.
  } cases[] = {
      {"schema 3", fmt::format(R"({{"schema":3,"generation_id":"g1","fingerprint":"{}","placement_seq":2}})", fp), ""},
      {"schema 5", fmt::format(R"({{"schema":5,"generation_id":"g1","fingerprint":"{}"}})", fp),
       "generation integrity: unsupported pointer schema"},
      {"negative seq", fmt::format(R"({{"schema":4,"generation_id":"g1","fingerprint":"{}","placement_seq":-1}})", fp),
       "generation integrity: active placement_seq invalid"},
      {"bad id", fmt::format(R"({{"schema":4,"generation_id":"../x","fingerprint":"{}"}})", fp),
       "generation integrity: invalid generation id"},
      {"63 digits", R"({"schema":4,"generation_id":"g1","fingerprint":")" + std::string(63, 'a') + R"("})",
       "generation integrity: active fingerprint invalid"},
      {"bad previous", fmt::format(R"({{"schema":4,"generation_id":"g1","fingerprint":"{}","previous_id":"g0"}})", fp),
       "generation integrity: previous fingerprint invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(root / "active.json", c.json, 0644);
    auto read = store->ReadActive();
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().Text();
      EXPECT_EQ(read->schema, 3);
      EXPECT_EQ(read->placement_seq, 2);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().Text(), c.error);
      EXPECT_TRUE(IsIntegrityError(read.error()));
    }
  }

  fs::remove(root / "active.json");
  fs::create_symlink(root / "elsewhere.json", root / "active.json");
  auto linked = store->ReadActive();
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().Text(), "generation integrity: pointer is not a regular no-follow file");

  fs::remove(root / "active.json");
  auto missing = store->ReadActive();
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsMissingError(missing.error()));
  EXPECT_TRUE(errors::Is(missing.error(), errors::ErrNotExist));
}

TEST(GenerationStoreConstruction, RootMustBeAbsoluteAndTokensCount) {
  auto relative = NewGenerationStore("relative/root");
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().Text(), "generation root must be absolute");
  auto a = NewGenerationStore("/x/./y/");
  auto b = NewGenerationStore("/x/y");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->root(), "/x/y");
  ASSERT_TRUE(a->token().starts_with("store-"));
  EXPECT_EQ(std::stoi(b->token().substr(6)), std::stoi(a->token().substr(6)) + 1);
}

}  // namespace
}  // namespace zolt::cliinstall::genstore
