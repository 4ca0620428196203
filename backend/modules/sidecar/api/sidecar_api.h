#pragma once
// The page's window on the engine process: where the engine listens and with
// which token, what state it is in, facts for the diagnostics screen, and the
// few controls the page may use (restart, leaving safe mode with a full boot,
// resolving a data-directory collision). It is also the page's typed road to
// the engine's integration services: one member per service operation, each
// forwarding the page's request record unchanged to the wired service of its
// domain and answering that service's result and error unchanged, and one
// CancelRequests for every domain. Every member is a bound method the page
// reaches through the binding registry, which runs it under the binding guard
// labelled "SidecarAPI.<Member>".
//
//   api::SidecarAPI sidecar(port, [&](std::string_view phase) { boot_phases.Mark(phase); });
//   sidecar.SetServices({.session = &sessions, .timeline = &timeline});
//   bindings::Bindings registry(logger, {bindings::Bind(&sidecar)}, {});
//   // "bindings.SidecarAPI.SidecarStatus" -> {"kind":"running","pid":4242,...}
//   // "bindings.SidecarAPI.DeleteSession" ({"session_id":"s1"}) -> {}
//
// The read members never fail; with no port they answer empty records, empty
// lists or null. GatewayEndpoint, SidecarStatus and the three control members
// need the port: without one they panic, and the guard answers the empty
// result (the control members also its "failed internally" error). Of the
// status and control members only SidecarRestart, SidecarRetryFullBoot and
// SidecarResolveDataDirCollision return an error, and only the restart's.
// An integration member whose service is not wired answers the "unavailable"
// IntegrationError of RequireService and reaches nothing.
//
// Thread-safety: members may run concurrently with each other and with the
// supervisor. SetServices is called once, before the page can call any
// member; nothing else changes after construction.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/clock/clock.h"
#include "backend/contract/errors/result.h"
#include "backend/contract/integration/records.h"
#include "backend/contract/integration/services.h"
#include "backend/contract/integration/session_records.h"
#include "backend/modules/sidecar/api/dto.h"
#include "backend/modules/sidecar/service/port.h"

namespace zolt::shell::bindings {
template <typename T>
struct TypeDescription;
}

namespace zolt::sidecar::api {

// The integration services the facade forwards to, one per domain, in this
// order; none is owned here, and each may be null (not wired). The label of
// each, given beside it, names the service in the "not wired" error and is
// its domain for CancelRequests.
struct SidecarServices {
  integration::SessionService* session = nullptr;               // "session"
  integration::TimelineService* timeline = nullptr;             // "timeline"
  integration::SessionImportService* session_import = nullptr;  // "sessionImport"
  integration::MemoryService* memory = nullptr;                 // "memory"
  integration::EvolutionService* evolution = nullptr;           // "evolution"
  integration::ExtensionsService* extensions = nullptr;         // "extensions"
  integration::McpService* mcp = nullptr;                       // "mcp"
  integration::SkillsService* skills = nullptr;                 // "skills"
  integration::ModelsService* models = nullptr;                 // "models"
  integration::PlansService* plans = nullptr;                   // "plans"
  integration::MiscService* misc = nullptr;                     // "misc"
  integration::SwarmService* swarm = nullptr;                   // "swarm"
  integration::ImService* im = nullptr;                         // "im"
};

// No error when `service` is not null. Otherwise the IntegrationError
// {"code":"unavailable","message":"<label> integration service is not wired",
// "retryable":true[,"request_id":<request_id trimmed>]}.
Result<void> RequireService(const void* service, std::string_view label, std::string_view request_id);

// The facade answers the operations of the service interfaces it derives
// from, so it could be handed to itself as one of them (memory = &facade), and
// its members would then call themselves without end; SetServices clears every
// such field (SanitizeSelfInjection).
class SidecarAPI final : public integration::SessionService,
                         public integration::TimelineService,
                         public integration::SessionImportService,
                         public integration::MemoryService,
                         public integration::EvolutionService,
                         public integration::ExtensionsService,
                         public integration::McpService,
                         public integration::SkillsService,
                         public integration::ModelsService,
                         public integration::PlansService,
                         public integration::MiscService,
                         public integration::SwarmService,
                         public integration::ImService {
 public:
  // Marks a boot phase ("endpoint_first_call", "endpoint_first_return"); the
  // recorder keeps only the first mark of a name. Called on the page call's
  // thread.
  using PhaseMark = std::function<void(std::string_view phase)>;

  // `lifecycle` may be null (see above); `mark_phase` may be empty. `clock`
  // (not owned) dates the boot-shell and silence durations.
  explicit SidecarAPI(std::shared_ptr<service::Supervisor> lifecycle, PhaseMark mark_phase = {},
                      const clock::Clock& clock = clock::System());

  // {"http_base","ws_url","token"[,"cache_scope"]}: the token only while the
  // engine serves ("" when it runs without authentication, else null). May
  // wait up to about 8 s for the supervisor's first decision.
  service::Endpoint GatewayEndpoint() const;
  // The current status; probes the engine's version (at most 4 s) while it
  // runs.
  SidecarStatusDto SidecarStatus() const;
  SidecarInfoDto SidecarInfo() const;
  std::vector<SidecarInstanceDto> SidecarInstances() const;
  // Oldest first.
  std::vector<SidecarEventDto> SidecarEvents() const;
  // One health probe of the engine.
  ReadinessProbeDto SidecarProbeReadiness() const;
  // Restarts the engine and answers the fresh status; blocks until the
  // supervisor's restart returns. Error: the restart's, unchanged.
  Result<SidecarStatusDto> SidecarRestart() const;
  // Clears safe boot, so the next spawn is a full boot, then restarts as
  // SidecarRestart. Safe boot stays cleared when the restart fails.
  Result<SidecarStatusDto> SidecarRetryFullBoot() const;
  // The foreign engine on this agent home, or none.
  std::optional<DataDirCollisionDto> SidecarDataDirCollision() const;
  // Evicts that foreign engine, then restarts as SidecarRestart.
  Result<SidecarStatusDto> SidecarResolveDataDirCollision() const;
  // The governed settings that wait for a restart.
  std::vector<std::string> GovernedRestartPending() const;
  // Egress routing for the page (egress_members.cpp): the gateway's status,
  // its restart (the engine restarts with it; errors: "sidecar supervisor
  // unavailable" without a supervisor, or the restart's), and the recent
  // egress decisions kept in the agent home.
  EgressGatewayStatusDto EgressGatewayStatus() const;
  Result<EgressGatewayStatusDto> EgressGatewayRestart() const;
  sidecar::egress::EgressDiagReport EgressRecentDecisions() const;

  // Stores `services` with every field that designates this very object
  // cleared (SanitizeSelfInjection). Call once, before any member runs.
  void SetServices(const SidecarServices& services);

  // The session domain ("session").
  Result<integration::Empty> DeleteSession(const integration::SessionTargetRequest& request) override;
  Result<integration::Empty> DeleteSessionMessage(const integration::SessionMessageRequest& request) override;
  Result<integration::Empty> DeleteSessionTrashEntry(const integration::TrashEntryRequest& request) override;
  Result<integration::Empty> DeleteStaleSession(const integration::DeleteStaleSessionRequest& request) override;
  Result<integration::SessionSummary> DuplicateSession(const integration::SessionTargetRequest& request) override;
  Result<integration::SessionTrashEmptyResult> EmptySessionTrash() override;
  Result<integration::SessionReadResponse> GetSession(const integration::GetSessionRequest& request) override;
  Result<integration::SessionStorageSummary> GetSessionStorage() override;
  Result<integration::SessionRowsPage> ListSessionRows(const integration::ListSessionRowsRequest& request) override;
  Result<integration::SessionTrashPage> ListSessionTrash(const integration::ListSessionTrashRequest& request) override;
  Result<integration::SessionListResponse> ListSessions(const integration::ListSessionsRequest& request) override;
  Result<integration::StaleSessionPage> ListStaleSessions(const integration::ListStaleSessionsRequest& request) override;
  Result<integration::Empty> MarkSessionRead(const integration::SessionTargetRequest& request) override;
  Result<integration::SessionPatchResponse> PatchSession(const integration::PatchSessionRequest& request) override;
  Result<integration::PinnedSessionOrderResult> PutPinnedSessionOrder(
      const integration::PinnedSessionOrderRequest& request) override;
  Result<integration::WorkspacePinnedOrderResult> PutWorkspacePinnedOrder(
      const integration::WorkspacePinnedOrderRequest& request) override;
  Result<integration::SessionPatchResponse> RenameSession(const integration::RenameSessionRequest& request) override;
  Result<integration::SessionTrashRestore> RestoreSessionTrashEntry(
      const integration::TrashEntryRequest& request) override;
  Result<integration::SessionSearchPage> SearchSessions(const integration::SearchSessionsRequest& request) override;
  Result<integration::SessionSummary> SetSessionSurface(const integration::SetSessionSurfaceRequest& request) override;
  Result<integration::SessionSolidifyResult> SolidifySessionMessage(
      const integration::SessionMessageRequest& request) override;

  // The timeline domain ("timeline").
  Result<integration::SessionEventsPage> SessionEvents(const integration::SessionEventsRequest& request) override;
  Result<integration::SessionEventsPage> SessionHistory(const integration::SessionHistoryRequest& request) override;
  Result<integration::SessionOpenResult> OpenSession(const integration::OpenSessionRequest& request) override;
  Result<integration::SessionSnapshot> SessionSnapshot(const integration::SessionSnapshotRequest& request) override;

  // The session-import domain ("sessionImport").
  Result<integration::SessionImportCandidatesResponse> ListSessionImportCandidates(
      const integration::ListSessionImportCandidatesRequest& request) override;
  Result<integration::SessionImportReconcileResponse> ReconcileSessionImports(
      const integration::ReconcileSessionImportsRequest& request) override;
  Result<integration::SessionImportResponse> StartSessionImport(
      const integration::StartSessionImportRequest& request) override;

  // The memory domain ("memory"); the members live in memory_members.cpp.
  Result<integration::MemoryImportCancelResponse> CancelMemoryImportJob(
      const integration::MemoryImportJobRequest& request) override;
  Result<integration::MemoryCreateResponse> CreateMemory(const integration::CreateMemoryRequest& request) override;
  Result<integration::MemoryImportJob> CreateMemoryImportJob(
      const integration::CreateMemoryImportJobRequest& request) override;
  Result<integration::GovernanceCockpitSnapshot> GetGovernanceCockpitSnapshot(
      const integration::GovernanceCockpitSnapshotRequest& request) override;
  Result<integration::MemoryEmbedderResponse> GetMemoryEmbedder(const integration::MemoryReadRequest& request) override;
  Result<integration::MemoryImportJob> GetMemoryImportJob(const integration::MemoryImportJobRequest& request) override;
  Result<integration::RecallGovernanceResponse> GetRecallGovernance(
      const integration::MemoryReadRequest& request) override;
  Result<integration::UserProfileResponse> GetUserProfile(const integration::MemoryReadRequest& request) override;
  Result<std::vector<integration::MemoryEvent>> ListMemoryEvents(
      const integration::ListMemoryEventsRequest& request) override;
  Result<std::vector<integration::MemoryHighlight>> ListMemoryHighlights(
      const integration::ListMemoryHighlightsRequest& request) override;
  Result<integration::MemoryHighlightsPage> ListMemoryHighlightsPage(
      const integration::ListMemoryHighlightsPageRequest& request) override;
  Result<integration::UserProfileResponse> PutUserProfile(const integration::PutUserProfileRequest& request) override;
  Result<std::vector<integration::RecallHit>> RecallHits(const integration::RecallHitsRequest& request) override;
  Result<std::vector<integration::MemoryRecallHit>> RecallMemory(
      const integration::MemoryRecallRequest& request) override;
  Result<integration::MemoryScopeResponse> SetMemoryScope(const integration::SetMemoryScopeRequest& request) override;
  Result<integration::MemoryRecycleBinPage> ListMemoryRecycleBin(
      const integration::ListMemoryRecycleBinRequest& request) override;
  Result<integration::MemoryRecycleBinRestoreResponse> RestoreMemoryRecycleBinEntry(
      const integration::MemoryRecycleBinTargetRequest& request) override;
  Result<integration::MemoryRecycleBinPurgeResponse> PurgeMemoryRecycleBinEntry(
      const integration::MemoryRecycleBinTargetRequest& request) override;

  // The evolution and auto-research domain ("evolution"); the members live in
  // evolution_members.cpp.
  Result<integration::EvolutionSnapshot> GetEvolutionSnapshot(const integration::EvolutionReadRequest& request) override;
  Result<integration::EvolutionGenesPage> ListEvolutionGenes(const integration::EvolutionListRequest& request) override;
  Result<integration::EvolutionCapsulesPage> ListEvolutionCapsules(
      const integration::EvolutionListRequest& request) override;
  Result<integration::EvolutionEventsPage> ListEvolutionEvents(const integration::EvolutionListRequest& request) override;
  Result<integration::EvolutionGraph> GetEvolutionGraph(const integration::EvolutionGraphRequest& request) override;
  Result<integration::EvolutionAssetMap> GetEvolutionAssetMap(
      const integration::EvolutionAssetMapRequest& request) override;
  Result<integration::PackAdviceSnapshot> GetEvolutionPackAdvice(
      const integration::EvolutionReadRequest& request) override;
  Result<integration::SavingsAggregate> GetEvolutionSavings(const integration::EvolutionReadRequest& request) override;
  Result<std::vector<integration::EvolutionRunSummary>> ListEvolutionRunsBySession(
      const integration::EvolutionRunsBySessionRequest& request) override;
  Result<integration::EvolutionRunContext> GetEvolutionRun(const integration::EvolutionRunRequest& request) override;
  Result<integration::EvolutionCommandValidateResult> ValidateEvolutionCommand(
      const integration::EvolutionCommandValidateRequest& request) override;
  Result<integration::EvolutionCommandExecuteResult> ExecuteEvolutionCommand(
      const integration::EvolutionCommandExecuteRequest& request) override;
  Result<integration::AutoResearchProjectCapabilities> GetAutoResearchCapabilities(
      const integration::EvolutionReadRequest& request) override;
  Result<integration::AutoResearchProjectListResponse> ListAutoResearchProjects(
      const integration::EvolutionReadRequest& request) override;
  Result<integration::AutoResearchProjectDetailResponse> GetAutoResearchProject(
      const integration::AutoResearchProjectRequest& request) override;
  Result<integration::AutoResearchProjectMutationResponse> DispatchAutoResearchProject(
      const integration::AutoResearchProjectDispatchRequest& request) override;
  Result<integration::AutoResearchSetupSnapshot> GetAutoResearchSetup(
      const integration::EvolutionReadRequest& request) override;

  // The extensions domain ("extensions").
  Result<integration::ExtensionsListResponse> ListExtensions(
      const integration::ExtensionsReadRequest& request) override;
  Result<integration::ExtensionToggleResponse> SetExtensionEnabled(
      const integration::ExtensionToggleRequest& request) override;
  Result<integration::ExtensionMutationResponse> DeleteExtension(
      const integration::ExtensionNameRequest& request) override;
  Result<integration::ExtensionReloadResponse> ReloadExtension(
      const integration::ExtensionNameRequest& request) override;
  Result<integration::ExtensionSettingsResponse> GetExtensionSettings(
      const integration::ExtensionNameRequest& request) override;
  Result<integration::ExtensionSettingsUpdateResponse> PutExtensionSettings(
      const integration::ExtensionSettingsUpdateRequest& request) override;
  Result<integration::ExtensionBulkDisableResponse> BulkDisableExtensions(
      const integration::ExtensionsReadRequest& request) override;

  // The MCP domain ("mcp").
  Result<integration::McpEnterpriseStatusResponse> GetEnterpriseMcpStatus(
      const integration::McpReadRequest& request) override;
  Result<integration::McpReloadResponse> ReloadMcp(const integration::McpReadRequest& request) override;
  Result<integration::McpListResponse> ListMcpServers(const integration::McpReadRequest& request) override;
  Result<integration::McpMutationResponse> UpsertMcpServer(const integration::McpUpsertRequest& request) override;
  Result<integration::McpServerDetail> GetMcpServer(const integration::McpServerRequest& request) override;
  Result<integration::McpMutationResponse> DeleteMcpServer(const integration::McpServerRequest& request) override;
  Result<integration::McpTestResult> TestMcpServer(const integration::McpServerRequest& request) override;
  Result<integration::McpToolsResponse> ListMcpServerTools(const integration::McpServerRequest& request) override;
  Result<integration::McpToolCallResult> CallMcpTool(const integration::McpToolCallRequest& request) override;

  // The skills domain ("skills").
  Result<integration::SkillListResponse> ListSkills(const integration::SkillsReadRequest& request) override;
  Result<integration::SkillMutationResponse> UpsertSkill(const integration::SkillUpsertRequest& request) override;
  Result<integration::SkillDetail> GetSkill(const integration::SkillDetailRequest& request) override;
  Result<integration::SkillMutationResponse> DeleteSkill(const integration::SkillDetailRequest& request) override;

  // The models domain ("models").
  Result<integration::ConfigListResponse> GetConfig(const integration::ModelsReadRequest& request) override;
  Result<integration::ConfigWriteResponse> PutConfig(const integration::ConfigWriteRequest& request) override;
  Result<integration::ModelsListResponse> ListModels(const integration::ModelsReadRequest& request) override;
  Result<integration::ModelsReloadResult> ReloadModels(const integration::ModelsReadRequest& request) override;
  Result<integration::RouterSettingsSnapshot> GetRouterSettings(const integration::ModelsReadRequest& request) override;
  Result<integration::RouterSettingsWriteResponse> PutRouterSettings(
      const integration::RouterSettingsPatchRequest& request) override;
  Result<integration::EnginesResponse> ListEngines(const integration::EnginesRequest& request) override;

  // The plans domain ("plans").
  Result<integration::PlansListResponse> ListPlans(const integration::PlansListRequest& request) override;
  Result<integration::ProjectPlan> GetPlan(const integration::PlanRequest& request) override;
  Result<integration::ProjectPlan> UpdatePlan(const integration::PlanUpdateRequest& request) override;
  Result<integration::Empty> DeletePlan(const integration::PlanRequest& request) override;

  // The miscellany domain ("misc").
  Result<integration::CompleteResponse> Complete(const integration::CompleteRequest& request) override;
  Result<integration::RunningTasksResponse> GetRunningTasks(const integration::RunningTasksRequest& request) override;
  Result<integration::TranscriptRecoveryResponse> GetTranscriptRecovery(
      const integration::TranscriptRecoveryRequest& request) override;
  Result<integration::ScheduledTasksResponse> ListScheduledTasks(
      const integration::ScheduledTasksReadRequest& request) override;
  Result<integration::SystemBrowserInstancesResponse> ListSystemBrowserInstances(
      const integration::SystemBrowserReadRequest& request) override;

  // The swarm domain ("swarm").
  Result<integration::SwarmBacklogResponse> GetBacklog(const integration::SwarmReadRequest& request) override;
  Result<integration::CreateBacklogTaskResponse> CreateBacklogTask(
      const integration::CreateBacklogTaskRequest& request) override;
  Result<integration::SwarmConsentResponse> GetConsent(const integration::SwarmReadRequest& request) override;
  Result<integration::EmergenceReport> GetEmergence(const integration::SwarmReadRequest& request) override;
  Result<integration::LanSwarmSnapshot> ApproveLanPairing(const integration::LanPairingRequest& request) override;
  Result<integration::LanSwarmSnapshot> CancelLanPairing(const integration::LanPairingRequest& request) override;
  Result<integration::DispatchTaskResponse> DispatchTask(const integration::DispatchTaskRequest& request) override;
  Result<integration::LanSwarmSnapshot> GetLanSnapshot(const integration::SwarmReadRequest& request) override;
  Result<integration::SwarmSnapshot> GetSnapshot(const integration::SwarmReadRequest& request) override;
  Result<std::vector<integration::PeerTaskView>> ListTasks(const integration::SwarmReadRequest& request) override;
  Result<integration::SwarmConsentResponse> PutConsent(const integration::SwarmConsentPatchRequest& request) override;
  Result<integration::LanSwarmSnapshot> RejectLanPairing(const integration::LanPairingRequest& request) override;
  Result<integration::LanSwarmSnapshot> RemoveTrustedLanPeer(
      const integration::LanTrustedPeerRequest& request) override;
  Result<integration::LanSwarmSnapshot> RescanLanPeers(const integration::SwarmReadRequest& request) override;
  Result<integration::LanSwarmSnapshot> SetLanEnabled(const integration::LanEnableRequest& request) override;
  Result<integration::LanSwarmSnapshot> StartLanPairing(const integration::LanCandidateRequest& request) override;

  // The messaging domain ("im").
  Result<integration::ImProactiveTestResponse> CheckProactiveTest(
      const integration::ImProactiveTestRequest& request) override;
  Result<integration::ImProactiveTestResponse> SendProactiveTest(
      const integration::ImProactiveTestRequest& request) override;
  Result<integration::Empty> DeleteSticker(const integration::ImStickerDeleteRequest& request) override;
  Result<integration::ImStickerImage> GetStickerImage(const integration::ImStickerImageRequest& request) override;
  Result<integration::ImStickerRow> ImportSticker(const integration::ImStickerImportRequest& request) override;
  Result<integration::ImProactiveRecordsResponse> ListProactiveRecords(
      const integration::ImProactiveRecordsRequest& request) override;
  Result<integration::ImStickerLibrarySnapshot> ListStickers(const integration::ImStickerReadRequest& request) override;
  Result<integration::ImPurgeReport> PurgeInstance(const integration::ImInstancePurgeRequest& request) override;
  Result<integration::Empty> SetStickerLibrary(const integration::ImStickerLibrarySettingsRequest& request) override;

  // Cancels the call waiting under the request id in the domain named by the
  // trimmed `domain` (exactly one of the labels of SidecarServices; any other
  // text fails "invalid_argument" "domain is required and must name one typed
  // integration domain"), through that domain's service, which must be wired.
  // An id that is not pending is no error.
  Result<integration::Empty> CancelRequests(const integration::CancelRequest& request) override;

  // The type "SidecarAPI" and its members above, for the binding registry.
  static shell::bindings::TypeDescription<SidecarAPI> Describe();

 private:
  friend SidecarStatusDto StatusDtoFor(const SidecarAPI& api, const sidecar::SidecarStatus* status);

  SidecarStatusDto StatusDto(const service::Status& status) const;
  std::optional<std::string> BinaryVersionOrNil() const;
  // SidecarStatus under its own guard: a panic there leaves the empty status.
  SidecarStatusDto GuardedStatus() const;
  // The port, which the members that need it require.
  service::Supervisor& Port() const;

  const std::shared_ptr<service::Supervisor> lifecycle_;
  const PhaseMark mark_phase_;
  const clock::Clock& clock_;
  SidecarServices services_{};  // Written once by SetServices, before the page can call.
};

// A copy of `services` in which every field that designates `facade` itself
// (the same object, through any of the service interfaces) is null; fields
// holding another SidecarAPI stay.
SidecarServices SanitizeSelfInjection(const SidecarAPI& facade, SidecarServices services);

// The page's form of a supervisor status value, converted with the registered
// status converter: kind "idle" when `status` is null or no converter is
// registered. The app host sends it with every status change.
SidecarStatusDto StatusDtoFor(const SidecarAPI& api, const sidecar::SidecarStatus* status);

}  // namespace zolt::sidecar::api
