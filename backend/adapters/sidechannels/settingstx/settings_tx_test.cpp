// Settings transactions on real files: what is written and what is left
// alone, the backup, the budgets, concurrent processes, and the owner-only
// replacement of small files.

#include "backend/adapters/sidechannels/settingstx/settings_tx.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/primitives/atomicfile/atomicfile.h"
#include "backend/primitives/canonjson/encode.h"
#include "backend/primitives/filelock/filelock.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_home.h"

namespace zolt::sidechannels::settingstx {
namespace {

namespace fs = std::filesystem;
using testsupport::TempHome;

constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(MutateSidecarSettings, WritesOnlyAChangedDocumentAndBacksUpThePreviousBytes) {
  const std::string sorted = "{\n  \"a\": 1.50,\n  \"b\": {\n    \"x\": 1e3,\n    \"y\": [\n      -0\n    ]\n  }\n}\n";
  const struct {
    const char* name;
    std::string before;
    std::string key;      // Set to `value`; empty: the mutator changes nothing.
    std::string value;    // JSON text.
    std::string after;    // Expected file content.
  } cases[] = {
      {"no-op on a file with odd formatting", "{\"b\":1,   \"a\" : 1.50}", "", "", "{\"b\":1,   \"a\" : 1.50}"},
      {"a key set to the value it had", "{\"a\":  \"keep\", \"b\":1}", "a", "\"keep\"", "{\"a\":  \"keep\", \"b\":1}"},
      {"unrelated change keeps 1.50, 1e3, -0 and the order",
       sorted,
       "c",
       "true",
       "{\n  \"a\": 1.50,\n  \"b\": {\n    \"x\": 1e3,\n    \"y\": [\n      -0\n    ]\n  },\n  \"c\": true\n}\n"},
      {"keys come out sorted at every depth",
       "{\"z\":{\"d\":2,\"c\":1},\"m\":\"<&>\"}",
       "a",
       "0.10",
       "{\n  \"a\": 0.10,\n  \"m\": \"\\u003c\\u0026\\u003e\",\n  \"z\": {\n    \"c\": 1,\n    \"d\": 2\n  }\n}\n"},
      {"null content is an empty object", "null", "k", "\"v\"", "{\n  \"k\": \"v\"\n}\n"},
      {"blank content is an empty object", " \n", "k", "\"v\"", "{\n  \"k\": \"v\"\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path path = home.Write("settings.json", c.before);
    const std::string& expected = c.after;
    const std::string previous = c.before;
    auto result =
        MutateSidecarSettings(path, {}, [&](Document& s, const std::optional<std::string>& prev) -> Result<void> {
          EXPECT_EQ(prev, previous);
          if (c.key.empty()) return Ok();
          Document value = nlohmann::ordered_json::parse(c.value);
          if (value.is_number()) value = TRY(canonjson::RawNumber(c.value));
          const Document before = s;
          s[c.key] = value;
          if (s != before) return BackupSettingsSnapshot(path, prev);
          return Ok();
        });
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(TempHome::Read(path), expected);
    const bool changed = expected != previous;
    EXPECT_EQ(fs::exists(path.string() + ".bak"), changed);
    if (changed) {
      EXPECT_EQ(TempHome::Read(path.string() + ".bak"), previous);
      EXPECT_EQ(fs::status(path.string() + ".bak").permissions() & fs::perms::all, kOwnerOnly);
    }
    const std::vector<std::string> files = changed ? std::vector<std::string>{"settings.json", "settings.json.bak"}
                                                   : std::vector<std::string>{"settings.json"};
    EXPECT_EQ(Names(home.agent_home()), files);
  }
}

TEST(MutateSidecarSettings, RefusesWhatIsOverTheBudgetsOrNotAnObjectAndLeavesTheFile) {
  std::string many = "{";
  for (int i = 0; i < 513; ++i) many += (i ? "," : "") + ("\"k" + std::to_string(i) + "\":" + std::to_string(i));
  many += "}";
  std::string exactly_512 = "{";
  for (int i = 0; i < 512; ++i) exactly_512 += (i ? "," : "") + ("\"k" + std::to_string(i) + "\":0");
  exactly_512 += "}";
  const std::string huge = "{\"pad\":\"" + std::string(1024 * 1024 + 1 - 10, 'x') + "\"}";
  ASSERT_EQ(huge.size(), 1024u * 1024u + 1u);
  const struct {
    const char* name;
    std::string content;
    std::string error;  // Empty: accepted.
  } cases[] = {
      {"513 top-level entries", many, "settings.json has too many entries: 513 exceeds 512 entry limit"},
      {"512 top-level entries", exactly_512, ""},
      {"1 MiB + 1 byte", huge, "settings.json exceeds 1048576 bytes"},
      {"duplicate key", "{\"a\":1,\"a\":2}", "json: duplicate key \"a\" in object at $"},
      {"an array", "[1,2]", "settings.json is not a valid JSON object; refusing to overwrite it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path path = home.Write("settings.json", c.content);
    bool ran = false;
    auto result = MutateSidecarSettings(path, {}, [&](Document& s, const auto& previous) -> Result<void> {
      ran = true;
      s["added"] = true;
      return BackupSettingsSnapshot(path, previous);
    });
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().Text();
      EXPECT_TRUE(ran);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), c.error);
    EXPECT_FALSE(ran) << "the mutator runs only on an accepted document";
    EXPECT_EQ(TempHome::Read(path), c.content);
    EXPECT_FALSE(fs::exists(path.string() + ".bak"));
  }
}

TEST(MutateSidecarSettings, MissingFilesPathsThatAreNoFilesAndFailingMutatorsOrBackups) {
  {
    SCOPED_TRACE("missing, only if present: nothing runs, nothing is created");
    TempHome home;
    const fs::path path = home.agent_home() / "settings.json";
    bool ran = false;
    ASSERT_TRUE(MutateSidecarSettings(path, {.only_if_present = true}, [&](Document&, const auto&) -> Result<void> {
      ran = true;
      return Ok();
    }));
    EXPECT_FALSE(ran);
    EXPECT_FALSE(fs::exists(path));
  }
  {
    SCOPED_TRACE("missing without the flag: created, no previous bytes, no backup");
    TempHome home;
    const fs::path path = home.agent_home() / "sub" / "settings.json";
    ASSERT_TRUE(
        MutateSidecarSettings(path, {}, [&](Document& s, const std::optional<std::string>& previous) -> Result<void> {
          EXPECT_FALSE(previous.has_value());
          s["k"] = 1;
          return BackupSettingsSnapshot(path, previous);
        }));
    EXPECT_EQ(TempHome::Read(path), "{\n  \"k\": 1\n}\n");
    EXPECT_FALSE(fs::exists(path.string() + ".bak"));
  }
  {
    SCOPED_TRACE("a directory in place of the file");
    TempHome home;
    const fs::path path = home.agent_home() / "settings.json";
    fs::create_directories(path);
    auto result = MutateSidecarSettings(path, {}, [](Document&, const auto&) -> Result<void> { return Ok(); });
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Text().starts_with("read " + path.string() + ": ")) << result.error().Text();
  }
  {
    SCOPED_TRACE("the mutator fails: nothing written");
    TempHome home;
    const fs::path path = home.Write("settings.json", "{\"a\":1}");
    auto result = MutateSidecarSettings(path, {}, [](Document& s, const auto&) -> Result<void> {
      s["a"] = 2;
      return Fail("mutator refused");
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), "mutator refused");
    EXPECT_EQ(TempHome::Read(path), "{\"a\":1}");
  }
  {
    SCOPED_TRACE("the backup fails: the change is abandoned");
    TempHome home;
    const fs::path path = home.Write("settings.json", "{\"a\":1}");
    fs::create_directories(path.string() + ".bak/occupied");
    auto result = MutateSidecarSettings(path, {}, [&](Document& s, const auto& previous) -> Result<void> {
      s["a"] = 2;
      return BackupSettingsSnapshot(path, previous);
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(TempHome::Read(path), "{\"a\":1}");
  }
}

// Adds one to the counter of the settings file, `count` times, each in its own
// transaction; a busy lock is tried again.
ZOLT_CHILD_ROUTINE(CountInSettings) {
  const fs::path path = args.at(0);
  const int count = std::stoi(args.at(1));
  for (int done = 0; done < count;) {
    const std::lock_guard held(SettingsMutex());
    auto result = MutateSidecarSettings(path, {}, [&](Document& s, const auto& previous) -> Result<void> {
      std::int64_t n = 0;
      if (s.contains("counter")) n = std::stoll(std::string(*canonjson::RawNumberText(s["counter"])));
      s["counter"] = TRY(canonjson::RawNumber(std::to_string(n + 1)));
      return BackupSettingsSnapshot(path, previous);
    });
    if (result) {
      ++done;
    } else if (!errors::Is(result.error(), filelock::ErrHeld)) {
      std::fprintf(stderr, "count failed: %s\n", result.error().Text().c_str());
      return 1;
    }
  }
  return 0;
}

TEST(MutateSidecarSettings, TwoProcessesApplyEveryOneOfTheirTransactions) {
  TempHome home;
  const fs::path path = home.Write("settings.json", "{\"keep\": 1.50}");
  auto first = testsupport::SpawnChildRoutine("CountInSettings", {path.string(), "100"});
  auto second = testsupport::SpawnChildRoutine("CountInSettings", {path.string(), "100"});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Wait()->code, 0);
  EXPECT_EQ(second->Wait()->code, 0);
  EXPECT_EQ(TempHome::Read(path), "{\n  \"counter\": 200,\n  \"keep\": 1.50\n}\n");
  EXPECT_EQ(TempHome::Read(path.string() + ".bak"), "{\n  \"counter\": 199,\n  \"keep\": 1.50\n}\n");
}

TEST(ReplaceSettingsFileAtomic, ReplacesOwnerOnlyAndLeavesNothingBehindOnFailure) {
  {
    SCOPED_TRACE("a world-readable file is replaced by an owner-only one");
    TempHome home;
    const fs::path path = home.Write("desktop/ports.json", "old");
    fs::permissions(path,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    ASSERT_TRUE(ReplaceSettingsFileAtomic(path, "new\n"));
    EXPECT_EQ(TempHome::Read(path), "new\n");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, kOwnerOnly);
    EXPECT_EQ(Names(path.parent_path()), std::vector<std::string>{"ports.json"});
  }
  {
    SCOPED_TRACE("a planted link is refused and its target untouched");
    TempHome home;
    const fs::path elsewhere = home.Write("elsewhere.json", "theirs");
    const fs::path path = home.agent_home() / "ports.json";
    fs::create_symlink(elsewhere, path);
    auto result = ReplaceSettingsFileAtomic(path, "mine");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), "replace " + path.string() + ": too many levels of symbolic links");
    EXPECT_EQ(TempHome::Read(elsewhere), "theirs");
    EXPECT_TRUE(fs::is_symlink(path));
  }
  {
    SCOPED_TRACE("a failing rename keeps the target and removes the temporary file");
    TempHome home;
    const fs::path path = home.agent_home() / "ports.json";
    fs::create_directories(path / "inside");
    auto result = ReplaceSettingsFileAtomic(path, "mine");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Text().starts_with("replace " + path.string() + ": ")) << result.error().Text();
    EXPECT_TRUE(fs::is_directory(path / "inside"));
    EXPECT_EQ(Names(home.agent_home()), std::vector<std::string>{"ports.json"});
  }
  {
    SCOPED_TRACE("a missing directory fails at the temporary file");
    TempHome home;
    const fs::path path = home.agent_home() / "absent" / "ports.json";
    auto result = ReplaceSettingsFileAtomic(path, "mine");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Text().starts_with("create temp for " + path.string() + ": ")) << result.error().Text();
  }
}

}  // namespace
}  // namespace zolt::sidechannels::settingstx
