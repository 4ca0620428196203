#include "backend/modules/session/snapshots/snapshot_store.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/fsio/state_file.h"
#include "backend/modules/session/snapshots/snapshot_api.h"
#include "backend/primitives/sys/file_testing.h"
#include "testsupport/temp_home.h"

namespace zolt::session::snapshots {
namespace {

namespace fs = std::filesystem;
using testsupport::TempHome;

fs::path SnapshotPath(const TempHome& home) { return home.agent_home() / "desktop" / kSnapshotFileName; }

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

SessionStateSnapshotStoreDto OneSession(std::string latest) {
  SessionStateSnapshotStoreDto set;
  set.sessions["s1"].latest = std::move(latest);
  return set;
}

TEST(PointerOnlyCheck, RefusesBodiesSecretsAndLongTexts) {
  const std::string t512(512, 'a');
  const std::string t513(513, 'a');
  const struct {
    const char* name;
    std::string raw;
    std::string error;  // Empty: passes.
  } cases[] = {
      {"pointers", R"({"turn_id":"t1","refs":["a","b"],"n":3,"ok":true,"none":null})", ""},
      {"message text", R"({"turn_id":"t1","messages":[{"role":"user"}]})", R"(forbidden body key "messages")"},
      {"letter case", R"({"Tool-Output":"x"})", R"(forbidden body key "Tool-Output")"},
      {"dash for underscore", R"({"access-token":"x"})", R"(forbidden body key "access-token")"},
      {"contains a forbidden key", R"({"token_count":3,"my_password_hint_id":"p"})", ""},
      {"nested deep", R"({"a":{"b":[{"c":{"Cookie":1}}]}})", R"(forbidden body key "Cookie")"},
      {"text member of 512", R"({"label":")" + t512 + R"("})", ""},
      {"text member of 513", R"({"label":")" + t513 + R"("})", R"(string field "label" exceeds 512 runes)"},
      {"long text as array item", R"({"ids":[")" + std::string(600, 'x') + R"("]})", ""},
      {"long text as whole value", "\"" + std::string(600, 'x') + "\"", ""},
      {"512 characters of two bytes", R"({"label":")" + [] {
         std::string s;
         for (int i = 0; i < 512; ++i) s += "\xC3\xA9";
         return s;
       }() + R"("})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> checked = ValidatePointerOnlyJson(c.raw);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().Text();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().Text(), c.error);
    }
  }
}

TEST(PointerOnlyCheck, DeepNestingIsWalkedWithoutRecursion) {
  const int depth = 200000;
  std::string raw(depth, '[');
  raw += R"({"secret":1})";
  raw += std::string(depth, ']');
  const Result<void> checked = ValidatePointerOnlyJson(raw);
  // The parser may refuse the depth itself; what matters is an answer, not a crash.
  ASSERT_FALSE(checked.has_value());
}

TEST(SnapshotSetCheck, NamesTheSessionAndTheSnapshot) {
  const struct {
    const char* name;
    SessionStateSnapshotStoreDto set;
    std::string error;
  } cases[] = {
      {"empty latest is not checked", OneSession(""), ""},
      {"blank session id",
       [] {
         SessionStateSnapshotStoreDto s = OneSession(R"({"a":1})");
         s.sessions["   "] = {};
         return s;
       }(),
       "[session_state_snapshot] empty source session id"},
      {"latest", OneSession(R"({"transcript":"hi"})"),
       R"([session_state_snapshot] latest for "s1": forbidden body key "transcript")"},
      {"history index",
       [] {
         SessionStateSnapshotStoreDto s;
         s.sessions["s2"].history = {R"({"a":1})", "{not json"};
         return s;
       }(),
       R"([session_state_snapshot] history[1] for "s2": invalid json: )"},
      {"conversation index is free",
       [] {
         SessionStateSnapshotStoreDto s;
         s.conversation_index["password"] = std::string(900, 'x');
         return s;
       }(),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> checked = ValidateSessionStateSnapshotStore(c.set);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().Text();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().Text().substr(0, c.error.size()), c.error);
    }
  }
}

TEST(FileSnapshotStore, StoresPrivatelyAndReadsBack) {
  sys::ScopedUmaskForTest umask(0);  // The modes must not come from the umask.
  TempHome home;
  SessionStateSnapshotStoreDto set = OneSession(R"({"turn_id":"t1","n":1.5})");
  set.enabled = false;
  set.sessions["s1"].history = {R"({"turn_id":"t0"})", R"([1,2])"};
  set.conversation_index["c1"] = "s1";
  {
    auto store = FileSnapshotStore::Open(home.agent_home());
    EXPECT_EQ(store->Load(), SessionStateSnapshotStoreDto{});
    ASSERT_TRUE(store->Replace(set).has_value());
  }
  EXPECT_EQ(ModeOf(SnapshotPath(home)), 0600);
  EXPECT_EQ(ModeOf(SnapshotPath(home).parent_path()), 0700);
  const auto doc = nlohmann::json::parse(*TempHome::Read(SnapshotPath(home)));
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["sessions"]["s1"]["latest"]["turn_id"], "t1");
  auto again = FileSnapshotStore::Open(home.agent_home());
  EXPECT_EQ(again->Load(), set);
}

TEST(FileSnapshotStore, RefusedSetChangesNothing) {
  const struct {
    const char* name;
    SessionStateSnapshotStoreDto set;
    std::string error_prefix;
  } cases[] = {
      {"message text", OneSession(R"({"messages":["hello there"]})"),
       R"([session_state_snapshot] latest for "s1": forbidden body key "messages")"},
      {"over the byte budget",
       [] {
         SessionStateSnapshotStoreDto s;
         for (int i = 0; i < 9000; ++i) s.sessions["s" + std::to_string(i)].latest = R"({"ids":[")" + std::string(500, 'x') + R"("]})";
         return s;
       }(),
       "[session_state_snapshot] store exceeds 4194304 byte budget"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    auto store = FileSnapshotStore::Open(home.agent_home());
    const SessionStateSnapshotStoreDto before = OneSession(R"({"turn_id":"t1"})");
    ASSERT_TRUE(store->Replace(before).has_value());
    const std::string bytes = *TempHome::Read(SnapshotPath(home));
    const Result<void> replaced = store->Replace(c.set);
    ASSERT_FALSE(replaced.has_value());
    EXPECT_EQ(replaced.error().Text(), c.error_prefix);
    EXPECT_EQ(store->Load(), before);
    EXPECT_EQ(*TempHome::Read(SnapshotPath(home)), bytes);
  }
}

TEST(FileSnapshotStore, LoadDecidesWhatHappensToTheFile) {
  const struct {
    const char* name;
    std::string content;
    bool quarantined;
    bool writes_refused;
    SessionStateSnapshotStoreDto loaded;
  } cases[] = {
      {"blank", " \n", false, false, {}},
      {"version 0 with absent maps", R"({"version":0,"enabled":false})", false, false, {.enabled = false}},
      {"not json", R"({"vers)", true, false, {}},
      {"wrong shape", R"({"version":1,"sessions":[1]})", true, false, {}},
      {"over the budget", std::string(kSnapshotFileLimit + 1, ' '), true, false, {}},
      {"newer version", R"({"version":2,"enabled":false})", false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path path = home.Write("desktop/session_state_snapshots.json", c.content);
    auto store = FileSnapshotStore::Open(home.agent_home());
    EXPECT_EQ(store->Load(), c.loaded);
    EXPECT_EQ(fs::exists(path.string() + ".corrupt"), c.quarantined);
    const Result<void> replaced = store->Replace(OneSession(R"({"a":1})"));
    EXPECT_EQ(replaced.has_value(), !c.writes_refused);
    if (c.writes_refused) {
      EXPECT_TRUE(errors::Is(replaced.error(), fsio::ErrStateFileKept)) << replaced.error().Text();
      EXPECT_EQ(replaced.error().Text().rfind("[session_state_snapshot] write " + path.string() + ": ", 0), 0u);
      EXPECT_EQ(*TempHome::Read(path), c.content);
      // Clearing is the one way to write again this run.
      ASSERT_TRUE(store->ClearAll().has_value());
      EXPECT_TRUE(store->Replace(OneSession(R"({"a":1})")).has_value());
    }
  }
}

TEST(FileSnapshotStore, ClearAllStoresAnEnabledEmptySet) {
  TempHome home;
  auto store = FileSnapshotStore::Open(home.agent_home());
  SessionStateSnapshotStoreDto set = OneSession(R"({"a":1})");
  set.enabled = false;
  ASSERT_TRUE(store->Replace(set).has_value());
  ASSERT_TRUE(store->ClearAll().has_value());
  EXPECT_EQ(store->Load(), SessionStateSnapshotStoreDto{});
  EXPECT_EQ(FileSnapshotStore::Open(home.agent_home())->Load(), SessionStateSnapshotStoreDto{});
}

TEST(FileSnapshotStore, FailedWriteKeepsThePreviousSet) {
  TempHome home;
  auto store = FileSnapshotStore::Open(home.agent_home());
  const SessionStateSnapshotStoreDto before = OneSession(R"({"a":1})");
  ASSERT_TRUE(store->Replace(before).has_value());
  // A directory in the file's place makes the rename fail.
  fs::remove(SnapshotPath(home));
  fs::create_directories(SnapshotPath(home) / "x");
  const Result<void> replaced = store->Replace(OneSession(R"({"a":2})"));
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().Text().rfind("[session_state_snapshot] write ", 0), 0u);
  EXPECT_EQ(store->Load(), before);
  EXPECT_FALSE(store->ClearAll().has_value());
  EXPECT_EQ(store->Load(), before);
}

TEST(SessionStateSnapshotAPI, WithoutAFileKeepsTheSetInMemory) {
  SessionStateSnapshotAPI api(nullptr);
  EXPECT_EQ(api.Load(), SessionStateSnapshotStoreDto{});
  SessionStateSnapshotStoreDto set = OneSession(R"({"a":1})");
  set.enabled = false;
  ASSERT_TRUE(api.Replace(set).has_value());
  EXPECT_EQ(api.Load(), set);
  EXPECT_FALSE(api.Replace(OneSession(R"({"secret":"x"})")).has_value());
  EXPECT_EQ(api.Load(), set);
  ASSERT_TRUE(api.ClearAll().has_value());
  EXPECT_EQ(api.Load(), SessionStateSnapshotStoreDto{});
}

TEST(SessionStateSnapshotAPI, PageValuesRoundTripThroughJson) {
  const nlohmann::json page = {{"enabled", false},
                               {"sessions", {{"s1", {{"latest", {{"turn_id", "t1"}}}, {"history", {{{"a", 1}}, nullptr}}}}}},
                               {"conversation_index", {{"c", "s1"}}}};
  const auto set = page.get<SessionStateSnapshotStoreDto>();
  EXPECT_EQ(set.sessions.at("s1").latest, R"({"turn_id":"t1"})");
  // A null history item is a snapshot of its own, not a missing one.
  EXPECT_EQ(set.sessions.at("s1").history, (std::vector<std::string>{R"({"a":1})", "null"}));
  EXPECT_TRUE(ValidateSessionStateSnapshotStore(set).has_value());
  EXPECT_EQ(nlohmann::json(set), page);
}

}  // namespace
}  // namespace zolt::session::snapshots
