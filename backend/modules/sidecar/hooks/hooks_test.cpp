#include "backend/modules/sidecar/hooks/hooks.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testsupport/temp_home.h"

namespace zolt::sidecar::hooks {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// `count` events, each with one group of one command.
json ManyHooks(int count, std::string_view prefix) {
  json hooks = json::object();
  for (int i = 0; i < count; ++i) {
    hooks[fmt::format("{}{:03}", prefix, i)] = json::array({{{"matcher", "*"}, {"hooks", {{{"type", "command"}, {"command", "true"}}}}}});
  }
  return json{{"hooks", hooks}};
}

class HooksTest : public ::testing::Test {
 protected:
  fs::path Managed() const { return home_.root() / "etc" / "managed-settings.json"; }
  void WriteManaged(std::string_view content) const {
    fs::create_directories(Managed().parent_path());
    std::ofstream(Managed()) << content;
  }
  // The managed read as the managed settings do it, answering with the path
  // really read.
  std::shared_ptr<HooksAPI> Api(fs::path reported = {}) const {
    return NewHooksAPI(home_.agent_home(), Managed(),
                       [reported](const fs::path& path, std::int64_t limit) -> Result<ManagedRead> {
                         std::string bytes = TRY(ReadFile(path, limit));
                         return ManagedRead{.bytes = std::move(bytes), .resolved = reported.empty() ? path : reported};
                       });
  }

  testsupport::TempHome home_;
};

TEST_F(HooksTest, NoFilesGiveThreeEmptyRecords) {
  const HookListResponse got = Api()->ListHooks();
  EXPECT_TRUE(got.events.empty());
  EXPECT_TRUE(got.entries.empty());
  EXPECT_FALSE(got.truncated);
  ASSERT_EQ(got.files.size(), 3u);
  const std::vector<std::string> scopes = {"managed", "project", "user"};
  const std::vector<fs::path> paths = {Managed(), home_.agent_home() / "settings.local.json",
                                       home_.agent_home() / "settings.json"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got.files[i].scope, scopes[i]);
    EXPECT_EQ(got.files[i].path, paths[i].string());
    EXPECT_FALSE(got.files[i].exists);
    EXPECT_FALSE(got.files[i].parsed);
    EXPECT_EQ(got.files[i].error, "");
  }
  const json encoded = got;
  EXPECT_EQ(encoded["events"], json::array());
  EXPECT_EQ(encoded["entries"], json::array());
}

TEST_F(HooksTest, FilesAreReportedAsTheyParse) {
  struct Case {
    std::string name;
    std::string content;  // Of settings.local.json.
    bool parsed;
    std::string error_prefix;
    std::vector<std::string> entries;  // event|matcher|status|issue
  };
  const std::vector<Case> cases = {
      {"empty", "  \n", true, "", {}},
      {"a list", "[1]", false, "invalid JSON: ", {}},
      {"not JSON", "{", false, "invalid JSON: ", {}},
      {"no hooks", R"({"model":"x"})", true, "", {}},
      {"hooks null", R"({"hooks":null})", true, "", {}},
      {"hooks a list", R"({"hooks":[]})", true, "hooks must be an object keyed by lifecycle event", {}},
      {"event an object", R"({"hooks":{"Stop":{"matcher":"x"}}})", true, "",
       {"Stop||invalid|event hooks must be an array of matcher groups"}},
      {"fractional timeout", R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"x","timeout":1.5}]}]}})",
       true, "", {"Stop||invalid|event hooks must be an array of matcher groups"}},
      {"event null", R"({"hooks":{"Stop":null}})", true, "", {}},
      {"group without commands", R"({"hooks":{"Stop":[{"matcher":" Bash ","hooks":[]}]}})", true, "",
       {"Stop|Bash|invalid|matcher group declares no hook commands"}},
      {"events sorted, groups in order",
       R"({"hooks":{"b":[{"matcher":"2","hooks":[{"command":"x"}]},{"matcher":"1","hooks":[{"command":"y"}]}],"a":[{"hooks":[{"command":"z"}]}]}})",
       true, "", {"a||active|", "b|2|active|", "b|1|active|"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    home_.Write("settings.local.json", c.content);
    const HookListResponse got = Api()->ListHooks();
    const HookScopeFile& file = got.files.at(1);
    EXPECT_TRUE(file.exists);
    EXPECT_EQ(file.parsed, c.parsed);
    EXPECT_TRUE(file.error.starts_with(c.error_prefix)) << file.error;
    if (c.error_prefix.empty()) {
      EXPECT_EQ(file.error, "");
    }
    std::vector<std::string> entries;
    for (const HookEntry& e : got.entries) {
      EXPECT_EQ(e.scope, "project");
      EXPECT_FALSE(e.locked);
      entries.push_back(e.event + "|" + e.matcher + "|" + e.status + "|" + e.issue);
    }
    EXPECT_EQ(entries, c.entries);
    EXPECT_EQ(file.hook_count, static_cast<std::int64_t>(c.entries.size()));
  }
}

TEST_F(HooksTest, CommandsAreNormalizedAndRedacted) {
  const std::string long_command = "echo " + std::string(995, 'a');
  home_.Write("settings.json",
              json{{"hooks",
                    {{"PreToolUse",
                      {{{"matcher", "Bash"},
                        {"hooks",
                         {{{"type", " COMMAND "}, {"command", "  curl -H 'Authorization: Bearer sk-abcdefghijklmnopqrstuvwx1234567890' x  "}, {"timeout", 30}},
                          {{"type", "prompt"}, {"command", long_command}},
                          {{"type", "command"}, {"command", "   "}}}}}}}}}}
                  .dump());
  const HookListResponse got = Api()->ListHooks();
  ASSERT_EQ(got.entries.size(), 1u);
  const HookEntry& entry = got.entries[0];
  EXPECT_EQ(entry.scope, "user");
  ASSERT_EQ(entry.commands.size(), 3u);
  EXPECT_EQ(entry.commands[0].type, "COMMAND");
  EXPECT_TRUE(entry.commands[0].runs_shell);
  EXPECT_EQ(entry.commands[0].timeout, 30);
  EXPECT_NE(entry.commands[0].command.find("[redacted]"), std::string::npos) << entry.commands[0].command;
  EXPECT_EQ(entry.commands[0].command.find("sk-abcdefghijklmnopqrstuvwx1234567890"), std::string::npos);
  EXPECT_FALSE(entry.commands[1].runs_shell);
  EXPECT_EQ(entry.commands[1].command, long_command.substr(0, 400) + "…");
  EXPECT_EQ(entry.commands[2].command, "");
  const json encoded = entry.commands[1];
  EXPECT_FALSE(encoded.contains("timeout"));
  EXPECT_EQ(json(entry.commands[0])["timeout"], 30);
}

TEST_F(HooksTest, EntriesStopAtFiveHundredAcrossScopes) {
  WriteManaged(ManyHooks(300, "M").dump());
  home_.Write("settings.json", ManyHooks(300, "U").dump());
  const HookListResponse got = Api()->ListHooks();
  EXPECT_TRUE(got.truncated);
  ASSERT_EQ(got.entries.size(), 500u);
  EXPECT_EQ(got.entries[0].scope, "managed");
  EXPECT_TRUE(got.entries[0].locked);
  EXPECT_EQ(got.entries[299].event, "M299");
  EXPECT_EQ(got.entries[499].event, "U199");
  EXPECT_EQ(got.files[0].hook_count, 300);
  EXPECT_EQ(got.files[2].hook_count, 300);
  EXPECT_EQ(got.events.size(), 500u);
}

TEST_F(HooksTest, EventsAreSortedWithoutDuplicates) {
  WriteManaged(R"({"hooks":{"B":[{"hooks":[{"command":"x"}]}]}})");
  home_.Write("settings.json", R"({"hooks":{"B":[{"hooks":[{"command":"x"}]}],"A":[{"hooks":[{"command":"y"}]}]}})");
  EXPECT_EQ(Api()->ListHooks().events, (std::vector<std::string>{"A", "B"}));
}

TEST_F(HooksTest, ReadProblemsStayInTheirFile) {
  home_.Write("settings.json", std::string(kScopeFileLimit + 1, ' '));
  WriteManaged("{}");
  const fs::path fallback = home_.root() / "default-managed.json";
  const HookListResponse got = Api(fallback)->ListHooks();
  EXPECT_EQ(got.files[2].error, "settings.json is too large or corrupt: exceeds 262144 byte limit");
  EXPECT_TRUE(got.files[2].exists);
  EXPECT_FALSE(got.files[2].parsed);
  // The managed record names the file really read.
  EXPECT_EQ(got.files[0].path, fallback.string());
  EXPECT_TRUE(got.files[0].parsed);

  const HookListResponse bare = HooksService(Deps{.ManagedPath = Managed()}).ListHooks();
  EXPECT_EQ(bare.files[0].error, "managed settings reader unavailable");
  EXPECT_EQ(bare.files[1].error, "settings reader unavailable");
  EXPECT_EQ(bare.files[2].error, "settings reader unavailable");
  const HookListResponse none = HooksAPI(nullptr).ListHooks();
  EXPECT_TRUE(none.files.empty());
  EXPECT_FALSE(none.truncated);
}

}  // namespace
}  // namespace zolt::sidecar::hooks
