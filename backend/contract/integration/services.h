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

#include "backend/contract/errors/result.h"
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

// The domains below have no operations of their own in this program yet;
// their services are reached only to cancel a waiting call.

class MemoryService {
 public:
  virtual ~MemoryService() = default;
  virtual Result<Empty> CancelRequests(const CancelRequest& request) = 0;
};

class EvolutionService {
 public:
  virtual ~EvolutionService() = default;
  virtual Result<Empty> CancelRequests(const CancelRequest& request) = 0;
};

class ExtensionsService {
 public:
  virtual ~ExtensionsService() = default;
  virtual Result<Empty> CancelRequests(const CancelRequest& request) = 0;
};

class McpService {
 public:
  virtual ~McpService() = default;
  virtual Result<Empty> CancelRequests(const CancelRequest& request) = 0;
};

class SkillsService {
 public:
  virtual ~SkillsService() = default;
  virtual Result<Empty> CancelRequests(const CancelRequest& request) = 0;
};

class ModelsService {
 public:
  virtual ~ModelsService() = default;
  virtual Result<Empty> CancelRequests(const CancelRequest& request) = 0;
};

class MiscService {
 public:
  virtual ~MiscService() = default;
  virtual Result<Empty> CancelRequests(const CancelRequest& request) = 0;
};

class SwarmService {
 public:
  virtual ~SwarmService() = default;
  virtual Result<Empty> CancelRequests(const CancelRequest& request) = 0;
};

class ImService {
 public:
  virtual ~ImService() = default;
  virtual Result<Empty> CancelRequests(const CancelRequest& request) = 0;
};

}  // namespace zolt::integration
