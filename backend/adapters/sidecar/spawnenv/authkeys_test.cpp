#include "backend/adapters/sidecar/spawnenv/authkeys.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/primitives/applog/capture_testing.h"
#include "backend/primitives/auditport/auditport.h"
#include "backend/primitives/fsretry/fsretry.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar::spawnenv {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempHome;

class SpawnEnvAuthKeys : public applog::CapturedLogTest {
 protected:
  void SetUp() override {
    CapturedLogTest::SetUp();
    for (const char* name : {"ZOLT_CONFIG_STORE_MAX_BYTES", "ZOLT_MAX_CONFIG_STORE_ENTRIES",
                             "ZOLT_CONFIG_STORE_MAX_ENTRIES"}) {
      env_.Set(name, std::nullopt);
    }
  }
  ScopedEnv env_;
  TempHome home_;
};

TEST_F(SpawnEnvAuthKeys, TheAppsKeysReplaceInheritedOnesUnderTheProvidersName) {
  const struct {
    const char* name;
    const char* yaml;
    EnvList inherited;
    EnvList expected;
  } cases[] = {
      {"api_key type", "openai:\n  type: api_key\n  key: sk-app\n", {"A=1"}, {"A=1", "OPENAI_API_KEY=sk-app"}},
      {"no type", "openai:\n  key: sk-app\n", {}, {"OPENAI_API_KEY=sk-app"}},
      {"oauth gives none", "openai:\n  type: oauth\n  key: sk-app\n", {"A=1"}, {"A=1"}},
      {"the exact name is replaced, the lower-case one kept",
       "openai:\n  type: api_key\n  key: sk-app\n",
       {"OPENAI_API_KEY=sk-old", "openai_api_key=sk-lower"},
       {"openai_api_key=sk-lower", "OPENAI_API_KEY=sk-app"}},
      {"the key is not trimmed", "anthropic:\n  key: \" spaced \"\n", {}, {"ANTHROPIC_API_KEY= spaced "}},
      {"the first provider in byte order wins a shared name",
       "azureOpenai:\n  key: second\nazure-openai-responses:\n  key: first\n",
       {},
       {"AZURE_OPENAI_API_KEY=first"}},
      {"metadata is trimmed and held to the provider's names",
       "amazon-bedrock:\n  type: oauth\n  metadata:\n    AWS_REGION: \"  eu-west-1  \"\n    OTHER: x\n",
       {},
       {"AWS_REGION=eu-west-1"}},
      {"an unknown provider gives nothing", "nobody:\n  key: k\n", {"A=1"}, {"A=1"}},
      {"malformed YAML gives nothing", "openai: [unclosed\n", {"A=1"}, {"A=1"}},
      {"an empty file gives nothing", "  \n", {"A=1"}, {"A=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    home_.Write("auth.yaml", c.yaml);
    EnvList got = DaemonEnvWithAuthKeys(c.inherited, home_.agent_home());
    EnvList want = c.expected;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
  const std::string log = sink_.All();
  EXPECT_NE(log.find("overriding ambient provider key with app-configured key env=OPENAI_API_KEY"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("sk-old"), std::string::npos);
  EXPECT_EQ(log.find("sk-app"), std::string::npos);
}

TEST_F(SpawnEnvAuthKeys, AFileOverItsBudgetsOrNotAFileOfDataGivesNoKeys) {
  const std::string entry = "openai:\n  key: sk-app\n";
  std::string at_budget = entry;
  at_budget.resize(1048576, '#');
  at_budget[entry.size()] = '\n';
  std::string many;
  for (int i = 0; i < 512; ++i) many += fmt::format("p{}:\n  key: k\n", i);
  const struct {
    const char* name;
    std::string content;
    bool keys;
  } cases[] = {
      {"exactly the byte budget", at_budget, true},
      {"one byte more", at_budget + "#", false},
      {"512 entries with the key", many + entry, false},
      {"512 entries", many.substr(0, many.size() - std::string("p511:\n  key: k\n").size()) + entry, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    home_.Write("auth.yaml", c.content);
    const EnvList env = DaemonEnvWithAuthKeys({"A=1"}, home_.agent_home());
    EXPECT_EQ(std::count(env.begin(), env.end(), "OPENAI_API_KEY=sk-app"), c.keys ? 1 : 0);
  }
  home_.Write("auth.yaml", at_budget + "#");
  const auto too_large = ReadAuthYAML(home_.agent_home());
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().Text(), "auth.yaml is too large or corrupt: exceeds 1048576 byte limit");

  // A named pipe and a directory read as absent, without waiting for a writer.
  const auto path = home_.agent_home() / "auth.yaml";
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(DaemonEnvWithAuthKeys({"A=1"}, home_.agent_home()), EnvList{"A=1"});
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_EQ(DaemonEnvWithAuthKeys({"A=1"}, home_.agent_home()), EnvList{"A=1"});
}

TEST_F(SpawnEnvAuthKeys, BudgetOverridesCountOnlyAsPositiveIntegers) {
  const struct {
    const char* bytes;
    const char* entries;
    const char* entries_fallback;
    std::int64_t byte_budget;
    std::int64_t entry_budget;
  } cases[] = {
      {nullptr, nullptr, nullptr, 1048576, 512}, {"0", "-5", "abc", 1048576, 512}, {" 100 ", "7", "9", 100, 7},
      {"1.5", "x", "9", 1048576, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes ? c.bytes : "unset");
    auto opt = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    ScopedEnv env;
    env.Set("ZOLT_CONFIG_STORE_MAX_BYTES", opt(c.bytes));
    env.Set("ZOLT_MAX_CONFIG_STORE_ENTRIES", opt(c.entries));
    env.Set("ZOLT_CONFIG_STORE_MAX_ENTRIES", opt(c.entries_fallback));
    EXPECT_EQ(ConfigStoreByteBudget(), c.byte_budget);
    EXPECT_EQ(ConfigStoreEntryBudget(), c.entry_budget);
  }
  EXPECT_TRUE(ValidateConfigStoreEntries("settings.json", 512).has_value());
  const auto over = ValidateConfigStoreEntries("settings.json", 513);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Text(), "settings.json has too many entries: 513 exceeds 512 entry limit");
}

TEST_F(SpawnEnvAuthKeys, InjectedValuesAreAuditedOnlyThroughAnInstalledEmitter) {
  std::vector<auditport::Event> events;
  auditport::SetEmitter([&](const auditport::Event& e) { events.push_back(e); });
  AuditDaemonEnvInjected("permissionMode");  // No emitter of ours yet.
  SetDaemonEnvAuditEmitter(EmitDaemonEnvInjected);
  AuditDaemonEnvInjected("permissionMode");
  SetDaemonEnvAuditEmitter({});
  AuditDaemonEnvInjected("permissionMode");
  auditport::SetEmitter({});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "daemon_env_injected");
  EXPECT_EQ(events[0].module, "core");
  ASSERT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].fields[0].key, "leg");
  EXPECT_EQ(std::get<std::string>(events[0].fields[0].value), "permissionMode");
  EXPECT_EQ(std::get<std::string>(events[0].fields[1].value), "policy");
}

}  // namespace
}  // namespace zolt::sidecar::spawnenv
