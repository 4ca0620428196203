#pragma once
// The runtime record: one field per object the boot steps build. Each field is
// empty until its step stores an object and is never replaced or cleared
// afterwards (slot.h); later steps, the bound objects and the hooks the steps
// leave read the fields from here. The record lives as long as the process.

#include <filesystem>
#include <memory>

#include "backend/adapters/sidecar/supervisor.h"
#include "backend/modules/runtimecontext/api/runtime_context_api.h"
#include "backend/modules/runtimecontext/report/report.h"
#include "backend/modules/sidecar/api/sidecar_api.h"
#include "backend/modules/sidecar/gatewaysecret/gateway_secret.h"
#include "backend/modulewiring/slot.h"
#include "backend/modulewiring/trace.h"

namespace zolt::session {
class PreSwitchAPI;
class SessionCommandAPI;
class SessionCommandRemoteEndpoint;
}  // namespace zolt::session
namespace zolt::session::coordinator {
class SessionCoordinatorAPI;
}  // namespace zolt::session::coordinator
namespace zolt::session::graphindex {
class GraphIndexAPI;
}  // namespace zolt::session::graphindex
namespace zolt::session::snapshots {
class SessionStateSnapshotAPI;
}  // namespace zolt::session::snapshots
namespace zolt::sessionmetaapi {
class SessionMetaAPI;
}  // namespace zolt::sessionmetaapi

namespace zolt::sessionmcp::server {
class SessionMcpServer;
}  // namespace zolt::sessionmcp::server
namespace zolt::mcp::bundle {
class McpBundleAPI;
}  // namespace zolt::mcp::bundle
namespace zolt::officecli::api {
class OfficecliAPI;
}  // namespace zolt::officecli::api
namespace zolt::sessionmcp::pagebridge {
class SessionMcpBridge;
}  // namespace zolt::sessionmcp::pagebridge
namespace zolt::sessionmcp::computeruse {
class ComputerUseMcpBridge;
}  // namespace zolt::sessionmcp::computeruse

namespace zolt::managedsettings {
class ManagedSettings;
class ManagedSettingsAPI;
}  // namespace zolt::managedsettings
namespace zolt::admission {
class Admissions;
}  // namespace zolt::admission
namespace zolt::permissions {
class PermissionPolicyAPI;
}  // namespace zolt::permissions
namespace zolt::brandasset {
class BrandAssetAPI;
}  // namespace zolt::brandasset
namespace zolt::egress {
class EgressApprovalAPI;
}  // namespace zolt::egress
namespace zolt::featureflags {
class FeatureFlagsAPI;
}  // namespace zolt::featureflags
namespace zolt::sidecar::gatewaystream {
class Registry;
}  // namespace zolt::sidecar::gatewaystream
namespace zolt::sidecar::hooks {
class HooksAPI;
}  // namespace zolt::sidecar::hooks
namespace zolt::sidecar::toolresults {
class ToolResultsAPI;
}  // namespace zolt::sidecar::toolresults
namespace zolt::sidecar::widgetasset {
class WidgetAssetAPI;
}  // namespace zolt::sidecar::widgetasset

namespace zolt::appwiring::mcpregistration {
class Registration;
}
namespace zolt::appwiring::integrationwire {
class IntegrationWire;
}  // namespace zolt::appwiring::integrationwire

namespace zolt::modulewiring {

// What the app host prepared before boot: the agent home and the engine
// supervisor for it.
struct BootResult {
  std::filesystem::path agent_dir;
  // Shared by the app host, which closes it at exit, and the runtime record.
  std::shared_ptr<sidecar::Supervisor> supervisor;
};

// Fields whose feature this build does not have are typed NotBuilt under the
// name of the object they will hold (the bound type's for bound objects).
// Thread-safety: any thread (each field is a Slot).
struct Runtime {
  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Declared first: every slot registers with it.
  BootTrace trace;

  Slot<sidecar::Supervisor> supervisor{"Supervisor", trace};
  Slot<sidecar::gatewaystream::Registry> gateway_streams{"GatewayStreams", trace};
  // The SSH tunnel as the source of the remote engine gateway.
  Slot<session::SessionCommandRemoteEndpoint> ssh_tunnel_endpoint{"SshTunnelEndpoint", trace};
  Slot<NotBuilt<"WeixinBridge">> weixin_bridge{"WeixinBridge", trace};
  Slot<NotBuilt<"WhatsappBaileysBridge">> whatsapp_baileys_bridge{"WhatsappBaileysBridge", trace};
  Slot<BootResult> boot_result{"BootResult", trace};
  Slot<runtimecontext::Report> runtime_report{"RuntimeReport", trace};
  Slot<runtimecontext::RuntimeContextAPI> runtime_context{"RuntimeContext", trace};
  Slot<NotBuilt<"SystemAPI">> system{"System", trace};
  Slot<sidecar::api::SidecarAPI> sidecar_api{"SidecarAPI", trace};
  Slot<NotBuilt<"AuthAPI">> auth{"Auth", trace};
  Slot<NotBuilt<"TollanAPI">> tollan{"Tollan", trace};
  Slot<NotBuilt<"DiagnosticAPI">> diagnostic{"Diagnostic", trace};
  Slot<NotBuilt<"DebugCaptureAPI">> debug_capture{"DebugCapture", trace};
  Slot<NotBuilt<"DebugConfigAPI">> debug_config{"DebugConfig", trace};
  Slot<NotBuilt<"InstallerAPI">> installer{"Installer", trace};
  Slot<NotBuilt<"LogsAPI">> logs{"Logs", trace};
  Slot<NotBuilt<"LoggingAPI">> logging{"Logging", trace};
  Slot<NotBuilt<"AttachmentsAPI">> attachments{"Attachments", trace};
  Slot<NotBuilt<"AppWindowAPI">> app_window{"AppWindow", trace};
  Slot<NotBuilt<"VuruvaAPI">> vuruva{"Vuruva", trace};
  Slot<NotBuilt<"VuruvaTaskWorkspaceAPI">> vuruva_task_workspace{"VuruvaTaskWorkspace", trace};
  Slot<NotBuilt<"VuruvaArtifactIndexAPI">> vuruva_artifact_index{"VuruvaArtifactIndex", trace};
  Slot<NotBuilt<"VuruvaTaskDeliverablesAPI">> vuruva_task_delivery{"VuruvaTaskDelivery", trace};
  Slot<NotBuilt<"SitesAPI">> sites{"Sites", trace};
  Slot<NotBuilt<"SitesDeployAPI">> sites_deploy{"SitesDeploy", trace};
  Slot<NotBuilt<"SshConfigAPI">> ssh_config{"SshConfig", trace};
  Slot<NotBuilt<"VuruvaAccess">> vuruva_access{"VuruvaAccess", trace};
  Slot<session::coordinator::SessionCoordinatorAPI> coordinator{"Coordinator", trace};
  Slot<session::graphindex::GraphIndexAPI> graph_index{"GraphIndex", trace};
  Slot<appwiring::integrationwire::IntegrationWire> integration_wire{"IntegrationWire", trace};
  Slot<sessionmetaapi::SessionMetaAPI> session_meta{"SessionMeta", trace};
  Slot<session::SessionCommandAPI> session_command{"SessionCommand", trace};
  Slot<session::snapshots::SessionStateSnapshotAPI> session_state_snapshot{"SessionStateSnapshot", trace};
  Slot<NotBuilt<"KbRegistryAPI">> kb_registry{"KbRegistry", trace};
  Slot<NotBuilt<"StyleAPI">> style_presets{"StylePresets", trace};
  Slot<NotBuilt<"AccountProfileAPI">> account_profile{"AccountProfile", trace};
  Slot<NotBuilt<"MemoryGovernanceAPI">> memory_governance{"MemoryGovernance", trace};
  Slot<NotBuilt<"MessageFeedbackAPI">> message_feedback{"MessageFeedback", trace};
  Slot<sidecar::toolresults::ToolResultsAPI> tool_results{"ToolResults", trace};
  Slot<sidecar::widgetasset::WidgetAssetAPI> widget_asset{"WidgetAsset", trace};
  // The policy core and the operation admissions over it: built with the
  // feature flags, which consult them first.
  Slot<managedsettings::ManagedSettings> policy_core{"PolicyCore", trace};
  Slot<admission::Admissions> operation_admissions{"OperationAdmissions", trace};
  Slot<featureflags::FeatureFlagsAPI> feature_flags{"FeatureFlags", trace};
  Slot<session::PreSwitchAPI> pre_switch{"PreSwitch", trace};
  Slot<permissions::PermissionPolicyAPI> permission_policy{"PermissionPolicy", trace};
  Slot<NotBuilt<"ImInstallAPI">> im_install{"ImInstall", trace};
  Slot<NotBuilt<"ImSessionsAPI">> im_sessions{"ImSessions", trace};
  Slot<NotBuilt<"ImContactsAPI">> im_contacts{"ImContacts", trace};
  Slot<NotBuilt<"ImAvatarAPI">> im_avatar{"ImAvatar", trace};
  Slot<NotBuilt<"ImSendAPI">> im_send{"ImSend", trace};
  Slot<NotBuilt<"ImMonitorAPI">> im_monitor{"ImMonitor", trace};
  Slot<NotBuilt<"ImUserCollectorAPI">> im_user_collector{"ImUserCollector", trace};
  Slot<NotBuilt<"ImTargetsAPI">> im_targets{"ImTargets", trace};
  Slot<NotBuilt<"ImInstancesAPI">> im_instances{"ImInstances", trace};
  Slot<NotBuilt<"ImPermissionsAPI">> im_permissions{"ImPermissions", trace};
  Slot<NotBuilt<"ImDispatchAPI">> im_dispatch{"ImDispatch", trace};
  Slot<NotBuilt<"BugReportAPI">> bug_report{"BugReport", trace};
  Slot<NotBuilt<"VuruvaPrefsAPI">> vuruva_prefs{"VuruvaPrefs", trace};
  Slot<NotBuilt<"OnboardingAPI">> onboarding{"Onboarding", trace};
  Slot<NotBuilt<"AnalyticsAPI">> analytics{"Analytics", trace};
  Slot<NotBuilt<"AnalyticsConsentAPI">> analytics_consent{"AnalyticsConsent", trace};
  Slot<NotBuilt<"AnalyticsUploader">> analytics_uploader{"AnalyticsUploader", trace};
  Slot<NotBuilt<"AuditSink">> audit_sink{"AuditSink", trace};
  Slot<NotBuilt<"AuditUploader">> audit_uploader{"AuditUploader", trace};
  Slot<NotBuilt<"EvolutionSettingsAPI">> evolution_settings{"EvolutionSettings", trace};
  Slot<NotBuilt<"ReuseProvenancePrefsAPI">> reuse_provenance{"ReuseProvenance", trace};
  Slot<NotBuilt<"EvolutionCommandsAPI">> evolution_commands{"EvolutionCommands", trace};
  Slot<NotBuilt<"HXPAssetsAPI">> hxp_assets{"HxpAssets", trace};
  Slot<NotBuilt<"WextornProxyAPI">> wextorn_proxy{"WextornProxy", trace};
  Slot<NotBuilt<"AgentBridgeAPI">> agent_bridge{"AgentBridge", trace};
  Slot<NotBuilt<"LearningAssetsAPI">> learning_assets{"LearningAssets", trace};
  Slot<NotBuilt<"WorktreeAPI">> worktree{"Worktree", trace};
  Slot<NotBuilt<"SSHTunnelAPI">> ssh_tunnel{"SshTunnel", trace};
  Slot<NotBuilt<"WindowChromeAPI">> window_chrome{"WindowChrome", trace};
  Slot<NotBuilt<"PetWindowAPI">> pet_window{"PetWindow", trace};
  Slot<NotBuilt<"PaneWindowAPI">> pane_window{"PaneWindow", trace};
  Slot<NotBuilt<"MaintenanceAPI">> maintenance{"Maintenance", trace};
  Slot<NotBuilt<"NotificationsAPI">> notifications{"Notifications", trace};
  Slot<NotBuilt<"UserAttentionAPI">> user_attention{"UserAttention", trace};
  Slot<egress::EgressApprovalAPI> egress_approval{"EgressApproval", trace};
  Slot<NotBuilt<"DictationAPI">> dictation{"Dictation", trace};
  Slot<NotBuilt<"SkillImportAPI">> skill_import{"SkillImport", trace};
  Slot<NotBuilt<"CustomThemesAPI">> custom_themes{"CustomThemes", trace};
  Slot<NotBuilt<"GroupChatAPI">> groupchat{"Groupchat", trace};
  Slot<NotBuilt<"GroupChatV2API">> groupchat_v2{"GroupchatV2", trace};
  Slot<NotBuilt<"GroupchatBoot">> groupchat_boot{"GroupchatBoot", trace};
  Slot<NotBuilt<"SubagentsAPI">> subagents{"Subagents", trace};
  Slot<sidecar::hooks::HooksAPI> hooks{"Hooks", trace};
  Slot<NotBuilt<"ErrorReporterAPI">> error_reporter{"ErrorReporter", trace};
  Slot<NotBuilt<"ErrorReportingAPI">> error_reporting{"ErrorReporting", trace};
  Slot<NotBuilt<"UpdaterAPI">> updater{"Updater", trace};
  Slot<officecli::api::OfficecliAPI> officecli{"Officecli", trace};
  Slot<NotBuilt<"CliCoordinator">> cli_coordinator{"CliCoordinator", trace};
  Slot<NotBuilt<"DeliveryRegion">> delivery_region{"DeliveryRegion", trace};
  Slot<NotBuilt<"LarkCLIAPI">> larkcli{"Larkcli", trace};
  Slot<NotBuilt<"ScenarioCredsAPI">> scenario_creds{"ScenarioCreds", trace};
  Slot<NotBuilt<"CommandLineToolsAPI">> command_line_tools{"CommandLineTools", trace};
  Slot<sidecar::gatewaysecret::GatewaySecretAPI> gateway_secret{"GatewaySecret", trace};
  Slot<NotBuilt<"GitHubAPI">> github{"Github", trace};
  Slot<NotBuilt<"GitLabAPI">> gitlab{"Gitlab", trace};
  Slot<NotBuilt<"PRAutomationAPI">> pr_automation{"PrAutomation", trace};
  Slot<managedsettings::ManagedSettingsAPI> managed_settings{"ManagedSettings", trace};
  Slot<brandasset::BrandAssetAPI> brand_asset{"BrandAsset", trace};
  Slot<NotBuilt<"EnterpriseHubAPI">> enterprise_hub{"EnterpriseHub", trace};
  Slot<NotBuilt<"AgentSessionRecovery">> agent_session_recovery{"AgentSessionRecovery", trace};
  Slot<NotBuilt<"AgentAuditRuntime">> agent_audit_runtime{"AgentAuditRuntime", trace};
  Slot<NotBuilt<"AgentPolicyLoader">> agent_policy_loader{"AgentPolicyLoader", trace};
  Slot<NotBuilt<"AgentLlmCatalogAPI">> agent_llm_catalog{"AgentLlmCatalog", trace};
  Slot<NotBuilt<"AgentMcpCatalogAPI">> agent_mcp_catalog{"AgentMcpCatalog", trace};
  Slot<NotBuilt<"AgentSkillCatalogSource">> agent_skill_catalog{"AgentSkillCatalog", trace};
  Slot<NotBuilt<"UsageStatsAPI">> usage_stats{"UsageStats", trace};
  Slot<NotBuilt<"CodeRunsAPI">> code_runs{"CodeRuns", trace};
  Slot<NotBuilt<"CodeEventsAPI">> code_events{"CodeEvents", trace};
  Slot<NotBuilt<"TaskTransferAPI">> task_transfer{"TaskTransfer", trace};
  Slot<NotBuilt<"BackgroundTaskAPI">> background_tasks{"BackgroundTasks", trace};
  Slot<NotBuilt<"CodeProcessesAPI">> code_processes{"CodeProcesses", trace};
  Slot<NotBuilt<"WorkspaceLeaseAPI">> workspace_lease{"WorkspaceLease", trace};
  Slot<NotBuilt<"WorkspaceAPI">> workspace{"Workspace", trace};
  Slot<NotBuilt<"VerifierAPI">> verifier{"Verifier", trace};
  Slot<NotBuilt<"CodeDebugBundleAPI">> code_debug_bundle{"CodeDebugBundle", trace};
  Slot<NotBuilt<"FindingCoordinator">> finding_coordinator{"FindingCoordinator", trace};
  Slot<NotBuilt<"FindingLedgerAPI">> finding_ledger{"FindingLedger", trace};
  Slot<NotBuilt<"CodeDeliveryAPI">> code_delivery{"CodeDelivery", trace};
  Slot<NotBuilt<"CloudSyncAPI">> cloud_sync{"CloudSync", trace};
  Slot<NotBuilt<"HostedSessionAPI">> hosted_session{"HostedSession", trace};
  Slot<NotBuilt<"RemoteControlAPI">> remote_control{"RemoteControl", trace};
  Slot<sessionmcp::server::SessionMcpServer> session_mcp{"SessionMcp", trace};
  // The desktop's registrations in the engine's MCP registry, with the
  // managed OfficeCLI's route and registrar.
  Slot<appwiring::mcpregistration::Registration> mcp_registration{"McpRegistration", trace};
  Slot<sessionmcp::pagebridge::SessionMcpBridge> session_mcp_bridge{"SessionMcpBridge", trace};
  Slot<sessionmcp::computeruse::ComputerUseMcpBridge> computer_use_mcp_bridge{"ComputerUseMcpBridge", trace};
  Slot<NotBuilt<"BrowserPane">> browser_pane{"BrowserPane", trace};
  Slot<NotBuilt<"BrowserPaneAPI">> browser_pane_api{"BrowserPaneAPI", trace};
  Slot<NotBuilt<"BrowserGrants">> browser_grants{"BrowserGrants", trace};
  Slot<NotBuilt<"BrowserDevServers">> browser_dev_servers{"BrowserDevServers", trace};
  Slot<mcp::bundle::McpBundleAPI> mcp_bundle{"McpBundle", trace};
  Slot<NotBuilt<"ImModule">> im_module{"ImModule", trace};
  Slot<NotBuilt<"FindingDeliveryBridge">> finding_delivery_bridge{"FindingDeliveryBridge", trace};
  Slot<NotBuilt<"FindingDeliveryWorker">> finding_delivery_worker{"FindingDeliveryWorker", trace};
};

}  // namespace zolt::modulewiring
