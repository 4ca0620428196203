#include "backend/primitives/envallow/envallow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/primitives/datafile/datafile.h"
#include "testsupport/temp_home.h"

namespace zolt::envallow {
namespace {

namespace fs = std::filesystem;
using Items = std::vector<std::string>;

class EnvAllowTest : public ::testing::Test {
 protected:
  // The administrator's directory (/etc/zolt on a real machine).
  fs::path ManagedPath() const { return home_.root() / "etc" / "zolt" / "managed-settings.json"; }
  void WriteManaged(std::string_view content) const {
    fs::create_directories(ManagedPath().parent_path());
    ASSERT_TRUE(datafile::WriteFile(ManagedPath(), content, 0644).has_value());
  }

  testsupport::TempHome home_;
  clock::FakeClock clock_{clock::WallTime{} + std::chrono::hours(24 * 365 * 54)};
};

TEST_F(EnvAllowTest, ListsFollowFileOrderAsWritten) {
  home_.Write("settings.json", R"({"envAllow": ["A"], "other": {"x": [1, 2]}})");
  home_.Write("settings.local.json", R"({"envAllow": ["B", "A"]})");
  home_.Write("settings.managed.json", R"({"envAllow": ["not read"]})");
  WriteManaged(R"({"envAllow": ["C"]})");
  Reader reader(home_.agent_home(), ManagedPath(), clock_);
  EXPECT_EQ(reader.Items(), (Items{"A", "B", "A", "C"}));
}

TEST_F(EnvAllowTest, AFileThatIsNotAListOfTextsContributesNothing) {
  const std::string at_limit = R"({"envAllow": ["L"]})" + std::string(kMaxFileBytes - 19, ' ');
  ASSERT_EQ(at_limit.size(), static_cast<std::size_t>(kMaxFileBytes));
  const struct {
    const char* name;
    std::string settings;  // empty: a directory named settings.json
    Items want;
  } cases[] = {
      {"a number among texts", R"({"envAllow": ["X", 1]})", {"B"}},
      {"null", R"({"envAllow": null})", {"B"}},
      {"a text instead of a list", R"({"envAllow": "X"})", {"B"}},
      {"not an object", R"(["X"])", {"B"}},
      {"not JSON", "{envAllow: [X]}", {"B"}},
      {"missing member", R"({"other": 1})", {"B"}},
      {"at the size limit", at_limit, {"L", "B"}},
      {"one byte over the size limit", at_limit + " ", {"B"}},
      {"a directory", "", {"B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.agent_home() / "settings.json");
    if (c.settings.empty()) {
      fs::create_directories(home_.agent_home() / "settings.json");
    } else {
      home_.Write("settings.json", c.settings);
    }
    home_.Write("settings.local.json", R"({"envAllow": ["B"]})");
    Reader reader(home_.agent_home(), "", clock_);
    EXPECT_EQ(reader.Items(), c.want);
  }
}

TEST_F(EnvAllowTest, NothingToReadGivesAnEmptyList) {
  Reader none("", "", clock_);
  EXPECT_EQ(none.Items(), Items{});
  Reader missing(home_.agent_home(), ManagedPath(), clock_);
  EXPECT_EQ(missing.Items(), Items{});
}

TEST_F(EnvAllowTest, ListsAreReusedForFifteenSeconds) {
  home_.Write("settings.json", R"({"envAllow": ["OLD"]})");
  Reader reader(home_.agent_home(), "", clock_);
  EXPECT_EQ(reader.Items(), Items{"OLD"});
  home_.Write("settings.json", R"({"envAllow": ["NEW"]})");
  clock_.Advance(std::chrono::seconds(14));
  EXPECT_EQ(reader.Items(), Items{"OLD"});
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(reader.Items(), Items{"NEW"});
  // An empty result is reused like any other.
  fs::remove(home_.agent_home() / "settings.json");
  clock_.Advance(std::chrono::seconds(15));
  EXPECT_EQ(reader.Items(), Items{});
  home_.Write("settings.json", R"({"envAllow": ["BACK"]})");
  EXPECT_EQ(reader.Items(), Items{});
}

TEST_F(EnvAllowTest, TheManagedFileOpensThroughItsOwnersOpen) {
  WriteManaged(R"({"envAllow": ["FROM_PATH"]})");
  const fs::path elsewhere = home_.root() / "policy.json";
  ASSERT_TRUE(datafile::WriteFile(elsewhere, R"({"envAllow": ["FROM_OPEN"]})", 0600).has_value());
  std::vector<fs::path> opened;
  Reader reader(home_.agent_home(), ManagedPath(), clock_, [&](const fs::path& path) {
    opened.push_back(path);
    return datafile::Open(elsewhere);
  });
  EXPECT_EQ(reader.Items(), Items{"FROM_OPEN"});
  EXPECT_EQ(opened, std::vector<fs::path>{ManagedPath()});

  Reader refused(home_.agent_home(), ManagedPath(), clock_, [](const fs::path& path) -> Result<sys::File> {
    return Fail(errors::PathErrno("open", path.native(), EACCES));
  });
  EXPECT_EQ(refused.Items(), Items{});
}

TEST_F(EnvAllowTest, ProviderReadsThroughANewReader) {
  home_.Write("settings.json", R"({"envAllow": ["A"]})");
  WriteManaged(R"({"envAllow": ["M"]})");
  const ItemsFunc items = Provider(home_.agent_home(), ManagedPath(), {});
  EXPECT_EQ(items(), (Items{"A", "M"}));
}

}  // namespace
}  // namespace zolt::envallow
