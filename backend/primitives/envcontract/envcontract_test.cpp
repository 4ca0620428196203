#include "backend/primitives/envcontract/envcontract.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/contract/errors/panic.h"
#include "backend/primitives/applog/capture_testing.h"

namespace zolt::envcontract {
namespace {

class EnvContractTest : public applog::CapturedLogTest {
 protected:
  void SetUp() override {
    CapturedLogTest::SetUp();
    ResetTelemetryForTest();
    SetLogger(applog::For("envcontract"));
  }
  void TearDown() override {
    SetLogger(std::nullopt);
    SetSettingsAllowProvider({});
    ResetTelemetryForTest();
    CapturedLogTest::TearDown();
  }

  // How many log lines, from the `from`th on, end with `text` (after the time stamp).
  int Lines(const std::string& text, std::size_t from = 0) const {
    int count = 0;
    const std::vector<std::string> writes = sink_.Writes();
    for (std::size_t i = from; i < writes.size(); ++i) {
      if (writes[i].find("[be][info] envcontract: " + text + "\n") != std::string::npos) ++count;
    }
    return count;
  }
};

const EnvList kEverything = {
    "PATH=/usr/bin",         "NODE_OPTIONS=--inspect", "GIT_DIR=/x/.git", "GIT_WORK_TREE=/x", "VEZEVAZO_TOKEN=t",
    "=C:=C:\\work",          "NOEQUALS",               "ZOLT_ENV_ALLOW=",
};

TEST_F(EnvContractTest, EachLaneStripsWhatItMust) {
  const EnvList node_stripped = {"PATH=/usr/bin", "GIT_DIR=/x/.git", "GIT_WORK_TREE=/x", "=C:=C:\\work", "NOEQUALS",
                                 "ZOLT_ENV_ALLOW="};
  const EnvList vezevazo_only = {"PATH=/usr/bin", "NODE_OPTIONS=--inspect", "GIT_DIR=/x/.git", "GIT_WORK_TREE=/x",
                                 "=C:=C:\\work", "NOEQUALS", "ZOLT_ENV_ALLOW="};
  const struct {
    std::string_view lane;
    EnvList kept;
    std::vector<std::string> stripped;
  } cases[] = {
      {kLaneKernelSidecar, vezevazo_only, {"VEZEVAZO_TOKEN"}},
      {kLaneNodeBridge, node_stripped, {"NODE_OPTIONS", "VEZEVAZO_TOKEN"}},
      {kLaneWextornInstall, node_stripped, {"NODE_OPTIONS", "VEZEVAZO_TOKEN"}},
      {kLaneWextornRun, node_stripped, {"NODE_OPTIONS", "VEZEVAZO_TOKEN"}},
      {kLaneManagedCLI, node_stripped, {"NODE_OPTIONS", "VEZEVAZO_TOKEN"}},
      {kLaneGitTool,
       {"PATH=/usr/bin", "NODE_OPTIONS=--inspect", "=C:=C:\\work", "NOEQUALS", "ZOLT_ENV_ALLOW="},
       {"GIT_DIR", "GIT_WORK_TREE", "VEZEVAZO_TOKEN"}},
      {kLaneHostMutation, node_stripped, {"NODE_OPTIONS", "VEZEVAZO_TOKEN"}},
      {kLaneSystemProbe, vezevazo_only, {"VEZEVAZO_TOKEN"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lane);
    const BuildReport report = BuildWithReport(c.lane, kEverything);
    EXPECT_EQ(report.env, c.kept);
    EXPECT_EQ(report.stripped, c.stripped);
    EXPECT_EQ(Build(c.lane, kEverything), c.kept);
  }
  // What a lane keeps of the roster is reported as present.
  EXPECT_EQ(Lines("env_key_observed lane=node_bridge key=GIT_DIR"), 1);
  EXPECT_EQ(Lines("env_key_stripped lane=git_tool key=GIT_DIR"), 1);
  EXPECT_EQ(Lines("env_key_observed lane=git_tool key=NODE_OPTIONS"), 1);
}

TEST_F(EnvContractTest, StrippedKeysAreLoggedOncePerProcess) {
  const EnvList env = {"NODE_OPTIONS=--inspect"};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(BuildWithReport(kLaneManagedCLI, env).stripped, std::vector<std::string>{"NODE_OPTIONS"});
  EXPECT_EQ(Lines("env_key_stripped lane=managed_cli key=NODE_OPTIONS"), 1);
  // Another lane is another record.
  (void)Build(kLaneNodeBridge, env);
  EXPECT_EQ(Lines("env_key_stripped lane=node_bridge key=NODE_OPTIONS"), 1);
}

TEST_F(EnvContractTest, ReleasesWidenTheLaneOnlyForReleasableKeys) {
  const struct {
    const char* name;
    EnvList env;
    std::vector<std::string> provider;
    EnvList kept;
    std::vector<std::string> lines;  // Each logged exactly once.
  } cases[] = {
      {"ZOLT_ENV_ALLOW releases NODE_OPTIONS",
       {"NODE_OPTIONS=-r x", "ZOLT_ENV_ALLOW= node_options ,"},
       {},
       {"NODE_OPTIONS=-r x", "ZOLT_ENV_ALLOW= node_options ,"},
       {"env_key_allowed lane=managed_cli key=NODE_OPTIONS"}},
      {"ZOLT_ENV_ALLOW cannot release GIT_DIR",
       {"NODE_OPTIONS=-r x", "ZOLT_ENV_ALLOW=GIT_DIR"},
       {},
       {"ZOLT_ENV_ALLOW=GIT_DIR"},
       {"env_key_allow_refused lane=managed_cli key=GIT_DIR", "env_key_stripped lane=managed_cli key=NODE_OPTIONS"}},
      {"settings release NODE_OPTIONS",
       {"NODE_OPTIONS=-r x"},
       {"NODE_OPTIONS"},
       {"NODE_OPTIONS=-r x"},
       {"env_key_allowed lane=managed_cli key=NODE_OPTIONS"}},
      {"settings cannot release the family",
       {"VEZEVAZO_KEY=1"},
       {"vezevazo_key", "unrelated"},
       {},
       {"env_key_settings_allow_refused lane=managed_cli key=VEZEVAZO_KEY",
        "env_key_stripped lane=managed_cli key=VEZEVAZO_KEY"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetTelemetryForTest();
    const std::size_t before = sink_.Writes().size();
    SetSettingsAllowProvider(c.provider.empty() ? AllowProvider{} : AllowProvider([p = c.provider] { return p; }));
    EXPECT_EQ(Build(kLaneManagedCLI, c.env), c.kept);
    EXPECT_EQ(sink_.Writes().size() - before, c.lines.size());
    for (const std::string& line : c.lines) EXPECT_EQ(Lines(line, before), 1) << line;
  }
}

TEST_F(EnvContractTest, NamesAreMatchedWithoutRegardToCase) {
  const BuildReport node = BuildWithReport(kLaneNodeBridge, {"node_options=a", "Node_Options=b", "vezevazo_x=1", "A=1"});
  EXPECT_EQ(node.env, EnvList{"A=1"});
  EXPECT_EQ(node.stripped, (std::vector<std::string>{"NODE_OPTIONS", "VEZEVAZO_X"}));
  EXPECT_EQ(Build(kLaneSystemProbe, {"Vezevazo_y=1"}), EnvList{});
  EXPECT_EQ(Lines("env_key_stripped lane=system_probe key=VEZEVAZO_Y"), 1);
}

TEST_F(EnvContractTest, ObserveReportsEveryRosterKeyPresent) {
  Observe(kLaneKernelSidecar, {"NODE_OPTIONS=x", "npm_config_registry=r", "NPM_CONFIG_CACHE=/c", "vezevazo_a=1",
                              "NODE_EXTRA_CA_CERTS=", "npm_config_empty="});
  EXPECT_EQ(Lines("env_key_observed lane=kernel_sidecar key=NODE_OPTIONS"), 1);
  EXPECT_EQ(Lines("env_key_observed lane=kernel_sidecar key=NPM_CONFIG_REGISTRY"), 1);
  EXPECT_EQ(Lines("env_key_observed lane=kernel_sidecar key=NPM_CONFIG_CACHE"), 1);
  EXPECT_EQ(Lines("env_key_observed lane=kernel_sidecar key=VEZEVAZO_A"), 1);
  // Empty values are not present; the lower-case registry row is the same key.
  EXPECT_EQ(sink_.Writes().size(), 4u) << sink_.All();
}

TEST_F(EnvContractTest, AnUnregisteredLaneIsAProgrammingError) {
  try {
    (void)Build("web_view", {"A=1"});
    FAIL() << "no panic";
  } catch (const Panic& panic) {
    EXPECT_STREQ(panic.what(),
                 "envcontract: unregistered lane \"web_view\" — the lane set is closed (EE-P3); register the lane in "
                 "backend/primitives/envcontract before spawning with it");
  }
  try {
    Observe("", {});
    FAIL() << "no panic";
  } catch (const Panic& panic) {
    EXPECT_STREQ(panic.what(),
                 "envcontract: unregistered lane \"\" — the lane set is closed (EE-P3); register the lane in "
                 "backend/primitives/envcontract before observing with it");
  }
}

TEST(EnvList, SmallOperations) {
  EXPECT_EQ(SetValue({"a=1", "=C:=x", "B=2", "A=3"}, "A", "4"), (EnvList{"=C:=x", "B=2", "A=4"}));
  EXPECT_EQ(SetValueForPlatform({"a=1", "A=3"}, "A", "4", false), (EnvList{"a=1", "A=4"}));
  EXPECT_EQ(EffectiveValue({"K=1", "k=2", "J=3"}, "K"), "2");
  EXPECT_EQ(EffectiveValueForPlatform({"K=1", "k=2"}, "K", false), "1");
  EXPECT_EQ(EffectiveValue({"K="}, "K"), "");
  EXPECT_EQ(EffectiveValue({"K"}, "K"), std::nullopt);

  const struct {
    std::string_view entry;
    KV want;
  } splits[] = {
      {"A=b=c", {.key = "A", .value = "b=c", .ok = true}},
      {"A=", {.key = "A", .value = "", .ok = true}},
      {"=C:=C:\\", {}},
      {"NOEQUALS", {}},
  };
  for (const auto& c : splits) {
    SCOPED_TRACE(c.entry);
    const KV kv = SplitKV(c.entry);
    EXPECT_EQ(kv.ok, c.want.ok);
    EXPECT_EQ(kv.key, c.want.key);
    EXPECT_EQ(kv.value, c.want.value);
  }

  EXPECT_TRUE(KeysEqual("Path", "PATH"));
  EXPECT_TRUE(KeysEqual("\u212A", "k"));  // The Kelvin sign folds to k.
  EXPECT_FALSE(KeysEqual("PATH", "PATHS"));
  EXPECT_FALSE(KeysEqualForPlatform("Path", "PATH", false));
  EXPECT_TRUE(KeysEqualForPlatform("PATH", "PATH", false));
}

}  // namespace
}  // namespace zolt::envcontract
