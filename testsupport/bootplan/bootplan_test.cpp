#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testsupport/child_process.h"
#include "testsupport/temp_home.h"

namespace zolt::testsupport {
namespace {

using nlohmann::json;

struct Outcome {
  ExitStatus status;
  std::vector<json> lines;
};

Outcome RunBootPlan(std::vector<std::string> args) {
  Result<ChildProcess> child = SpawnProgram(ZOLT_BOOT_PLAN, std::move(args), {.capture_stdout = true});
  EXPECT_TRUE(child) << child.error().Text();
  if (!child) return {};
  Result<std::string> out = child->ReadStdout();
  Result<ExitStatus> status = child->Wait();
  EXPECT_TRUE(out && status);
  if (!out || !status) return {};
  Outcome outcome{*status, {}};
  std::size_t start = 0;
  while (start < out->size()) {
    const std::size_t end = out->find('\n', start);
    outcome.lines.push_back(json::parse(out->substr(start, end - start)));
    start = end + 1;
  }
  return outcome;
}

TEST(BootPlan, PrintsTheFiftyStepsInOrderTheBoundEntriesAndTheRegistry) {
  TempHome home;
  const Outcome outcome = RunBootPlan({});
  ASSERT_EQ(outcome.status.code, 0) << outcome.status.Text();
  ASSERT_EQ(outcome.lines.size(), 50u + 113u + 1u);
  const std::vector<json> steps(outcome.lines.begin(), outcome.lines.begin() + 50);
  const std::vector<json> entries(outcome.lines.begin() + 50, outcome.lines.begin() + 163);
  const json& registry = outcome.lines.back();

  EXPECT_EQ(steps.front(), json::parse(R"({"at":92,"module":"kernel","name":"runtime base",)"
                                       R"("writes":["BootResult","Supervisor"],"reads":[]})"));
  EXPECT_EQ(steps.back(), json::parse(R"x({"at":1093,"module":"policy","name":"managedb.StartManagedSettingsWatch()",)x"
                                      R"x("writes":[],"reads":[]})x"));
  const auto position = [&](int at, const std::string& module) {
    const auto it = std::find_if(steps.begin(), steps.end(),
                                 [&](const json& s) { return s["at"] == at && s["module"] == module; });
    EXPECT_NE(it, steps.end()) << at << " " << module;
    return it - steps.begin();
  };
  EXPECT_EQ(position(240, "sites"), position(240, "vuruva") + 1);
  EXPECT_EQ(steps[position(768, "cloud-sync")]["name"], "remote control");
  EXPECT_EQ(position(768, "hosted-sessions"), position(768, "cloud-sync") + 1);
  std::vector<int> system_keys;
  std::vector<std::ptrdiff_t> system_positions;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i]["module"] == "system") {
      system_keys.push_back(steps[i]["at"]);
      system_positions.push_back(static_cast<std::ptrdiff_t>(i));
    }
  }
  EXPECT_EQ(system_keys, (std::vector<int>{178, 193, 214, 232, 393}));
  EXPECT_GT(system_positions.back() - system_positions.front(), 4) << "other modules' steps run between them";
  for (std::size_t i = 1; i < steps.size(); ++i) EXPECT_LE(steps[i - 1]["at"], steps[i]["at"]) << i;

  EXPECT_EQ(entries[0], json::parse(R"({"index":0,"type":"App","filled":false})"));
  EXPECT_EQ(entries[1]["type"], "AnalyticsAPI");
  EXPECT_EQ(entries[112]["type"], "UpdaterAPI");
  // The objects the steps of this build fill, and the fields behind them.
  const std::set<std::string> filled = {"SidecarAPI",          "GatewaySecretAPI", "RuntimeContextAPI",
                                        "SessionCoordinatorAPI", "GraphIndexAPI",  "SessionMetaAPI",
                                        "SessionCommandAPI",   "SessionStateSnapshotAPI", "FeatureFlagsAPI",
                                        "PreSwitchAPI",        "ManagedSettingsAPI", "EgressApprovalAPI",
                                        "PermissionPolicyAPI", "BrandAssetAPI", "SessionMcpBridge",
                                        "ComputerUseMcpBridge", "ToolResultsAPI", "WidgetAssetAPI", "HooksAPI",
                                        "OfficecliAPI", "McpBundleAPI"};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i]["index"], i);
    EXPECT_EQ(entries[i]["filled"], filled.contains(entries[i]["type"])) << entries[i];
  }
  EXPECT_EQ(steps[position(178, "system")]["writes"], json::parse(R"(["SidecarAPI"])"));
  EXPECT_EQ(steps[position(232, "system")]["writes"], json::parse(R"(["GatewaySecret"])"));
  EXPECT_EQ(steps[position(249, "session")]["writes"], json::parse(
                R"(["Coordinator","GraphIndex","SessionMeta","IntegrationWire","SessionCommand","SessionStateSnapshot"])"));
  EXPECT_EQ(steps[position(285, "feature-flags")]["writes"],
            json::parse(R"(["WidgetAsset","PolicyCore","OperationAdmissions","FeatureFlags","PreSwitch"])"));
  EXPECT_EQ(steps[position(454, "feature-flags")]["reads"], json::parse(R"(["FeatureFlags"])"));
  EXPECT_EQ(steps[position(706, "kernel")]["writes"], json::parse(R"(["RuntimeReport","RuntimeContext"])"));
  EXPECT_EQ(steps[position(300, "policy")]["writes"], json::parse(R"(["ManagedSettings","PermissionPolicy","BrandAsset"])"));
  EXPECT_EQ(steps[position(107, "governance")]["writes"], json::parse(R"(["EgressApproval"])"));
  EXPECT_LT(position(107, "governance"), position(178, "system"));
  EXPECT_EQ(steps[position(475, "policy")]["name"], "energy profile and policy convergence");
  ASSERT_TRUE(registry.contains("bindings")) << registry;
  EXPECT_EQ(registry["bindings"].size(), filled.size()) << "only the filled objects have methods in this build";
  for (const std::string& type : filled) EXPECT_TRUE(registry["bindings"].contains(type)) << registry;
}

TEST(BootPlan, CheckFlagsAReadOfAFieldThatALaterStepWrites) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::vector<json> lines;
  } cases[] = {
      {"catalogue alone", {"--check"}, 0, {json::parse(R"({"faults":0})")}},
      {"reader after the writer", {"--check", "--probe-at", "100"}, 0, {json::parse(R"({"faults":0})")}},
      {"reader before the writer",
       {"--check", "--probe-at", "50"},
       1,
       {json::parse(R"({"field":"Supervisor","fault":"50 probe \"read Supervisor\" reads Supervisor before 92 kernel \"runtime base\" writes it"})"),
        json::parse(R"({"faults":1})")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const Outcome outcome = RunBootPlan(c.args);
    EXPECT_EQ(outcome.status.code, c.code) << outcome.status.Text();
    EXPECT_EQ(outcome.lines, c.lines);
  }
}

}  // namespace
}  // namespace zolt::testsupport
