#include "backend/adapters/cfgyaml/config_store.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "backend/primitives/boundedread/boundedread.h"
#include "backend/primitives/filelock/filelock.h"
#include "backend/primitives/settingslock/settingslock.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_home.h"

namespace zolt::cfgyaml {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

class ConfigStoreTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("ZOLT_CONFIG_STORE_MAX_BYTES");
    ::unsetenv("ZOLT_MAX_CONFIG_STORE_ENTRIES");
  }
  const fs::path& Dir() const { return home_.agent_home(); }
  fs::path SettingsPath() const { return Dir() / "settings.json"; }
  void WriteSettings(std::string_view content) const { home_.Write("settings.json", content); }
  std::string SettingsText() const { return testsupport::TempHome::Read(SettingsPath()).value_or("<missing>"); }
  Json Settings() const { return Json::parse(SettingsText()); }
  Json Revisions() const { return Settings().at("config").at("knowledge").at("bindingRevisions"); }

  testsupport::TempHome home_;
};

MutateFunc Set(std::string key, Json value) {
  return [key = std::move(key), value = std::move(value)](Json& object) -> Result<void> {
    object[key] = value;
    return Ok();
  };
}

const MutateFunc kNoChange = [](Json&) -> Result<void> { return Ok(); };

TEST_F(ConfigStoreTest, NoFilesGiveAnEmptyStore) {
  EXPECT_EQ(ReadConfigStore(Dir()), Json::object());
  auto checked = ReadConfigStoreChecked(Dir());
  ASSERT_TRUE(checked.has_value()) << checked.error().Text();
  EXPECT_EQ(*checked, Json::object());
  EXPECT_EQ(ReadConfigStore(Dir() / "missing"), Json::object());
}

TEST_F(ConfigStoreTest, SettingsConfigIsLayeredOverConfigYAML) {
  home_.Write("config.yaml",
              "slack:\n  a: from-yaml\n  b: yaml-only\n  list: [1, 2]\n  nested: {x: 1, y: 2}\n"
              "feishu:\n  app: yaml\n"
              "knowledge:\n  bindingRevisions:\n    slack: {default: '7'}\n");
  WriteSettings(R"({"config": {"slack": {"a": "from-settings", "list": [3], "nested": {"y": 20}},
                               "feishu": null}, "theme": "dark"})");
  const Json want = {
      {"slack", {{"a", "from-settings"}, {"b", "yaml-only"}, {"list", {3.0}}, {"nested", {{"x", 1.0}, {"y", 20.0}}}}},
      {"feishu", nullptr}};
  EXPECT_EQ(ReadConfigStore(Dir()), want);
  auto checked = ReadConfigStoreChecked(Dir());
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(*checked, want);

  // A change writes the whole layered view back; the YAML revisions never count.
  ASSERT_TRUE(MutateConfigStore(Dir(), Set("teams", "on")).has_value());
  Json written = want;
  written["teams"] = "on";
  EXPECT_EQ(Settings().at("config"), written);
  EXPECT_EQ(Settings().at("theme"), "dark");
}

TEST_F(ConfigStoreTest, AConfigSectionThatIsNotAnObject) {
  home_.Write("config.yaml", "slack: {a: y}\n");
  WriteSettings(R"({"config": "text", "theme": "dark"})");
  EXPECT_EQ(ReadConfigStore(Dir()), (Json{{"slack", {{"a", "y"}}}}));
  auto checked = ReadConfigStoreChecked(Dir());
  ASSERT_FALSE(checked.has_value());
  EXPECT_TRUE(errors::Is(checked.error(), ErrConfigSectionNotObject));
  EXPECT_EQ(checked.error().Text(), "settings.json config section must be an object");

  const std::string before = SettingsText();
  auto refused = MutateConfigStoreChecked(Dir(), Set("teams", "on"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(errors::Is(refused.error(), ErrConfigSectionNotObject));
  EXPECT_EQ(SettingsText(), before);

  ASSERT_TRUE(MutateConfigYAML(Dir(), Set("teams", "on")).has_value());
  EXPECT_EQ(Settings().at("config"), (Json{{"slack", {{"a", "y"}}}, {"teams", "on"}}));
}

TEST_F(ConfigStoreTest, NothingIsWrittenUnlessSomethingChanged) {
  // Unusual layout: a rewrite would show.
  WriteSettings(R"({"config":{"slack":{"a":"x"}},  "theme":"dark"})");
  const std::string before = SettingsText();
  ASSERT_TRUE(MutateConfigStore(Dir(), kNoChange).has_value());
  ASSERT_TRUE(MutateSettingsRoot(Dir(), kNoChange).has_value());
  EXPECT_EQ(SettingsText(), before);

  // A missing file is always written.
  const fs::path fresh = home_.root() / "fresh" / "agent";
  ASSERT_TRUE(MutateConfigStore(fresh, kNoChange).has_value());
  EXPECT_EQ(testsupport::TempHome::Read(fresh / "settings.json"), "{}\n");
  struct ::stat info {};
  ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(ConfigStoreTest, SettingsAreWrittenIndentedSortedAndEscaped) {
  WriteSettings(R"({"z": 1, "a": {"y": "<b>&", "x": 10000000000000000001, "w": 1.50}, "m": []})");
  ASSERT_TRUE(MutateSettingsRoot(Dir(), Set("b", Json::object())).has_value());
  EXPECT_EQ(SettingsText(),
            "{\n"
            "  \"a\": {\n"
            "    \"w\": 1.5,\n"
            "    \"x\": 10000000000000000000,\n"
            "    \"y\": \"\\u003cb\\u003e\\u0026\"\n"
            "  },\n"
            "  \"b\": {},\n"
            "  \"m\": [],\n"
            "  \"z\": 1\n"
            "}\n");
}

TEST_F(ConfigStoreTest, BindingRevisionsFollowEveryChangeOfABinding) {
  WriteSettings(R"({"config": {"slack": {"knowledge": {"kbIds": ["k1"]}}}})");
  const struct {
    const char* name;
    MutateFunc mutate;
    std::string want;  // slack/default
  } steps[] = {
      {"the list changes",
       [](Json& s) -> Result<void> {
         s["slack"]["knowledge"]["kbIds"].push_back("k2");
         return Ok();
       },
       "1"},
      {"another key changes", Set("teams", "on"), "1"},
      {"the same list moves under the default instance",
       [](Json& s) -> Result<void> {
         Json list = s["slack"]["knowledge"]["kbIds"];
         s["slack"].erase("knowledge");
         s["slack"]["instances"]["default"]["knowledge"]["kbIds"] = list;
         return Ok();
       },
       "2"},
      {"the binding is removed",
       [](Json& s) -> Result<void> {
         s["slack"]["instances"]["default"].erase("knowledge");
         return Ok();
       },
       "3"},
      {"nothing changes", kNoChange, "3"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    Json seen;
    ASSERT_TRUE(MutateConfigStore(Dir(), [&](Json& store) -> Result<void> {
                  TRY(step.mutate(store));
                  seen = store;
                  return Ok();
                }).has_value());
    EXPECT_EQ(Revisions(), (Json{{"slack", {{"default", step.want}}}}));
    // Neither readers nor callbacks see revisions.
    EXPECT_FALSE(seen.contains("knowledge")) << seen.dump();
    EXPECT_FALSE(ReadConfigStore(Dir()).contains("knowledge"));
  }
}

TEST_F(ConfigStoreTest, InstancesCountSeparately) {
  WriteSettings(R"({"config": {"slack": {"instances": {"work": {"knowledge": {"kbIds": ["w"]}},
                                                        "bad.name": {"knowledge": {"kbIds": ["x"]}},
                                                        "home": {"knowledge": {"kbIds": null}}}},
                               "a.b": {"knowledge": {"kbIds": ["ignored"]}}}})");
  ASSERT_TRUE(MutateConfigStore(Dir(), [](Json& s) -> Result<void> {
                s["slack"]["instances"]["work"]["knowledge"]["kbIds"] = Json::array({"w2"});
                s["slack"]["instances"]["bad.name"]["knowledge"]["kbIds"] = Json::array({"x2"});
                s["slack"]["instances"]["home"]["knowledge"]["kbIds"] = Json::array();
                s["a.b"]["knowledge"]["kbIds"] = Json::array();
                return Ok();
              }).has_value());
  EXPECT_EQ(Revisions(), (Json{{"slack", {{"work", "1"}, {"home", "1"}}}}));
}

TEST_F(ConfigStoreTest, AnUnusableHistoryRefusesEveryChange) {
  const struct {
    const char* name;
    std::string knowledge;
    Error want;
  } cases[] = {
      {"leading zero", R"({"bindingRevisions": {"slack": {"default": "01"}}})", ErrInvalidBindingRevision},
      {"sign", R"({"bindingRevisions": {"slack": {"default": "+1"}}})", ErrInvalidBindingRevision},
      {"a number", R"({"bindingRevisions": {"slack": {"default": 1}}})", ErrInvalidBindingRevision},
      {"beyond 64 bits", R"({"bindingRevisions": {"slack": {"default": "18446744073709551616"}}})",
       ErrInvalidBindingRevision},
      {"empty text", R"({"bindingRevisions": {"slack": {"default": ""}}})", ErrInvalidBindingRevision},
      {"dotted instance", R"({"bindingRevisions": {"slack": {"a.b": "1"}}})", ErrInvalidBindingRevision},
      {"dotted channel", R"({"bindingRevisions": {"sl.ack": {"default": "1"}}})", ErrInvalidRevisionChannel},
      {"channel not an object", R"({"bindingRevisions": {"slack": "1"}})", ErrInvalidRevisionChannel},
      {"revisions not an object", R"({"bindingRevisions": []})", ErrInvalidBindingRevisions},
      {"knowledge not an object", R"("text")", ErrInvalidBindingMetadata},
      {"knowledge null", R"(null)", ErrInvalidBindingMetadata},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings(R"({"config": {"slack": {"a": 1}, "knowledge": )" + c.knowledge + "}}");
    const std::string before = SettingsText();
    auto result = MutateConfigStore(Dir(), Set("teams", "on"));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(errors::Is(result.error(), c.want)) << result.error().Text();
    EXPECT_EQ(SettingsText(), before);
    EXPECT_EQ(ReadConfigStore(Dir()).at("slack"), (Json{{"a", 1.0}}));
  }
}

TEST_F(ConfigStoreTest, CallbacksMayNotTouchTheRevisionHistory) {
  WriteSettings(R"({"config": {"slack": {"knowledge": {"kbIds": ["k"]}}}})");
  const std::string before = SettingsText();
  const struct {
    const char* name;
    MutateFunc mutate;
    Error want;
  } cases[] = {
      {"knowledge made a text", Set("knowledge", "text"), ErrRevisionAncestorsNeedOwner},
      {"revisions written", Set("knowledge", Json{{"bindingRevisions", {{"slack", {{"default", "9"}}}}}}),
       ErrRevisionsNeedOwner},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = MutateConfigStore(Dir(), c.mutate);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(errors::Is(result.error(), c.want));
    EXPECT_EQ(SettingsText(), before);
  }
  auto failing = MutateConfigStore(Dir(), [](Json& s) -> Result<void> {
    s["teams"] = "on";
    return Fail("callback refused");
  });
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().Text(), "callback refused");
  EXPECT_EQ(SettingsText(), before);
}

TEST_F(ConfigStoreTest, ARevisionAtItsMaximumCannotRise) {
  WriteSettings(R"({"config": {"slack": {"knowledge": {"kbIds": ["k"]}},
                               "knowledge": {"bindingRevisions": {"slack": {"default": "18446744073709551615"}}}}})");
  ASSERT_TRUE(MutateConfigStore(Dir(), Set("teams", "on")).has_value());
  auto result = MutateConfigStore(Dir(), [](Json& s) -> Result<void> {
    s["slack"]["knowledge"]["kbIds"] = Json::array();
    return Ok();
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(errors::Is(result.error(), ErrRevisionExhausted));
}

TEST_F(ConfigStoreTest, SettingsResetBodyKeepsOnlyRaisedRevisions) {
  const struct {
    const char* name;
    std::string current;
    std::string want;
  } cases[] = {
      {"not JSON", "{oops", "{}\n"},
      {"empty", "", "{}\n"},
      {"no bindings", R"({"theme": "dark", "config": {"slack": {"a": 1}}})", "{}\n"},
      {"unusable history", R"({"config": {"knowledge": "x", "slack": {"knowledge": {"kbIds": []}}}})", "{}\n"},
      {"one binding",
       R"({"theme": "dark", "config": {"slack": {"knowledge": {"kbIds": ["k"]}}}})",
       "{\n  \"config\": {\n    \"knowledge\": {\n      \"bindingRevisions\": {\n        \"slack\": {\n"
       "          \"default\": \"1\"\n        }\n      }\n    }\n  }\n}\n"},
      {"stored revisions stay",
       R"({"config": {"slack": {"knowledge": {"kbIds": ["k"]}},
                      "knowledge": {"bindingRevisions": {"slack": {"default": "4"}, "gone": {"default": "2"}}}}})",
       "{\n  \"config\": {\n    \"knowledge\": {\n      \"bindingRevisions\": {\n        \"gone\": {\n"
       "          \"default\": \"2\"\n        },\n        \"slack\": {\n          \"default\": \"5\"\n"
       "        }\n      }\n    }\n  }\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = SettingsResetBody(c.current);
    ASSERT_TRUE(body.has_value()) << body.error().Text();
    EXPECT_EQ(*body, c.want);
  }
}

TEST_F(ConfigStoreTest, ProvidersFoldInLegacyEntries) {
  const struct {
    const char* name;
    std::string settings;
    Json want;
  } cases[] = {
      {"legacy entries join, own entries win, empty config goes",
       R"({"providers": {"P": {"own": true}}, "config": {"providers": {"P": {"legacy": true}, "Q": {"q": 1}}}})",
       {{"providers", {{"P", {{"own", true}}}, {"Q", {{"q", 1.0}}}, {"R", {{"new", true}}}}}}},
      {"the rest of config stays",
       R"({"config": {"providers": {"Q": {"q": 1}}, "slack": {"a": 1}}})",
       {{"providers", {{"Q", {{"q", 1.0}}}, {"R", {{"new", true}}}}}, {"config", {{"slack", {{"a", 1.0}}}}}}},
      {"a legacy value that is not an object is dropped",
       R"({"providers": "broken", "config": {"providers": "text"}})",
       {{"providers", {{"R", {{"new", true}}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings(c.settings);
    ASSERT_TRUE(MutateSettingsProviders(Dir(), Set("R", Json{{"new", true}})).has_value());
    EXPECT_EQ(Settings(), c.want);
  }
  ASSERT_TRUE(MutateSettingsProviders(Dir(), [](Json& providers) -> Result<void> {
                providers = Json::object();
                return Ok();
              }).has_value());
  EXPECT_FALSE(Settings().contains("providers"));
}

TEST_F(ConfigStoreTest, RecallCeiling) {
  WriteSettings(R"({"recall": {"mode": "auto"}})");
  const std::vector<std::string> worlds = {"w1", "w2", "w1"};
  ASSERT_TRUE(WriteRecallDisabledWorlds(Dir(), worlds).has_value());
  EXPECT_EQ(Settings().at("recall"), (Json{{"mode", "auto"}, {"disabledWorlds", {"w1", "w2", "w1"}}}));
  ASSERT_TRUE(WriteRecallDisabledWorlds(Dir(), {}).has_value());
  EXPECT_EQ(Settings().at("recall"), (Json{{"mode", "auto"}}));

  WriteSettings(R"({"recall": {"disabledWorlds": ["w"]}, "theme": "dark"})");
  ASSERT_TRUE(WriteRecallDisabledWorlds(Dir(), {}).has_value());
  EXPECT_EQ(Settings(), (Json{{"theme", "dark"}}));
}

TEST_F(ConfigStoreTest, WritersNeedAnAgentDirectory) {
  for (const char* dir : {"", "  \t"}) {
    SCOPED_TRACE(dir);
    auto store = MutateConfigStore(dir, kNoChange);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().Text(), "agent directory is not configured; cannot save config");
    auto providers = MutateSettingsProviders(dir, kNoChange);
    ASSERT_FALSE(providers.has_value());
    EXPECT_TRUE(errors::Is(providers.error(), ErrAgentDirNotConfigured));
    auto recall = WriteRecallDisabledWorlds(dir, {});
    ASSERT_FALSE(recall.has_value());
    EXPECT_EQ(recall.error().Text(), "agent directory is not configured; cannot publish the recall ceiling");
  }
}

TEST_F(ConfigStoreTest, BudgetsBoundSettingsAndConfigYAML) {
  ::setenv("ZOLT_MAX_CONFIG_STORE_ENTRIES", "3", 1);
  WriteSettings(R"({"a": 1, "b": 2, "c": 3, "d": 4})");
  auto over = MutateSettingsRoot(Dir(), Set("e", 5));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Text(), "settings.json has too many entries: 4 exceeds 3 entry limit");
  home_.Write("config.yaml", "a: 1\nb: 2\nc: 3\nd: 4\n");
  WriteSettings(R"({"config": {"slack": {"a": 1}}})");
  EXPECT_EQ(ReadConfigStore(Dir()), (Json{{"slack", {{"a", 1.0}}}}));
  ::unsetenv("ZOLT_MAX_CONFIG_STORE_ENTRIES");

  fs::remove(Dir() / "config.yaml");
  ::setenv("ZOLT_CONFIG_STORE_MAX_BYTES", "40", 1);
  WriteSettings(R"({"config": {"slack": {"a": "a longer value than forty bytes"}}})");
  auto checked = ReadConfigStoreChecked(Dir());
  ASSERT_FALSE(checked.has_value());
  EXPECT_NE(errors::As<boundedread::TooLargeError>(checked.error()), nullptr) << checked.error().Text();
  EXPECT_EQ(ReadConfigStore(Dir()), Json::object());
}

TEST_F(ConfigStoreTest, UndecodableSettingsFailCheckedReads) {
  WriteSettings("[1, 2]");
  auto checked = ReadConfigStoreChecked(Dir());
  ASSERT_FALSE(checked.has_value());
  EXPECT_TRUE(errors::Is(checked.error(), ErrInvalidJSON));
  EXPECT_TRUE(checked.error().Text().starts_with("parse settings.json: invalid JSON: ")) << checked.error().Text();
  EXPECT_EQ(ReadConfigStore(Dir()), Json::object());
  WriteSettings("null");
  EXPECT_TRUE(ReadConfigStoreChecked(Dir()).has_value());
}

// Adds "engine-<i>" to settings.json in `count` transactions, as the engine
// does, retrying while the config store's writer holds the file.
ZOLT_CHILD_ROUTINE(EngineWrites) {
  const fs::path dir = args.at(0);
  const int count = std::stoi(args.at(1));
  testsupport::AnnounceForTest("started");
  for (int i = 0; i < count; ++i) {
    for (;;) {
      auto result = MutateSettingsRoot(dir, Set("engine-" + std::to_string(i), i));
      if (result.has_value()) break;
      if (!errors::Is(result.error(), filelock::ErrHeld)) {
        std::fprintf(stderr, "engine write: %s\n", result.error().Text().c_str());
        return 1;
      }
    }
  }
  return 0;
}

// Holds a settings transaction open until told to finish, then writes "engine".
ZOLT_CHILD_ROUTINE(EngineHoldsTransaction) {
  auto result = settingslock::Rewrite(
      fs::path(args.at(0)) / "settings.json", 1 << 20,
      [](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        testsupport::AnnounceForTest("holding");
        char byte = 0;
        while (::read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
        }
        Json root = Json::parse(current.value_or("{}"));
        root["engine"] = "held";
        return root.dump();
      });
  return result.has_value() ? 0 : 1;
}

TEST_F(ConfigStoreTest, AConfigChangeWaitsOutAnotherProcessesTransaction) {
  WriteSettings(R"({"theme": "dark"})");
  auto engine = testsupport::SpawnChildRoutine("EngineHoldsTransaction", {Dir().string()}, {.pipe_stdin = true});
  ASSERT_TRUE(engine.has_value()) << engine.error().Text();
  ASSERT_TRUE(engine->WaitAnnouncement("holding").has_value());

  auto blocked = MutateConfigStore(Dir(), Set("slack", Json{{"a", 1}}));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(errors::Is(blocked.error(), filelock::ErrHeld)) << blocked.error().Text();

  ASSERT_TRUE(engine->WriteStdin("x").has_value());
  auto status = engine->Wait();
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(status->code, 0) << status->Text();
  ASSERT_TRUE(MutateConfigStore(Dir(), Set("slack", Json{{"a", 1}})).has_value());
  EXPECT_EQ(Settings(), (Json{{"theme", "dark"}, {"engine", "held"}, {"config", {{"slack", {{"a", 1.0}}}}}}));
}

TEST_F(ConfigStoreTest, ConcurrentTransactionsOfAnotherProcessLoseNoChange) {
  constexpr int kEach = 15;
  auto engine = testsupport::SpawnChildRoutine("EngineWrites", {Dir().string(), std::to_string(kEach)});
  ASSERT_TRUE(engine.has_value()) << engine.error().Text();
  ASSERT_TRUE(engine->WaitAnnouncement("started").has_value());
  for (int i = 0; i < kEach; ++i) {
    for (;;) {
      auto result = MutateConfigStore(Dir(), Set("channel-" + std::to_string(i), Json{{"on", true}}));
      if (result.has_value()) break;
      ASSERT_TRUE(errors::Is(result.error(), filelock::ErrHeld)) << result.error().Text();
    }
  }
  auto status = engine->Wait();
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(status->code, 0) << status->Text();

  const Json settings = Settings();
  for (int i = 0; i < kEach; ++i) {
    EXPECT_EQ(settings.value("engine-" + std::to_string(i), -1.0), i);
    EXPECT_TRUE(settings.at("config").contains("channel-" + std::to_string(i))) << i;
  }
}

}  // namespace
}  // namespace zolt::cfgyaml
