#pragma once
// The integration services the page reaches through the bound engine object:
// one interface per domain, each operation taking its request record and
// answering its result record or an error (an IntegrationError whenever the
// service produced it). Every service can cancel a call of its own domain
// that is still waiting (CancelRequests). Operations are listed
// alphabetically.
//
// Implementations live beside the modules that own each domain; the
// composition root creates them and keeps them for the life of the program.
// Thread-safety: implementations accept calls from any thread, concurrently.

#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/contract/integration/addon_records.h"
#include "backend/contract/integration/evolution_records.h"
#include "backend/contract/integration/management_records.h"
#include "backend/contract/integration/memory_records.h"
#include "backend/contract/integration/plan_records.h"
#include "backend/contract/integration/records.h"
#include "backend/contract/integration/session_records.h"

namespace zolt::integration {

class SessionService {
 public:
  virtual ~SessionService() = default;
  virtual Result<Empty> CancelRequests(const CancelRequest& request) = 0;
  virtual Result<Empty> DeleteSession(const SessionTargetRequest& request) = 0;
  virtual Result<Empty> DeleteSessionMessage(const SessionMessageRequest& request) = 0;
  virtual Result<Empty> DeleteSessionTrashEntry(const TrashEntryRequest& request) = 0;
  virtual Result<Empty> DeleteStaleSession(const DeleteStaleSessionRequest& request) = 0;
  virtual Result<SessionSummary> DuplicateSession(const SessionTargetRequest& request) = 0;
  virtual Result<SessionTrashEmptyResult> EmptySessionTrash() = 0;
  virtual Result<SessionReadResponse> GetSession(const GetSessionRequest& request) = 0;
  virtual Result<SessionStorageSummary> GetSessionStorage() = 0;
  virtual Result<SessionRowsPage> ListSessionRows(const ListSessionRowsRequest& request) = 0;
  virtual Result<SessionTrashPage> ListSessionTrash(const ListSessionTrashRequest& request) = 0;
  virtual Result<SessionListResponse> ListSessions(const ListSessionsRequest& request) = 0;
  virtual Result<StaleSessionPage> ListStaleSessions(const ListStaleSessionsRequest& request) = 0;
  virtual Result<Empty> MarkSessionRead(const SessionTargetRequest& request) = 0;
  virtual Result<SessionPatchResponse> PatchSession(const PatchSessionRequest& request) = 0;
  virtual Result<PinnedSessionOrderResult> PutPinnedSessionOrder(const PinnedSessionOrderRequest& request) = 0;
  virtual Result<WorkspacePinnedOrderResult> PutWorkspacePinnedOrder(const WorkspacePinnedOrderRequest& request) = 0;
  virtual Result<SessionPatchResponse> RenameSession(const RenameSessionRequest& request) = 0;
  virtual Result<SessionTrashRestore> RestoreSessionTrashEntry(const TrashEntryRequest& request) = 0;
  virtual Result<SessionSearchPage> SearchSessions(const SearchSessionsRequest& request) = 0;
  virtual Result<SessionSummary> SetSessionSurface(const SetSessionSurfaceRequest& request) = 0;
  virtual Result<SessionSolidifyResult> SolidifySessionMessage(const SessionMessageRequest& request) = 0;
};

class TimelineService {
 public:
  virtual ~TimelineService() = default;
  virtual Result<Empty> CancelRequests(const CancelRequest& request) = 0;
  virtual Result<SessionOpenResult> OpenSession(const OpenSessionRequest& request) = 0;
  virtual Result<SessionEventsPage> SessionEvents(const SessionEventsRequest& request) = 0;
  virtual Result<SessionEventsPage> SessionHistory(const SessionHistoryRequest& request) = 0;
  virtual Result<integration::SessionSnapshot> SessionSnapshot(const SessionSnapshotRequest& request) = 0;
};

class SessionImportService {
 public:
  virtual ~SessionImportService() = default;
  virtual Result<Empty> CancelRequests(const CancelRequest& request) = 0;
  virtual Result<SessionImportCandidatesResponse> ListSessionImportCandidates(
      const ListSessionImportCandidatesRequest& request) = 0;
  virtual Result<SessionImportReconcileResponse> ReconcileSessionImports(
      const ReconcileSessionImportsRequest& request) = 0;
  virtual Result<SessionImportResponse> StartSessionImport(const StartSessionImportRequest& request) = 0;
};

class PlansService {
 public:
  virtual ~PlansService() = default;
  virtual Result<Empty> CancelRequests(const CancelRequest& request) = 0;
  virtual Result<Empty> DeletePlan(const PlanRequest& request) = 0;
  virtual Result<ProjectPlan> GetPlan(const PlanRequest& request) = 0;
  virtual Result<PlansListResponse> ListPlans(const PlansListRequest& request) = 0;
  virtual Result<ProjectPlan> UpdatePlan(const PlanUpdateRequest& request) = 0;
};

// ListMemoryEvents, ListMemoryHighlights, RecallHits and RecallMemory answer
// lists, not records.
class MemoryService {
 public:
  virtual ~MemoryService() = default;
  virtual Result<MemoryImportCancelResponse> CancelMemoryImportJob(const MemoryImportJobRequest& request) = 0;
  virtual Result<Empty> CancelRequests(const CancelRequest& request) = 0;
  virtual Result<MemoryCreateResponse> CreateMemory(const CreateMemoryRequest& request) = 0;
  virtual Result<MemoryImportJob> CreateMemoryImportJob(const CreateMemoryImportJobRequest& request) = 0;
  virtual Result<GovernanceCockpitSnapshot> GetGovernanceCockpitSnapshot(
      const GovernanceCockpitSnapshotRequest& request) = 0;
  virtual Result<MemoryEmbedderResponse> GetMemoryEmbedder(const MemoryReadRequest& request) = 0;
  virtual Result<MemoryImportJob> GetMemoryImportJob(const MemoryImportJobRequest& request) = 0;
  virtual Result<RecallGovernanceResponse> GetRecallGovernance(const MemoryReadRequest& request) = 0;
  virtual Result<UserProfileResponse> GetUserProfile(const MemoryReadRequest& request) = 0;
  virtual Result<std::vector<MemoryEvent>> ListMemoryEvents(const ListMemoryEventsRequest& request) = 0;
  virtual Result<std::vector<MemoryHighlight>> ListMemoryHighlights(const ListMemoryHighlightsRequest& request) = 0;
  virtual Result<MemoryHighlightsPage> ListMemoryHighlightsPage(const ListMemoryHighlightsPageRequest& request) = 0;
  virtual Result<MemoryRecycleBinPage> ListMemoryRecycleBin(const ListMemoryRecycleBinRequest& request) = 0;
  virtual Result<MemoryRecycleBinPurgeResponse> PurgeMemoryRecycleBinEntry(
      const MemoryRecycleBinTargetRequest& request) = 0;
  virtual Result<UserProfileResponse> PutUserProfile(const PutUserProfileRequest& request) = 0;
  virtual Result<std::vector<RecallHit>> RecallHits(const RecallHitsRequest& request) = 0;
  virtual Result<std::vector<MemoryRecallHit>> RecallMemory(const MemoryRecallRequest& request) = 0;
  virtual Result<MemoryRecycleBinRestoreResponse> RestoreMemoryRecycleBinEntry(
      const MemoryRecycleBinTargetRequest& request) = 0;
  virtual Result<MemoryScopeResponse> SetMemoryScope(const SetMemoryScopeRequest& request) = 0;
};

// ListEvolutionRunsBySession answers a list, not a record.
class EvolutionService {
 public:
  virtual ~EvolutionService() = default;
  virtual Result<Empty> CancelRequests(const CancelRequest& request) = 0;
  virtual Result<AutoResearchProjectMutationResponse> DispatchAutoResearchProject(
      const AutoResearchProjectDispatchRequest& request) = 0;
  virtual Result<EvolutionCommandExecuteResult> ExecuteEvolutionCommand(
      const EvolutionCommandExecuteRequest& request) = 0;
  virtual Result<AutoResearchProjectCapabilities> GetAutoResearchCapabilities(const EvolutionReadRequest& request) = 0;
  virtual Result<AutoResearchProjectDetailResponse> GetAutoResearchProject(
      const AutoResearchProjectRequest& request) = 0;
  virtual Result<AutoResearchSetupSnapshot> GetAutoResearchSetup(const EvolutionReadRequest& request) = 0;
  virtual Result<EvolutionAssetMap> GetEvolutionAssetMap(const EvolutionAssetMapRequest& request) = 0;
  virtual Result<EvolutionGraph> GetEvolutionGraph(const EvolutionGraphRequest& request) = 0;
  virtual Result<PackAdviceSnapshot> GetEvolutionPackAdvice(const EvolutionReadRequest& request) = 0;
  virtual Result<EvolutionRunContext> GetEvolutionRun(const EvolutionRunRequest& request) = 0;
  virtual Result<SavingsAggregate> GetEvolutionSavings(const EvolutionReadRequest& request) = 0;
  virtual Result<EvolutionSnapshot> GetEvolutionSnapshot(const EvolutionReadRequest& request) = 0;
  virtual Result<AutoResearchProjectListResponse> ListAutoResearchProjects(const EvolutionReadRequest& request) = 0;
  virtual Result<EvolutionCapsulesPage> ListEvolutionCapsules(const EvolutionListRequest& request) = 0;
  virtual Result<EvolutionEventsPage> ListEvolutionEvents(const EvolutionListRequest& request) = 0;
  virtual Result<EvolutionGenesPage> ListEvolutionGenes(const EvolutionListRequest& request) = 0;
  virtual Result<std::vector<EvolutionRunSummary>> ListEvolutionRunsBySession(
      const EvolutionRunsBySessionRequest& request) = 0;
  virtual Result<EvolutionCommandValidateResult> ValidateEvolutionCommand(
      const EvolutionCommandValidateRequest& request) = 0;
};

class ExtensionsService {
 public:
  virtual ~ExtensionsService() = default;
  virtual Result<ExtensionBulkDisableResponse> BulkDisableExtensions(const ExtensionsReadRequest& request) = 0;
  virtual Result<Empty> CancelRequests(const CancelRequest& request) = 0;
  virtual Result<ExtensionMutationResponse> DeleteExtension(const ExtensionNameRequest& request) = 0;
  virtual Result<ExtensionSettingsResponse> GetExtensionSettings(const ExtensionNameRequest& request) = 0;
  virtual Result<ExtensionsListResponse> ListExtensions(const ExtensionsReadRequest& request) = 0;
  virtual Result<ExtensionSettingsUpdateResponse> PutExtensionSettings(const ExtensionSettingsUpdateRequest& request) = 0;
  virtual Result<ExtensionReloadResponse> ReloadExtension(const ExtensionNameRequest& request) = 0;
  virtual Result<ExtensionToggleResponse> SetExtensionEnabled(const ExtensionToggleRequest& request) = 0;
};

class McpService {
 public:
  virtual ~McpService() = default;
  virtual Result<McpToolCallResult> CallMcpTool(const McpToolCallRequest& request) = 0;
  virtual Result<Empty> CancelRequests(const CancelRequest& request) = 0;
  virtual Result<McpMutationResponse> DeleteMcpServer(const McpServerRequest& request) = 0;
  virtual Result<McpEnterpriseStatusResponse> GetEnterpriseMcpStatus(const McpReadRequest& request) = 0;
  virtual Result<McpServerDetail> GetMcpServer(const McpServerRequest& request) = 0;
  virtual Result<McpToolsResponse> ListMcpServerTools(const McpServerRequest& request) = 0;
  virtual Result<McpListResponse> ListMcpServers(const McpReadRequest& request) = 0;
  virtual Result<McpReloadResponse> ReloadMcp(const McpReadRequest& request) = 0;
  virtual Result<McpTestResult> TestMcpServer(const McpServerRequest& request) = 0;
  virtual Result<McpMutationResponse> UpsertMcpServer(const McpUpsertRequest& request) = 0;
};

class SkillsService {
 public:
  virtual ~SkillsService() = default;
  virtual Result<Empty> CancelRequests(const CancelRequest& request) = 0;
  virtual Result<SkillMutationResponse> DeleteSkill(const SkillDetailRequest& request) = 0;
  virtual Result<SkillDetail> GetSkill(const SkillDetailRequest& request) = 0;
  virtual Result<SkillListResponse> ListSkills(const SkillsReadRequest& request) = 0;
  virtual Result<SkillMutationResponse> UpsertSkill(const SkillUpsertRequest& request) = 0;
};

class ModelsService {
 public:
  virtual ~ModelsService() = default;
  virtual Result<Empty> CancelRequests(const CancelRequest& request) = 0;
  virtual Result<ConfigListResponse> GetConfig(const ModelsReadRequest& request) = 0;
  virtual Result<RouterSettingsSnapshot> GetRouterSettings(const ModelsReadRequest& request) = 0;
  virtual Result<EnginesResponse> ListEngines(const EnginesRequest& request) = 0;
  virtual Result<ModelsListResponse> ListModels(const ModelsReadRequest& request) = 0;
  virtual Result<ConfigWriteResponse> PutConfig(const ConfigWriteRequest& request) = 0;
  virtual Result<RouterSettingsWriteResponse> PutRouterSettings(const RouterSettingsPatchRequest& request) = 0;
  virtual Result<ModelsReloadResult> ReloadModels(const ModelsReadRequest& request) = 0;
};

class MiscService {
 public:
  virtual ~MiscService() = default;
  virtual Result<Empty> CancelRequests(const CancelRequest& request) = 0;
  virtual Result<CompleteResponse> Complete(const CompleteRequest& request) = 0;
  virtual Result<RunningTasksResponse> GetRunningTasks(const RunningTasksRequest& request) = 0;
  virtual Result<TranscriptRecoveryResponse> GetTranscriptRecovery(const TranscriptRecoveryRequest& request) = 0;
  virtual Result<ScheduledTasksResponse> ListScheduledTasks(const ScheduledTasksReadRequest& request) = 0;
  virtual Result<SystemBrowserInstancesResponse> ListSystemBrowserInstances(const SystemBrowserReadRequest& request) = 0;
};

// ListTasks answers the peer tasks as a list, not inside a record.
class SwarmService {
 public:
  virtual ~SwarmService() = default;
  virtual Result<LanSwarmSnapshot> ApproveLanPairing(const LanPairingRequest& request) = 0;
  virtual Result<LanSwarmSnapshot> CancelLanPairing(const LanPairingRequest& request) = 0;
  virtual Result<Empty> CancelRequests(const CancelRequest& request) = 0;
  virtual Result<CreateBacklogTaskResponse> CreateBacklogTask(const CreateBacklogTaskRequest& request) = 0;
  virtual Result<DispatchTaskResponse> DispatchTask(const DispatchTaskRequest& request) = 0;
  virtual Result<SwarmBacklogResponse> GetBacklog(const SwarmReadRequest& request) = 0;
  virtual Result<SwarmConsentResponse> GetConsent(const SwarmReadRequest& request) = 0;
  virtual Result<EmergenceReport> GetEmergence(const SwarmReadRequest& request) = 0;
  virtual Result<LanSwarmSnapshot> GetLanSnapshot(const SwarmReadRequest& request) = 0;
  virtual Result<SwarmSnapshot> GetSnapshot(const SwarmReadRequest& request) = 0;
  virtual Result<std::vector<PeerTaskView>> ListTasks(const SwarmReadRequest& request) = 0;
  virtual Result<SwarmConsentResponse> PutConsent(const SwarmConsentPatchRequest& request) = 0;
  virtual Result<LanSwarmSnapshot> RejectLanPairing(const LanPairingRequest& request) = 0;
  virtual Result<LanSwarmSnapshot> RemoveTrustedLanPeer(const LanTrustedPeerRequest& request) = 0;
  virtual Result<LanSwarmSnapshot> RescanLanPeers(const SwarmReadRequest& request) = 0;
  virtual Result<LanSwarmSnapshot> SetLanEnabled(const LanEnableRequest& request) = 0;
  virtual Result<LanSwarmSnapshot> StartLanPairing(const LanCandidateRequest& request) = 0;
};

class ImService {
 public:
  virtual ~ImService() = default;
  virtual Result<Empty> CancelRequests(const CancelRequest& request) = 0;
  virtual Result<ImProactiveTestResponse> CheckProactiveTest(const ImProactiveTestRequest& request) = 0;
  virtual Result<Empty> DeleteSticker(const ImStickerDeleteRequest& request) = 0;
  virtual Result<ImStickerImage> GetStickerImage(const ImStickerImageRequest& request) = 0;
  virtual Result<ImStickerRow> ImportSticker(const ImStickerImportRequest& request) = 0;
  virtual Result<ImProactiveRecordsResponse> ListProactiveRecords(const ImProactiveRecordsRequest& request) = 0;
  virtual Result<ImStickerLibrarySnapshot> ListStickers(const ImStickerReadRequest& request) = 0;
  virtual Result<ImPurgeReport> PurgeInstance(const ImInstancePurgeRequest& request) = 0;
  virtual Result<ImProactiveTestResponse> SendProactiveTest(const ImProactiveTestRequest& request) = 0;
  virtual Result<Empty> SetStickerLibrary(const ImStickerLibrarySettingsRequest& request) = 0;
};

}  // namespace zolt::integration
