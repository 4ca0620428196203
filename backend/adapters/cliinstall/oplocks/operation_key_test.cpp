#include "backend/adapters/cliinstall/oplocks/operation_key.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/temp_home.h"

namespace zolt::cliinstall::oplocks {
namespace {

namespace fs = std::filesystem;
using testsupport::TempHome;

// Changes the working directory for one test.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST(CanonicalDestRoot, ResolvesTheExistingPartAndKeepsTheRest) {
  TempHome home;
  // Everything below the real (link-free) form of the temporary root.
  const fs::path real = fs::canonical(home.root());
  fs::create_directories(real / "store" / "Tools");
  fs::create_directory_symlink(real / "store", real / "data");
  fs::create_directory_symlink("store/Tools", real / "rel-link");
  fs::create_directory_symlink(real / "loop-a", real / "loop-b");
  fs::create_directory_symlink(real / "loop-b", real / "loop-a");
  std::FILE* file = std::fopen((real / "plain").c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  const std::string r = real.string();

  const struct {
    const char* name;
    std::string input;
    std::string want;
  } cases[] = {
      {"existing directory", r + "/store/Tools", r + "/store/Tools"},
      {"linked ancestor with a missing tail", r + "/data/Tools/bin", r + "/store/Tools/bin"},
      {"whole tail missing below a link", r + "/data/new/deeper", r + "/store/new/deeper"},
      {"relative link target", r + "/rel-link/x", r + "/store/Tools/x"},
      {"no case folding", r + "/data/tools", r + "/store/tools"},
      {"dot-dot is folded before links are followed", r + "/data/../store/Tools", r + "/store/Tools"},
      {"dot-dot in the missing tail", r + "/data/a/../b", r + "/store/b"},
      {"doubled and trailing separators", r + "//data///Tools/", r + "/store/Tools"},
      {"dot segments", r + "/./data/./Tools", r + "/store/Tools"},
      {"link loop counts as missing", r + "/loop-a/x", r + "/loop-a/x"},
      {"below a regular file", r + "/plain/x", r + "/plain/x"},
      {"trailing dots and spaces are names here", r + "/data/name. ", r + "/store/name. "},
      {"root", "/", "/"},
      {"above the root", "/../..", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CanonicalDestRoot(c.input);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(CanonicalDestRoot, RelativePathsFollowTheWorkingDirectory) {
  TempHome home;
  const fs::path real = fs::canonical(home.root());
  fs::create_directories(real / "work");
  fs::create_directory_symlink(real / "work", real / "here");
  ScopedCwd cwd(real / "here");
  // The working directory is spelled through the link by getcwd's answer
  // (which is already resolved), so only the lexical rest matters.
  EXPECT_EQ(CanonicalDestRoot("tools/bin").value(), (real / "work" / "tools" / "bin").string());
  EXPECT_EQ(CanonicalDestRoot(".").value(), (real / "work").string());
  EXPECT_EQ(CanonicalDestRoot("..").value(), real.string());
}

TEST(CanonicalDestRoot, RefusesEmptyAndNul) {
  for (const std::string& input : {std::string(), std::string("/tmp/a\0b", 8)}) {
    auto got = CanonicalDestRoot(input);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "invalid destination root");
  }
}

TEST(OperationKey, OneKeyForEverySpellingOfOneDestination) {
  TempHome home;
  const fs::path real = fs::canonical(home.root());
  fs::create_directories(real / "tools");
  fs::create_directory_symlink(real / "tools", real / "alias");

  const auto a = OperationKey(" lark-cli ", (real / "tools/").string());
  const auto b = OperationKey("lark-cli\t", (real / "alias" / "." ).string());
  const auto c = OperationKey("lark-cli", (real / "x" / ".." / "tools").string());
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->key_hash, b->key_hash);
  EXPECT_EQ(a->key_hash, c->key_hash);
  EXPECT_EQ(a->key, std::string("lark-cli") + '\0' + (real / "tools").string());
  EXPECT_EQ(a->key_hash, Sha256Hex(a->key));

  // Case matters here: another directory, another key.
  const auto other = OperationKey("lark-cli", (real / "Tools").string());
  ASSERT_TRUE(other);
  EXPECT_NE(other->key_hash, a->key_hash);
  const auto other_id = OperationKey("officecli", (real / "tools").string());
  ASSERT_TRUE(other_id);
  EXPECT_NE(other_id->key_hash, a->key_hash);
}

TEST(OperationKey, RefusesMissingContractIDs) {
  for (const std::string& id : {std::string(), std::string(" \t\n "), std::string("a\0b", 3)}) {
    auto got = OperationKey(id, "/tmp");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "contract id required");
  }
  auto bad_root = OperationKey("lark-cli", "");
  ASSERT_FALSE(bad_root);
  EXPECT_EQ(bad_root.error().Text(), "invalid destination root");
}

TEST(Sha256Hex, KnownVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace zolt::cliinstall::oplocks
