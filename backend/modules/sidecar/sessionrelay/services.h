#pragma once
// The session, timeline and session-import services: each operation checks
// its identifiers, registers its request id with its time limit in its
// domain's registry, relays one call to the engine through the kit and
// decodes the reply. Every failure is an IntegrationError carrying the
// trimmed request id; a missing identifier is "invalid_argument" and reaches
// no engine. Each operation runs under the binding guard labelled with its
// domain ("IntegrationSessionAPI.", "IntegrationTimelineAPI.",
// "IntegrationSessionImportAPI.") and its name, so a panic comes back as an
// error instead of ending the program.
//
//   auto relay = relay::NewIntegrationRelay(&supervisor);
//   sessionrelay::SessionService sessions(relay.get());
//   auto page = sessions.ListSessions({.limit = 50, .etag = last_etag, .request_id = "r1"});
//   if (page && page->not_modified) { /* keep what the page shows */ }
//
// Thread-safety: any thread; calls block on their caller's thread until the
// answer is read, the time limit passes or CancelRequests ends them. The
// relay (may be null: every call fails "unavailable") outlives the service.

#include "backend/contract/errors/result.h"
#include "backend/contract/integration/records.h"
#include "backend/contract/integration/session_records.h"
#include "backend/modules/sidecar/kit/kit.h"
#include "backend/modules/sidecar/relay/gateway_http_relay.h"

namespace zolt::sidecar::sessionrelay {

class SessionService {
 public:
  explicit SessionService(relay::GatewayHTTPRelay* relay) : relay_(relay), store_(relay) {}

  // Sends the etag as If-None-Match; a 304 answer gives not_modified, the
  // request's limit and the answer's ETag (else the etag sent).
  Result<integration::SessionListResponse> ListSessions(const integration::ListSessionsRequest& request);
  Result<integration::SessionReadResponse> GetSession(const integration::GetSessionRequest& request);
  // A patch that sets the name is a title rename (RenameSession) and needs a
  // request id; any other patch goes to the engine as it is.
  Result<integration::SessionPatchResponse> PatchSession(const integration::PatchSessionRequest& request);
  // A title rename needs the session title rewriter, which this program does
  // not wire: a valid request fails "unavailable", retryable.
  Result<integration::SessionPatchResponse> RenameSession(const integration::RenameSessionRequest& request);
  Result<integration::Empty> DeleteSession(const integration::SessionTargetRequest& request);
  Result<integration::SessionSummary> DuplicateSession(const integration::SessionTargetRequest& request);
  Result<integration::Empty> DeleteSessionMessage(const integration::SessionMessageRequest& request);
  Result<integration::SessionSolidifyResult> SolidifySessionMessage(const integration::SessionMessageRequest& request);
  Result<integration::Empty> MarkSessionRead(const integration::SessionTargetRequest& request);
  Result<integration::SessionSummary> SetSessionSurface(const integration::SetSessionSurfaceRequest& request);
  Result<integration::PinnedSessionOrderResult> PutPinnedSessionOrder(
      const integration::PinnedSessionOrderRequest& request);
  Result<integration::SessionRowsPage> ListSessionRows(const integration::ListSessionRowsRequest& request);
  Result<integration::SessionSearchPage> SearchSessions(const integration::SearchSessionsRequest& request);
  Result<integration::SessionStorageSummary> GetSessionStorage();
  Result<integration::SessionTrashPage> ListSessionTrash(const integration::ListSessionTrashRequest& request);
  Result<integration::SessionTrashEmptyResult> EmptySessionTrash();
  Result<integration::Empty> DeleteSessionTrashEntry(const integration::TrashEntryRequest& request);
  Result<integration::SessionTrashRestore> RestoreSessionTrashEntry(const integration::TrashEntryRequest& request);
  Result<integration::StaleSessionPage> ListStaleSessions(const integration::ListStaleSessionsRequest& request);
  Result<integration::Empty> DeleteStaleSession(const integration::DeleteStaleSessionRequest& request);
  Result<integration::WorkspacePinnedOrderResult> PutWorkspacePinnedOrder(
      const integration::WorkspacePinnedOrderRequest& request);

  // Ends the call registered under the trimmed request id in this domain, if
  // any; the record's domain is not read (the caller has chosen this service
  // by it). Always succeeds.
  Result<integration::Empty> CancelRequests(const integration::CancelRequest& request);

 private:
  relay::GatewayHTTPRelay* relay_;
  kit::RelayStore store_;
};

class TimelineService {
 public:
  explicit TimelineService(relay::GatewayHTTPRelay* relay) : store_(relay) {}

  Result<integration::SessionSnapshot> SessionSnapshot(const integration::SessionSnapshotRequest& request);
  Result<integration::SessionEventsPage> SessionEvents(const integration::SessionEventsRequest& request);
  Result<integration::SessionEventsPage> SessionHistory(const integration::SessionHistoryRequest& request);
  Result<integration::SessionOpenResult> OpenSession(const integration::OpenSessionRequest& request);

  Result<integration::Empty> CancelRequests(const integration::CancelRequest& request);

 private:
  kit::RelayStore store_;
};

class SessionImportService {
 public:
  explicit SessionImportService(relay::GatewayHTTPRelay* relay) : store_(relay) {}

  Result<integration::SessionImportCandidatesResponse> ListSessionImportCandidates(
      const integration::ListSessionImportCandidatesRequest& request);
  Result<integration::SessionImportResponse> StartSessionImport(const integration::StartSessionImportRequest& request);
  Result<integration::SessionImportReconcileResponse> ReconcileSessionImports(
      const integration::ReconcileSessionImportsRequest& request);

  Result<integration::Empty> CancelRequests(const integration::CancelRequest& request);

 private:
  kit::RelayStore store_;
};

}  // namespace zolt::sidecar::sessionrelay
