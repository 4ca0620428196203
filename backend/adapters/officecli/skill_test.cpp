#include "backend/adapters/officecli/skill.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "backend/primitives/sha256/sha256.h"
#include "testsupport/temp_home.h"

namespace zolt::officecli {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every regular file below `root`, relative path -> bytes.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out[entry.path().lexically_relative(root).string()] = ReadFile(entry.path());
  }
  return out;
}

TEST(SkillHashTest, CoversTheSourceTreeInByteOrder) {
  const fs::path source = fs::path(ZOLT_SKILL_SOURCE_DIR);
  std::map<std::string, std::string> files;  // std::map orders by bytes.
  for (const auto& [relative, bytes] : Tree(source / "officecli-pptx-design")) {
    files["skill/officecli-pptx-design/" + relative] = bytes;
  }
  EXPECT_EQ(files.size(), 38u);
  std::string fed;
  for (const auto& [path, bytes] : files) fed += path + '\0' + std::to_string(bytes.size()) + '\0' + bytes;
  EXPECT_EQ(*embeddedSkillHash(), sha256::Sha256Hex(fed));
}

class SkillInstallTest : public ::testing::Test {
 protected:
  fs::path Target() const { return home_.agent_home() / "skills" / "officecli-pptx-design"; }
  testsupport::TempHome home_;
};

TEST_F(SkillInstallTest, InstallsOnceAndLeavesAnUnchangedTreeAlone) {
  Result<fs::path> first = InstallSkill(home_.agent_home());
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(*first, Target());
  EXPECT_EQ(ReadFile(Target() / ".zolt-officecli-skill-hash"), *embeddedSkillHash());
  EXPECT_EQ(Tree(Target()).size(), 39u);
  struct stat file {};
  ASSERT_EQ(::stat((Target() / "recipes" / "title.json").c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((Target() / "recipes").c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0755u);

  // An edit inside an unchanged tree stays: only the marker is compared.
  std::ofstream(Target() / "SKILL.md", std::ios::app) << "my notes\n";
  struct stat before {};
  ASSERT_EQ(::stat(Target().c_str(), &before), 0);
  ASSERT_TRUE(InstallSkill(home_.agent_home()).has_value());
  struct stat after {};
  ASSERT_EQ(::stat(Target().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(ReadFile(Target() / "SKILL.md").ends_with("my notes\n"));
  for (const auto& entry : fs::directory_iterator(Target().parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".officecli-pptx-design.staging-")) << entry.path();
  }
}

TEST_F(SkillInstallTest, MarkerCases) {
  struct Case {
    std::string name;
    std::optional<std::string> marker;  // nullopt: no marker file.
    bool refused;
  };
  const std::string hash = *embeddedSkillHash();
  const std::vector<Case> cases = {
      {"no marker", std::nullopt, true},
      {"marker with a trailing line end", hash + "\n", false},
      {"marker of an older tree", std::string(64, 'a'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Target());
    fs::create_directories(Target() / "mine");
    std::ofstream(Target() / "mine" / "notes.md") << "user's own skill";
    if (c.marker) std::ofstream(Target() / ".zolt-officecli-skill-hash") << *c.marker;
    const auto before = Tree(Target());
    Result<fs::path> got = InstallSkill(home_.agent_home());
    if (c.refused) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), "install skill: " + Target().string() +
                                        " exists without ownership marker; refusing to overwrite");
      EXPECT_EQ(Tree(Target()), before);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(ReadFile(Target() / ".zolt-officecli-skill-hash"), hash);
      EXPECT_FALSE(fs::exists(Target() / "mine"));
    }
  }
  EXPECT_EQ(InstallSkill("").error().Text(), "install skill: empty agent dir");
}

TEST_F(SkillInstallTest, ConcurrentInstallsForOneHomeEndWithOneTree) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { ok += InstallSkill(home_.agent_home()).has_value(); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(Tree(Target()).size(), 39u);
  EXPECT_EQ(ReadFile(Target() / ".zolt-officecli-skill-hash"), *embeddedSkillHash());
}

}  // namespace
}  // namespace zolt::officecli
