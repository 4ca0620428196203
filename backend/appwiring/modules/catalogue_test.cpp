#include "backend/appwiring/modules/catalogue.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <utility>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "backend/adapters/sidecar/supervisor.h"
#include "backend/modulewiring/boot.h"
#include "backend/modulewiring/module_testing.h"
#include "backend/primitives/applog/capture_testing.h"
#include "backend/primitives/safego/safego.h"
#include "shell/bindings/bindings.h"
#include "testsupport/temp_home.h"

namespace zolt::appwiring {
namespace {

using modulewiring::BootTrace;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Deps;
using modulewiring::Modules;
using modulewiring::Runtime;
using modulewiring::Step;
using modulewiring::TestModule;

class CatalogueTest : public applog::CapturedLogTest {
 protected:
  void SetUp() override {
    CapturedLogTest::SetUp();
    deps_.version = "1.2.3";
    deps_.boot = {home_.agent_home(), std::shared_ptr<sidecar::Supervisor>(sidecar::Supervisor::New(home_.agent_home()))};
  }

  // The catalogue and, after it, a module with one step at `at`.
  static Modules WithProbe(int at, const std::function<void(Context&)>& build) {
    Modules modules = ModuleList();
    modules.push_back(std::make_unique<TestModule>("probe", std::vector<Step>{{at, "probe step", build}}));
    return modules;
  }

  static std::vector<std::string> FaultTexts(const Runtime& runtime) {
    std::vector<std::string> texts;
    for (const BootTrace::Fault& fault : runtime.trace.Faults()) texts.push_back(fault.text);
    return texts;
  }

  testsupport::TempHome home_;
  Deps deps_;
};

TEST_F(CatalogueTest, TheFiftyStepsRunInTheCatalogueOrder) {
  const std::tuple<int, std::string, std::string> want[] = {
    {92, "kernel", "runtime base"},
    {107, "governance", "governance resolvers and egress approval"},
    {178, "system", "system, sidecar and auth"},
    {193, "system", "tollan, diagnostic and debug bindings"},
    {214, "system", "installer, logs and logging"},
    {223, "vuruva", "vuruva artifacts"},
    {232, "system", "gateway secret and repository bindings"},
    {240, "vuruva", "vuruva workspace bindings"},
    {240, "sites", "sites workspace and publish bindings"},
    {249, "session", "session, integration wire and style bindings"},
    {260, "coding", "coding runs, events and processes"},
    {277, "memory", "memory governance, feedback and tools"},
    {285, "feature-flags", "feature flags, widget assets and pre-switch"},
    {300, "policy", "managed settings, permission and brand"},
    {323, "enterprise", "enterprise hub and agent policy loader"},
    {393, "system", "usage statistics"},
    {398, "im", "im install and bridges"},
    {454, "feature-flags", "feature change hooks"},
    {475, "policy", "energy profile and policy convergence"},
    {481, "im", "im monitors, dispatch and WhatsApp sources"},
    {530, "vuruva", "vuruva preferences and onboarding"},
    {532, "analytics", "analytics, consent and audit plane"},
    {682, "evolution", "evolution bindings"},
    {706, "kernel", "runtime report and context"},
    {720, "evolution", "learning assets"},
    {721, "coding", "worktree and workspace"},
    {736, "finding", "finding coordinator and delivery"},
    {752, "coding", "verifier, debug bundle and delivery"},
    {767, "cloud-sync", "cloud sync"},
    {768, "cloud-sync", "remote control"},
    {768, "hosted-sessions", "hosted sessions"},
    {772, "ui", "window chrome, pet pane and notifications"},
    {801, "skills", "skill import and enterprise catalog"},
    {818, "enterprise", "skill provisioner convergence"},
    {820, "ui", "custom themes and subagents"},
    {825, "groupchat", "group chat boot"},
    {827, "ui", "hooks"},
    {828, "error-reporting", "error reporter and reporting"},
    {845, "updater", "updater"},
    {851, "delivery", "delivery region"},
    {859, "skills", "skill and theme delivery region"},
    {864, "delivery", "managed CLI coordinator and Lark"},
    {889, "maintenance", "scenario credentials and command line tools"},
    {893, "maintenance", "maintenance owner"},
    {926, "mcp", "session MCP server and bridges"},
    {937, "task-transfer", "task transfer"},
    {946, "mcp", "MCP account sources, Office and bundle"},
    {979, "browser-pane", "browser pane service and API"},
    {1058, "mcp", "MCP runtime providers and Office apply policy"},
    {1093, "policy", "managedb.StartManagedSettingsWatch()"},
  };
  const std::vector<std::string> names = {"analytics", "browser-pane", "cloud-sync", "coding", "vuruva", "delivery",
                                          "enterprise", "error-reporting", "evolution", "feature-flags", "finding",
                                          "governance", "groupchat", "hosted-sessions", "im", "kernel",
                                          "maintenance", "mcp", "memory", "policy", "session", "sites", "skills",
                                          "system", "task-transfer", "ui", "updater"};
  const Modules modules = ModuleList();
  std::vector<std::string> got_names;
  for (const auto& module : modules) got_names.push_back(module->Name());
  EXPECT_EQ(got_names, names);

  const std::vector<modulewiring::OrderedStep> ordered = modulewiring::OrderedSteps(modules);
  ASSERT_EQ(ordered.size(), std::size(want));
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::tie(ordered[i].step.at, ordered[i].module, ordered[i].step.name), want[i]);
  }

  Runtime runtime;
  modulewiring::Run(runtime, modules, deps_);
  const std::vector<BootTrace::StepRecord> ran = runtime.trace.Steps();
  ASSERT_EQ(ran.size(), std::size(want));
  for (std::size_t i = 0; i < ran.size(); ++i) {
    EXPECT_EQ(std::tie(ran[i].step.at, ran[i].step.module, ran[i].step.name), want[i]);
  }
}

TEST_F(CatalogueTest, TheRuntimeBaseHoldsTheBootResultsSupervisor) {
  Runtime runtime;
  modulewiring::Run(runtime, ModuleList(), deps_);

  ASSERT_NE(runtime.supervisor.Get(), nullptr);
  EXPECT_EQ(runtime.supervisor.Get(), deps_.boot.supervisor);
  const std::shared_ptr<modulewiring::BootResult> boot = runtime.boot_result.Get();
  ASSERT_NE(boot, nullptr);
  EXPECT_EQ(boot->supervisor, runtime.supervisor.Get());
  EXPECT_EQ(boot->agent_dir, home_.agent_home());

  const std::vector<BootTrace::StepRecord> ran = runtime.trace.Steps();
  ASSERT_FALSE(ran.empty());
  EXPECT_EQ(ran[0].writes, (std::vector<std::string>{"BootResult", "Supervisor"}));
  // The lock-file legs are wired to the supervisor, the engine's bound object
  // and the runtime report are built over it, the gateway secret over the agent home, the integration wire
  // over the engine's object, the session MCP server over the policy and the
  // supervisor with its page bridges, the bundle lanes over the agent home, the
  // runtime providers over the report; no
  // other step touches the record yet.
  const std::map<int, std::pair<std::vector<std::string>, std::vector<std::string>>> touching = {
      {107, {{"Supervisor"}, {"EgressApproval"}}},
      {178, {{"Supervisor"}, {"SidecarAPI"}}},
      {232, {{}, {"GatewaySecret"}}},
      {249,
       {{"BootResult", "Supervisor", "SidecarAPI"},
        {"Coordinator", "GraphIndex", "SessionMeta", "IntegrationWire", "SessionCommand", "SessionStateSnapshot"}}},
      {277, {{"BootResult", "Supervisor"}, {"ToolResults"}}},
      {285,
       {{"BootResult", "Supervisor"},
        {"WidgetAsset", "PolicyCore", "OperationAdmissions", "FeatureFlags", "PreSwitch"}}},
      {300, {{}, {"ManagedSettings", "PermissionPolicy", "BrandAsset"}}},
      {454, {{"FeatureFlags"}, {}}},
      {706, {{"Supervisor"}, {"RuntimeReport", "RuntimeContext"}}},
      {926,
       {{"PolicyCore", "BootResult", "Supervisor", "SessionMeta"},
        {"SessionMcpBridge", "ComputerUseMcpBridge", "SessionMcp"}}},
      {827, {{"BootResult"}, {"Hooks"}}},
      {946, {{"BootResult", "PolicyCore", "SessionMcp", "Supervisor"}, {"McpRegistration", "Officecli", "McpBundle"}}},
      {1058, {{"SessionMcp", "RuntimeReport"}, {}}},
  };
  for (std::size_t i = 1; i < ran.size(); ++i) {
    SCOPED_TRACE(ran[i].step.Text());
    if (const auto it = touching.find(ran[i].step.at); it != touching.end()) {
      EXPECT_EQ(ran[i].reads, it->second.first);
      EXPECT_EQ(ran[i].writes, it->second.second);
    } else {
      EXPECT_TRUE(ran[i].writes.empty() && ran[i].reads.empty());
    }
  }
  EXPECT_NE(runtime.sidecar_api.Get(), nullptr);
  EXPECT_TRUE(FaultTexts(runtime).empty());
}

TEST_F(CatalogueTest, TheBoundListHoldsTheCatalogueTypesInModuleOrder) {
  const std::vector<std::string> want = {
      // analytics
      "AnalyticsAPI", "AnalyticsConsentAPI",
      // browser-pane
      "BrowserPaneAPI",
      // cloud-sync
      "CloudSyncAPI", "RemoteControlAPI",
      // coding
      "CodeRunsAPI", "CodeEventsAPI", "BackgroundTaskAPI", "CodeProcessesAPI", "CodeDebugBundleAPI",
      "CodeDeliveryAPI", "WorktreeAPI", "WorkspaceAPI", "WorkspaceLeaseAPI", "VerifierAPI",
      // vuruva
      "AttachmentsAPI", "AppWindowAPI", "VuruvaAPI", "VuruvaTaskWorkspaceAPI", "VuruvaArtifactIndexAPI",
      "VuruvaTaskDeliverablesAPI", "SshConfigAPI", "VuruvaPrefsAPI", "OnboardingAPI",
      // delivery
      "AgentBridgeAPI", "LarkCLIAPI",
      // enterprise
      "EnterpriseHubAPI", "AgentSessionRecovery", "AgentLlmCatalogAPI", "AgentMcpCatalogAPI", "AgentSkillCatalogSource",
      // error-reporting
      "ErrorReporterAPI", "ErrorReportingAPI",
      // evolution
      "EvolutionSettingsAPI", "ReuseProvenancePrefsAPI", "EvolutionCommandsAPI", "HXPAssetsAPI",
      "WextornProxyAPI", "LearningAssetsAPI",
      // feature-flags
      "WidgetAssetAPI", "FeatureFlagsAPI", "PreSwitchAPI", "KbRegistryAPI",
      // finding
      "FindingLedgerAPI", "FindingDeliveryBridge",
      // governance
      "EgressApprovalAPI",
      // groupchat
      "GroupChatAPI", "GroupChatV2API",
      // hosted-sessions
      "HostedSessionAPI",
      // im
      "ImInstallAPI", "ImSessionsAPI", "ImContactsAPI", "ImAvatarAPI", "ImSendAPI", "ImMonitorAPI",
      "ImUserCollectorAPI", "ImTargetsAPI", "ImInstancesAPI", "ImPermissionsAPI", "ImDispatchAPI",
      "BugReportAPI",
      // kernel
      "RuntimeContextAPI",
      // maintenance
      "MaintenanceAPI", "ScenarioCredsAPI", "CommandLineToolsAPI",
      // mcp
      "SessionMcpBridge", "ComputerUseMcpBridge", "OfficecliAPI", "McpBundleAPI",
      // memory
      "MemoryGovernanceAPI", "MessageFeedbackAPI", "ToolResultsAPI",
      // policy
      "PermissionPolicyAPI", "ManagedSettingsAPI", "BrandAssetAPI",
      // session
      "SessionCoordinatorAPI", "GraphIndexAPI", "SessionMetaAPI", "SessionCommandAPI",
      "SessionStateSnapshotAPI", "StyleAPI", "AccountProfileAPI",
      // sites
      "SitesAPI", "SitesDeployAPI",
      // skills
      "SkillImportAPI",
      // system
      "SystemAPI", "SidecarAPI", "AuthAPI", "TollanAPI", "DiagnosticAPI", "DebugCaptureAPI", "DebugConfigAPI",
      "InstallerAPI", "LogsAPI", "LoggingAPI", "GatewaySecretAPI", "GitHubAPI", "GitLabAPI",
      "PRAutomationAPI", "UsageStatsAPI",
      // task-transfer
      "TaskTransferAPI",
      // ui
      "SSHTunnelAPI", "WindowChromeAPI", "PetWindowAPI", "PaneWindowAPI", "NotificationsAPI",
      "UserAttentionAPI", "DictationAPI", "CustomThemesAPI", "SubagentsAPI", "HooksAPI",
      // updater
      "UpdaterAPI",
  };
  Runtime runtime;
  const Modules modules = ModuleList();
  modulewiring::Run(runtime, modules, deps_);
  const std::vector<BoundEntry> entries = modulewiring::Bindings(runtime, modules);

  const std::set<std::string> filled = {"SidecarAPI",          "GatewaySecretAPI", "RuntimeContextAPI",
                                        "SessionCoordinatorAPI", "GraphIndexAPI",  "SessionMetaAPI",
                                        "SessionCommandAPI",   "SessionStateSnapshotAPI", "FeatureFlagsAPI",
                                        "PreSwitchAPI",        "ManagedSettingsAPI", "EgressApprovalAPI",
                                        "PermissionPolicyAPI", "BrandAssetAPI", "SessionMcpBridge",
                                        "ComputerUseMcpBridge", "OfficecliAPI", "McpBundleAPI", "ToolResultsAPI", "WidgetAssetAPI", "HooksAPI"};
  std::vector<std::string> types;
  std::vector<shell::bindings::BoundObject> objects;
  for (const BoundEntry& entry : entries) {
    types.push_back(entry.type);
    EXPECT_EQ(entry.filled, filled.contains(entry.type)) << entry.type;
    objects.push_back(entry.object);
  }
  EXPECT_EQ(types, want);

  // Every entry registers (a refused one ends the program); only the filled
  // objects have methods yet.
  shell::shelllog::DefaultOutput output;
  shell::shelllog::Logger log(output);
  const shell::bindings::Bindings registry(log, std::move(objects), {});
  Result<std::string> json = registry.ToJSON();
  ASSERT_TRUE(json) << json.error().Text();
  const nlohmann::json listed = nlohmann::json::parse(*json);
  ASSERT_EQ(listed.size(), 1u) << *json;
  ASSERT_EQ(listed["bindings"].size(), filled.size()) << *json;
  EXPECT_TRUE(listed["bindings"]["RuntimeContextAPI"].contains("AgentContext")) << *json;
  for (const char* method : {"Report", "ResetScope"}) EXPECT_TRUE(listed["bindings"]["ManagedSettingsAPI"].contains(method));
  for (const char* method : {"Get", "Set", "Clear"}) EXPECT_TRUE(listed["bindings"]["GatewaySecretAPI"].contains(method));
  const nlohmann::json& sidecar = listed["bindings"]["SidecarAPI"];
  for (const char* method : {"SidecarStatus", "DeleteSession", "SessionSnapshot", "StartSessionImport", "CancelRequests"}) {
    EXPECT_TRUE(sidecar.contains(method)) << method;
  }
  for (const char* method : {"ReportSendResult", "ReportCreateResult", "ReportCollectResult", "SetCurrentSession"}) {
    EXPECT_TRUE(listed["bindings"]["SessionMcpBridge"].contains(method)) << method;
  }
  EXPECT_TRUE(listed["bindings"]["ComputerUseMcpBridge"].contains("ReportControlResult"));
  const nlohmann::json& commands = listed["bindings"]["SessionCommandAPI"];
  for (const char* method : {"Submit", "Status", "Cancel", "CreateSession"}) {
    EXPECT_TRUE(commands.contains(method)) << method;
  }
}

TEST_F(CatalogueTest, AStepReadingTheSupervisorIsCheckedByItsKey) {
  const struct {
    int at;
    std::vector<std::string> faults;
  } cases[] = {
      {100, {}},
      {92, {}},  // Same key as the writer, later module.
      {50, {R"(50 probe "probe step" reads Supervisor before 92 kernel "runtime base" writes it)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    Runtime runtime;
    std::shared_ptr<sidecar::Supervisor> seen;
    modulewiring::Run(runtime, WithProbe(c.at, [&](Context& ctx) { seen = ctx.runtime.supervisor.Get(); }), deps_);
    EXPECT_EQ(FaultTexts(runtime), c.faults);
    EXPECT_EQ(seen, c.faults.empty() ? deps_.boot.supervisor : nullptr);
  }
}

TEST_F(CatalogueTest, ASecondSupervisorWriteKeepsTheFirstAndLogsTheError) {
  std::shared_ptr<sidecar::Supervisor> other(sidecar::Supervisor::New(home_.agent_home()));
  Runtime runtime;
  modulewiring::Run(runtime, WithProbe(100, [&](Context& ctx) { ctx.runtime.supervisor.Set(other); }), deps_);

  EXPECT_EQ(runtime.supervisor.Get(), deps_.boot.supervisor);
  EXPECT_NE(sink_.All().find("[be][error] app: runtime field written twice; the first object stays field=Supervisor "
                             "first=\"92 kernel \\\"runtime base\\\"\" second=\"100 probe \\\"probe step\\\"\""),
            std::string::npos)
      << sink_.All();
  EXPECT_EQ(FaultTexts(runtime),
            (std::vector<std::string>{R"(100 probe "probe step" writes Supervisor again after 92 kernel "runtime base")"}));
}

TEST_F(CatalogueTest, AReaderOnAnotherTaskSeesNoSupervisorOrTheBootOne) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    Runtime runtime;
    std::atomic<bool> boot_done{false};
    std::atomic<int> wrong{0};
    std::promise<void> reader_done;
    std::promise<void> reader_started;
    safego::Go("supervisor-reader", [&] {
      reader_started.set_value();
      // Reads until boot ends, then once more: the last read must see the supervisor.
      bool last = false;
      while (!last) {
        last = boot_done.load();
        const std::shared_ptr<sidecar::Supervisor> seen = runtime.supervisor.Get();
        if (seen != nullptr && seen != deps_.boot.supervisor) wrong.fetch_add(1);
        if (last && seen == nullptr) wrong.fetch_add(1);
      }
      reader_done.set_value();
    });
    reader_started.get_future().wait();
    modulewiring::Run(runtime, ModuleList(), deps_);
    boot_done.store(true);
    reader_done.get_future().wait();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(FaultTexts(runtime).empty());
  }
}

}  // namespace
}  // namespace zolt::appwiring
