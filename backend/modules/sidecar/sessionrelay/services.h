#pragma once
// The session, timeline, session-import and plans services: each operation checks
// its identifiers, registers its request id with its time limit in its
// domain's registry, relays one call to the engine through the kit and
// decodes the reply. Every failure is an IntegrationError carrying the
// trimmed request id; a missing identifier is "invalid_argument" and reaches
// no engine. Each operation runs under the binding guard labelled with its
// domain ("IntegrationSessionAPI.", "IntegrationTimelineAPI.",
// "IntegrationSessionImportAPI.", "IntegrationPlansAPI.") and its name, so a panic comes back as an
// error instead of ending the program. Query parameters go out form-encoded
// and sorted by name; a list the page left out goes to the engine as null.
//
//   auto relay = relay::NewIntegrationRelay(&supervisor);
//   sessionrelay::SessionService sessions(relay.get());
//   auto page = sessions.ListSessions({.limit = 50, .etag = last_etag, .request_id = "r1"});
//   if (page && page->not_modified) { /* keep what the page shows */ }
//
// Thread-safety: any thread; calls block on their caller's thread until the
// answer is read, the time limit passes or CancelRequests ends them. The
// relay (may be null: every call fails "unavailable") outlives the service.

#include <optional>
#include <string>

#include "backend/contract/errors/result.h"
#include "backend/contract/integration/records.h"
#include "backend/contract/integration/services.h"
#include "backend/contract/integration/session_records.h"
#include "backend/modules/sidecar/kit/kit.h"
#include "backend/modules/sidecar/relay/gateway_http_relay.h"

namespace zolt::sidecar::sessionrelay {

// What a title write asks of the session title mutation, and what it hears.
struct TitleRenameInput {
  std::string session_id{};
  std::optional<std::string> name{};  // None clears the title.
  std::string request_id{};
};

struct TitleRenameResult {
  std::string id{};
  std::optional<std::string> name{};
  std::string upstream_result{};
  std::string operation_id{};
  bool local_mirror_pending = false;
  std::optional<std::string> local_mirror_error{};
  std::string current_title_availability{};
  bool replayed = false;
  std::string title_transition_availability{};
};

// Carries out title writes, which take their own time limits and audit
// trail. A failure is the IntegrationError the page is to see; its empty
// request id is filled with the call's.
class TitleRewriter {
 public:
  virtual ~TitleRewriter() = default;
  virtual Result<TitleRenameResult> Rename(const TitleRenameInput& input) = 0;
};

class SessionService final : public integration::SessionService {
 public:
  // Without a title rewriter (null), title writes fail "unavailable",
  // retryable. `title` outlives the service.
  explicit SessionService(relay::GatewayHTTPRelay* relay, TitleRewriter* title = nullptr)
      : relay_(relay), title_(title), store_(relay) {}

  // Sends the etag as If-None-Match; a 304 answer gives not_modified, no
  // sessions (null), the request's limit and the answer's ETag (else the etag
  // sent). A fresh list carries the answer's ETag, if any, and the request's
  // limit when the engine gives none.
  Result<integration::SessionListResponse> ListSessions(const integration::ListSessionsRequest& request) override;
  Result<integration::SessionReadResponse> GetSession(const integration::GetSessionRequest& request) override;
  // A patch that sets the name is a title rename (RenameSession) and needs a
  // request id; any other patch goes to the engine as it is, and its answer
  // gives only the session's id and name.
  Result<integration::SessionPatchResponse> PatchSession(const integration::PatchSessionRequest& request) override;
  // A title write goes to the title rewriter, under no time limit of this
  // service and not registered (CancelRequests does not reach it).
  Result<integration::SessionPatchResponse> RenameSession(const integration::RenameSessionRequest& request) override;
  // Deleting, marking read and the trash and stale deletions succeed on any
  // 2xx answer without reading its body.
  Result<integration::Empty> DeleteSession(const integration::SessionTargetRequest& request) override;
  Result<integration::SessionSummary> DuplicateSession(const integration::SessionTargetRequest& request) override;
  Result<integration::Empty> DeleteSessionMessage(const integration::SessionMessageRequest& request) override;
  Result<integration::SessionSolidifyResult> SolidifySessionMessage(const integration::SessionMessageRequest& request) override;
  Result<integration::Empty> MarkSessionRead(const integration::SessionTargetRequest& request) override;
  Result<integration::SessionSummary> SetSessionSurface(const integration::SetSessionSurfaceRequest& request) override;
  Result<integration::PinnedSessionOrderResult> PutPinnedSessionOrder(
      const integration::PinnedSessionOrderRequest& request) override;
  Result<integration::SessionRowsPage> ListSessionRows(const integration::ListSessionRowsRequest& request) override;
  Result<integration::SessionSearchPage> SearchSessions(const integration::SearchSessionsRequest& request) override;
  Result<integration::SessionStorageSummary> GetSessionStorage() override;
  Result<integration::SessionTrashPage> ListSessionTrash(const integration::ListSessionTrashRequest& request) override;
  Result<integration::SessionTrashEmptyResult> EmptySessionTrash() override;
  Result<integration::Empty> DeleteSessionTrashEntry(const integration::TrashEntryRequest& request) override;
  Result<integration::SessionTrashRestore> RestoreSessionTrashEntry(const integration::TrashEntryRequest& request) override;
  Result<integration::StaleSessionPage> ListStaleSessions(const integration::ListStaleSessionsRequest& request) override;
  Result<integration::Empty> DeleteStaleSession(const integration::DeleteStaleSessionRequest& request) override;
  Result<integration::WorkspacePinnedOrderResult> PutWorkspacePinnedOrder(
      const integration::WorkspacePinnedOrderRequest& request) override;

  // Ends the call registered under the trimmed request id in this domain, if
  // any; the record's domain is not read (the caller has chosen this service
  // by it). Always succeeds.
  Result<integration::Empty> CancelRequests(const integration::CancelRequest& request) override;

 private:
  Result<integration::SessionPatchResponse> WriteTitle(const TitleRenameInput& input);

  relay::GatewayHTTPRelay* relay_;
  TitleRewriter* title_;
  kit::RelayStore store_;
};

class TimelineService final : public integration::TimelineService {
 public:
  explicit TimelineService(relay::GatewayHTTPRelay* relay) : store_(relay) {}

  Result<integration::SessionSnapshot> SessionSnapshot(const integration::SessionSnapshotRequest& request) override;
  // Always sends `after`, an empty one as "after=".
  Result<integration::SessionEventsPage> SessionEvents(const integration::SessionEventsRequest& request) override;
  Result<integration::SessionEventsPage> SessionHistory(const integration::SessionHistoryRequest& request) override;
  // Posts the JSON literal null when neither human_action_cards nor a
  // non-blank surface (sent trimmed) is given.
  Result<integration::SessionOpenResult> OpenSession(const integration::OpenSessionRequest& request) override;

  Result<integration::Empty> CancelRequests(const integration::CancelRequest& request) override;

 private:
  kit::RelayStore store_;
};

class SessionImportService final : public integration::SessionImportService {
 public:
  explicit SessionImportService(relay::GatewayHTTPRelay* relay) : store_(relay) {}

  Result<integration::SessionImportCandidatesResponse> ListSessionImportCandidates(
      const integration::ListSessionImportCandidatesRequest& request) override;
  Result<integration::SessionImportResponse> StartSessionImport(const integration::StartSessionImportRequest& request) override;
  Result<integration::SessionImportReconcileResponse> ReconcileSessionImports(
      const integration::ReconcileSessionImportsRequest& request) override;

  Result<integration::Empty> CancelRequests(const integration::CancelRequest& request) override;

 private:
  kit::RelayStore store_;
};

// A project's plans. Every operation sends the query key `cwd` when the
// request's cwd is not blank (its value unchanged) and waits at most 30 s.
class PlansService final : public integration::PlansService {
 public:
  explicit PlansService(relay::GatewayHTTPRelay* relay) : store_(relay) {}

  Result<integration::PlansListResponse> ListPlans(const integration::PlansListRequest& request) override;
  Result<integration::ProjectPlan> GetPlan(const integration::PlanRequest& request) override;
  // Sends {"content"[,"expected_revision"]}.
  Result<integration::ProjectPlan> UpdatePlan(const integration::PlanUpdateRequest& request) override;
  // An empty answer body is a success.
  Result<integration::Empty> DeletePlan(const integration::PlanRequest& request) override;

  Result<integration::Empty> CancelRequests(const integration::CancelRequest& request) override;

 private:
  kit::RelayStore store_;
};

}  // namespace zolt::sidecar::sessionrelay
