#include "backend/modules/sidecar/sessionrelay/services.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "backend/contract/integration/integration_error.h"
#include "backend/modules/sidecar/sessionrelay/route.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/bindingsafe/boundary.h"

namespace zolt::sidecar::sessionrelay {
namespace {

using namespace std::chrono_literals;
using integration::Json;
using integration::TrimSpace;

using bindingsafe::Guarded;

Error Refusal(std::string_view code, std::string message, std::string_view request_id, bool retryable = false) {
  integration::IntegrationError out;
  out.code = std::string(code);
  out.message = std::move(message);
  out.retryable = retryable;
  out.request_id = std::string(TrimSpace(request_id));
  return integration::MakeIntegrationError(std::move(out));
}

Error InvalidArgument(std::string message, std::string_view request_id) {
  return Refusal(integration::kInvalidArgument, std::move(message), request_id);
}

bool Blank(std::string_view text) { return TrimSpace(text).empty(); }

// Registers the request for `limit` and makes the one call.
template <typename R>
Result<R> Relay(kit::RelayStore& store, std::string_view request_id, std::chrono::nanoseconds limit,
                std::string_view verb, const std::string& route, std::optional<std::string> body = std::nullopt) {
  kit::PendingRequest pending = store.Begin(request_id, limit);
  return store.Call<R>(pending.context(), verb, route, std::move(body), request_id);
}

std::string SessionRoute(std::string_view session_id) { return "/api/sessions/" + PathSegment(session_id); }
// `path` with the query key cwd when `cwd` is not blank.
std::string PlanRoute(std::string_view path, std::string_view cwd) {
  return Query().Text("cwd", Blank(cwd) ? std::string_view() : cwd).On(path);
}
std::string AgentSessionRoute(std::string_view session_id, std::string_view tail) {
  return "/api/agent/sessions/" + PathSegment(session_id) + std::string(tail);
}

// A list the page left out travels as null, so that the engine can tell it
// from an empty one.
Json Ids(const integration::List<std::string>& ids) { return ids ? Json(*ids) : Json(nullptr); }

// One exchange whose answer is judged here and not decoded: a failure to get
// an answer, or a status outside 2xx other than `also_success`, is the
// IntegrationError carrying the request id.
Result<relay::RelayResponse> Exchange(relay::GatewayHTTPRelay* relay, const ctx::Context& context,
                                      std::string_view verb, const std::string& route, relay::HeaderMap headers,
                                      std::string_view request_id, int also_success = 0) {
  auto answer = kit::RelayRequest(context, relay, verb, route, std::move(headers), std::nullopt);
  if (!answer) return Fail(kit::IntegrationFailure(answer.error(), 0, "", request_id));
  const bool success = (answer->status >= 200 && answer->status <= 299) || answer->status == also_success;
  if (!success) return Fail(kit::IntegrationFailure(std::nullopt, answer->status, answer->body, request_id));
  return answer;
}

// A route whose success answer holds nothing the page is given: whatever its
// body holds, even text that is not JSON, the call succeeded.
Result<integration::Empty> Ignored(relay::GatewayHTTPRelay* relay, kit::RelayStore& store,
                                   std::string_view request_id, std::string_view verb, const std::string& route) {
  kit::PendingRequest pending = store.Begin(request_id, 20s);
  TRY(Exchange(relay, pending.context(), verb, route, {}, request_id));
  return integration::Empty{};
}

// The first value of answer header `name`, compared without regard to case.
std::optional<std::string> AnswerHeader(const relay::HeaderMap& headers, std::string_view name) {
  for (const auto& [key, values] : headers) {
    if (ascii::EqualFold(key, name) && !values.empty()) return values.front();
  }
  return std::nullopt;
}

constexpr std::string_view kSessionLabel = "IntegrationSessionAPI.";
constexpr std::string_view kTimelineLabel = "IntegrationTimelineAPI.";
constexpr std::string_view kImportLabel = "IntegrationSessionImportAPI.";
constexpr std::string_view kPlansLabel = "IntegrationPlansAPI.";

std::string Label(std::string_view domain, std::string_view operation) {
  return std::string(domain) + std::string(operation);
}

// Cancelling is the same in every domain: the store's own registry.
Result<integration::Empty> Cancel(kit::RelayStore& store, std::string_view domain,
                                  const integration::CancelRequest& request) {
  return Guarded<integration::Empty>(Label(domain, "CancelRequests"), [&]() -> Result<integration::Empty> {
    store.Cancel(request.request_id);
    return integration::Empty{};
  });
}

}  // namespace

Result<integration::SessionListResponse> SessionService::ListSessions(const integration::ListSessionsRequest& request) {
  return Guarded<integration::SessionListResponse>(Label(kSessionLabel, "ListSessions"), [&]()
                                                       -> Result<integration::SessionListResponse> {
    const std::string route = Query().Number("limit", request.limit).On("/api/sessions");
    relay::HeaderMap headers;
    if (!request.etag.empty()) headers["If-None-Match"] = {request.etag};
    kit::PendingRequest pending = store_.Begin(request.request_id, 20s);
    const relay::RelayResponse answer =
        TRY(Exchange(relay_, pending.context(), "GET", route, std::move(headers), request.request_id, 304));
    const std::string etag = AnswerHeader(answer.headers, "ETag").value_or("");
    integration::SessionListResponse list;
    if (answer.status == 304) {
      // Nothing to send: the page keeps the list it shows, so none is given.
      list.limit = request.limit;
      list.not_modified = true;
      list.etag = etag.empty() ? request.etag : etag;
      return list;
    }
    if (auto decoded = kit::DecodeBody(answer.body, list); !decoded) {
      return Fail(kit::IntegrationFailure(decoded.error(), 0, "", request.request_id));
    }
    // Only the list and its limit are the engine's to say; the rest comes
    // from the exchange itself.
    if (list.limit == 0) list.limit = request.limit;
    list.not_modified = false;
    list.etag = etag;
    return list;
  });
}

Result<integration::SessionReadResponse> SessionService::GetSession(const integration::GetSessionRequest& request) {
  return Guarded<integration::SessionReadResponse>(Label(kSessionLabel, "GetSession"), [&]()
                                                       -> Result<integration::SessionReadResponse> {
    if (Blank(request.session_id)) return Fail(InvalidArgument("session_id is required", request.request_id));
    // A page of a long transcript is answered sooner than the whole of it.
    const bool paged = request.tail.has_value() || !request.before.empty();
    Query query;
    query.Text("before", request.before).Number("limit", request.limit);
    if (request.tail) query.AnyNumber("tail", *request.tail);
    const std::string route = query.On(SessionRoute(request.session_id));
    return Relay<integration::SessionReadResponse>(store_, request.request_id, paged ? 20s : 30s, "GET", route);
  });
}

Result<integration::SessionPatchResponse> SessionService::PatchSession(const integration::PatchSessionRequest& request) {
  return Guarded<integration::SessionPatchResponse>(Label(kSessionLabel, "PatchSession"), [&]()
                                                        -> Result<integration::SessionPatchResponse> {
    if (auto valid = request.Validate(); !valid) {
      return Fail(InvalidArgument(valid.error().Text(), request.request_id));
    }
    if (request.name.set) {
      if (Blank(request.request_id)) {
        return Fail(InvalidArgument("a title write requires request_id", request.request_id));
      }
      return WriteTitle(
          {.session_id = request.session_id, .name = request.name.value, .request_id = request.request_id});
    }
    Json body = Json::object();
    if (request.pinned) body["pinned"] = *request.pinned;
    if (request.archived) body["archived"] = *request.archived;
    if (request.icon.set) body["icon"] = request.icon.value ? Json(*request.icon.value) : Json(nullptr);
    if (!Blank(request.request_id)) body["request_id"] = request.request_id;
    const integration::SessionPatchResponse patched = TRY(Relay<integration::SessionPatchResponse>(
        store_, request.request_id, 20s, "PATCH", SessionRoute(request.session_id), integration::DumpJson(body)));
    // The title members belong to title writes; a plain patch reports only
    // which session it changed and its name, whatever else the engine says.
    integration::SessionPatchResponse out;
    out.id = patched.id;
    out.name = patched.name;
    return out;
  });
}

Result<integration::SessionPatchResponse> SessionService::RenameSession(
    const integration::RenameSessionRequest& request) {
  return Guarded<integration::SessionPatchResponse>(Label(kSessionLabel, "RenameSession"), [&]()
                                                        -> Result<integration::SessionPatchResponse> {
    if (auto valid = request.Validate(); !valid) {
      return Fail(InvalidArgument(valid.error().Text(), request.request_id));
    }
    return WriteTitle({.session_id = request.session_id, .name = request.name, .request_id = request.request_id});
  });
}

Result<integration::SessionPatchResponse> SessionService::WriteTitle(const TitleRenameInput& input) {
  if (title_ == nullptr) {
    return Fail(Refusal(integration::kUnavailable, "session title rename requires a connected gateway",
                        input.request_id, true));
  }
  auto renamed = title_->Rename(input);
  if (!renamed) return Fail(kit::IntegrationFailure(renamed.error(), 0, "", input.request_id));
  integration::SessionPatchResponse out;
  out.id = renamed->id;
  out.name = renamed->name;
  out.upstream_result = renamed->upstream_result;
  out.local_mirror_error = renamed->local_mirror_error;
  out.current_title_availability = renamed->current_title_availability;
  out.title_transition_availability = renamed->title_transition_availability;
  // Always present, false included, so the page never has to guess.
  out.replayed = renamed->replayed;
  out.local_mirror_pending = renamed->local_mirror_pending;
  if (!renamed->operation_id.empty()) out.operation_id = renamed->operation_id;
  return out;
}

Result<integration::Empty> SessionService::DeleteSession(const integration::SessionTargetRequest& request) {
  return Guarded<integration::Empty>(Label(kSessionLabel, "DeleteSession"), [&]() -> Result<integration::Empty> {
    if (Blank(request.session_id)) return Fail(InvalidArgument("session_id is required", request.request_id));
    return Ignored(relay_, store_, request.request_id, "DELETE", SessionRoute(request.session_id));
  });
}

Result<integration::SessionSummary> SessionService::DuplicateSession(const integration::SessionTargetRequest& request) {
  return Guarded<integration::SessionSummary>(Label(kSessionLabel, "DuplicateSession"), [&]()
                                                  -> Result<integration::SessionSummary> {
    if (Blank(request.session_id)) return Fail(InvalidArgument("session_id is required", request.request_id));
    return Relay<integration::SessionSummary>(store_, request.request_id, 20s, "POST",
                                              SessionRoute(request.session_id) + "/duplicate");
  });
}

Result<integration::Empty> SessionService::DeleteSessionMessage(const integration::SessionMessageRequest& request) {
  return Guarded<integration::Empty>(Label(kSessionLabel, "DeleteSessionMessage"), [&]() -> Result<integration::Empty> {
    if (Blank(request.session_id) || Blank(request.entry_id)) {
      return Fail(InvalidArgument("session_id and entry_id are required", request.request_id));
    }
    return Ignored(relay_, store_, request.request_id, "DELETE",
                   SessionRoute(request.session_id) + "/messages/" + PathSegment(request.entry_id));
  });
}

Result<integration::SessionSolidifyResult> SessionService::SolidifySessionMessage(
    const integration::SessionMessageRequest& request) {
  return Guarded<integration::SessionSolidifyResult>(Label(kSessionLabel, "SolidifySessionMessage"), [&]()
                                                         -> Result<integration::SessionSolidifyResult> {
    if (Blank(request.session_id) || Blank(request.entry_id)) {
      return Fail(InvalidArgument("session_id and entry_id are required", request.request_id));
    }
    return Relay<integration::SessionSolidifyResult>(
        store_, request.request_id, 20s, "POST",
        SessionRoute(request.session_id) + "/messages/" + PathSegment(request.entry_id) + "/solidify");
  });
}

Result<integration::Empty> SessionService::MarkSessionRead(const integration::SessionTargetRequest& request) {
  return Guarded<integration::Empty>(Label(kSessionLabel, "MarkSessionRead"), [&]() -> Result<integration::Empty> {
    if (Blank(request.session_id)) return Fail(InvalidArgument("session_id is required", request.request_id));
    return Ignored(relay_, store_, request.request_id, "POST", SessionRoute(request.session_id) + "/read");
  });
}

Result<integration::SessionSummary> SessionService::SetSessionSurface(
    const integration::SetSessionSurfaceRequest& request) {
  return Guarded<integration::SessionSummary>(Label(kSessionLabel, "SetSessionSurface"), [&]()
                                                  -> Result<integration::SessionSummary> {
    if (Blank(request.session_id)) return Fail(InvalidArgument("session_id is required", request.request_id));
    Json body = {{"surface", request.surface}};
    if (request.reason) body["reason"] = *request.reason;
    if (!request.cwd.empty()) body["cwd"] = request.cwd;
    return Relay<integration::SessionSummary>(store_, request.request_id, 20s, "POST",
                                              SessionRoute(request.session_id) + "/surface",
                                              integration::DumpJson(body));
  });
}

Result<integration::PinnedSessionOrderResult> SessionService::PutPinnedSessionOrder(
    const integration::PinnedSessionOrderRequest& request) {
  return Guarded<integration::PinnedSessionOrderResult>(Label(kSessionLabel, "PutPinnedSessionOrder"), [&]() {
    return Relay<integration::PinnedSessionOrderResult>(store_, request.request_id, 20s, "PUT",
                                                        "/api/sessions/pinned-order",
                                                        integration::DumpJson(Json{{"ids", Ids(request.ids)}}));
  });
}

Result<integration::SessionRowsPage> SessionService::ListSessionRows(const integration::ListSessionRowsRequest& request) {
  return Guarded<integration::SessionRowsPage>(Label(kSessionLabel, "ListSessionRows"), [&]() {
    Query query;
    query.Text("surface", request.surface.empty() ? "chat" : request.surface)
        .Text("sort", request.sort.empty() ? "recent" : request.sort);
    if (request.group) query.Always("group", *request.group);
    if (request.archived) query.Text("archived", *request.archived ? "true" : "false");
    query.Number("limit", request.limit).Text("cursor", request.cursor);
    return Relay<integration::SessionRowsPage>(store_, request.request_id, 20s, "GET",
                                               query.On("/api/sessions/rows"));
  });
}

Result<integration::SessionSearchPage> SessionService::SearchSessions(const integration::SearchSessionsRequest& request) {
  return Guarded<integration::SessionSearchPage>(Label(kSessionLabel, "SearchSessions"), [&]() {
    Json body = {{"query", request.query}};
    if (request.limit > 0) body["limit"] = request.limit;
    if (request.include_session_ids && !request.include_session_ids->empty()) {
      body["include_session_ids"] = *request.include_session_ids;
    }
    // Only a text cursor the engine gave out is passed back.
    if (const Json& cursor = request.cursor.Get(); cursor.is_string() && !cursor.get_ref<const std::string&>().empty()) {
      body["cursor"] = cursor;
    }
    return Relay<integration::SessionSearchPage>(store_, request.request_id, 15s, "POST", "/api/sessions/search",
                                                 integration::DumpJson(body));
  });
}

Result<integration::SessionStorageSummary> SessionService::GetSessionStorage() {
  return Guarded<integration::SessionStorageSummary>(Label(kSessionLabel, "GetSessionStorage"), [&]() {
    return Relay<integration::SessionStorageSummary>(store_, "", 20s, "GET", "/api/session-storage");
  });
}

Result<integration::SessionTrashPage> SessionService::ListSessionTrash(
    const integration::ListSessionTrashRequest& request) {
  return Guarded<integration::SessionTrashPage>(Label(kSessionLabel, "ListSessionTrash"), [&]() {
    const std::string route =
        Query().Number("limit", request.limit).Number("offset", request.offset).On("/api/session-trash");
    return Relay<integration::SessionTrashPage>(store_, request.request_id, 20s, "GET", route);
  });
}

Result<integration::SessionTrashEmptyResult> SessionService::EmptySessionTrash() {
  return Guarded<integration::SessionTrashEmptyResult>(Label(kSessionLabel, "EmptySessionTrash"), [&]() {
    return Relay<integration::SessionTrashEmptyResult>(store_, "", 20s, "DELETE", "/api/session-trash");
  });
}

Result<integration::Empty> SessionService::DeleteSessionTrashEntry(const integration::TrashEntryRequest& request) {
  return Guarded<integration::Empty>(Label(kSessionLabel, "DeleteSessionTrashEntry"), [&]() -> Result<integration::Empty> {
    if (Blank(request.trash_id)) return Fail(InvalidArgument("trash_id is required", request.request_id));
    return Ignored(relay_, store_, request.request_id, "DELETE", "/api/session-trash/" + PathSegment(request.trash_id));
  });
}

Result<integration::SessionTrashRestore> SessionService::RestoreSessionTrashEntry(
    const integration::TrashEntryRequest& request) {
  return Guarded<integration::SessionTrashRestore>(Label(kSessionLabel, "RestoreSessionTrashEntry"), [&]()
                                                       -> Result<integration::SessionTrashRestore> {
    if (Blank(request.trash_id)) return Fail(InvalidArgument("trash_id is required", request.request_id));
    return Relay<integration::SessionTrashRestore>(store_, request.request_id, 20s, "POST",
                                                   "/api/session-trash/" + PathSegment(request.trash_id) + "/restore");
  });
}

Result<integration::StaleSessionPage> SessionService::ListStaleSessions(
    const integration::ListStaleSessionsRequest& request) {
  return Guarded<integration::StaleSessionPage>(Label(kSessionLabel, "ListStaleSessions"), [&]() {
    const std::string route = Query()
                                  .Number("olderThanDays", request.older_than_days)
                                  .Number("limit", request.limit)
                                  .On("/api/stale-sessions");
    return Relay<integration::StaleSessionPage>(store_, request.request_id, 20s, "GET", route);
  });
}

Result<integration::Empty> SessionService::DeleteStaleSession(const integration::DeleteStaleSessionRequest& request) {
  return Guarded<integration::Empty>(Label(kSessionLabel, "DeleteStaleSession"), [&]() -> Result<integration::Empty> {
    if (Blank(request.session_id)) return Fail(InvalidArgument("session_id is required", request.request_id));
    const std::string route = Query()
                                  .Number("untouchedForDays", request.untouched_for_days)
                                  .On("/api/stale-sessions/" + PathSegment(request.session_id));
    return Ignored(relay_, store_, request.request_id, "DELETE", route);
  });
}

Result<integration::WorkspacePinnedOrderResult> SessionService::PutWorkspacePinnedOrder(
    const integration::WorkspacePinnedOrderRequest& request) {
  return Guarded<integration::WorkspacePinnedOrderResult>(Label(kSessionLabel, "PutWorkspacePinnedOrder"), [&]() {
    return Relay<integration::WorkspacePinnedOrderResult>(store_, request.request_id, 20s, "PUT",
                                                          "/api/workspaces/pinned-order",
                                                          integration::DumpJson(Json{{"refs", Ids(request.refs)}}));
  });
}

Result<integration::SessionSnapshot> TimelineService::SessionSnapshot(
    const integration::SessionSnapshotRequest& request) {
  return Guarded<integration::SessionSnapshot>(Label(kTimelineLabel, "SessionSnapshot"), [&]()
                                                   -> Result<integration::SessionSnapshot> {
    if (Blank(request.session_id)) return Fail(InvalidArgument("session_id is required", request.request_id));
    const std::string route = Query()
                                  .Number("tail", request.tail)
                                  .Number("turns", request.turns)
                                  .Number("maxEvents", request.max_events)
                                  .On(AgentSessionRoute(request.session_id, "/snapshot"));
    return Relay<integration::SessionSnapshot>(store_, request.request_id, 20s, "GET", route);
  });
}

Result<integration::SessionEventsPage> TimelineService::SessionEvents(const integration::SessionEventsRequest& request) {
  return Guarded<integration::SessionEventsPage>(Label(kTimelineLabel, "SessionEvents"), [&]()
                                                     -> Result<integration::SessionEventsPage> {
    if (Blank(request.session_id)) return Fail(InvalidArgument("session_id is required", request.request_id));
    // `after` goes out even empty: the engine reads its absence differently
    // from "from the start".
    Query query;
    query.Always("after", request.after).Number("limit", request.limit);
    if (request.until_seq) query.AnyNumber("untilSeq", *request.until_seq);
    const std::string route = query.On(AgentSessionRoute(request.session_id, "/events"));
    return Relay<integration::SessionEventsPage>(store_, request.request_id, 20s, "GET", route);
  });
}

Result<integration::SessionEventsPage> TimelineService::SessionHistory(
    const integration::SessionHistoryRequest& request) {
  return Guarded<integration::SessionEventsPage>(Label(kTimelineLabel, "SessionHistory"), [&]()
                                                     -> Result<integration::SessionEventsPage> {
    if (Blank(request.session_id)) return Fail(InvalidArgument("session_id is required", request.request_id));
    Query query;
    query.Always("before", request.before)
        .Number("limit", request.limit)
        .Number("turns", request.turns)
        .Number("maxEvents", request.max_events);
    if (request.until_seq) query.AnyNumber("untilSeq", *request.until_seq);
    if (request.page_mode) query.Always("pageMode", *request.page_mode);
    if (request.include_terminal) query.AnyNumber("includeTerminal", *request.include_terminal);
    const std::string route = query.On(AgentSessionRoute(request.session_id, "/history"));
    return Relay<integration::SessionEventsPage>(store_, request.request_id, 20s, "GET", route);
  });
}

Result<integration::SessionOpenResult> TimelineService::OpenSession(const integration::OpenSessionRequest& request) {
  return Guarded<integration::SessionOpenResult>(Label(kTimelineLabel, "OpenSession"), [&]()
                                                     -> Result<integration::SessionOpenResult> {
    if (Blank(request.session_id)) return Fail(InvalidArgument("session_id is required", request.request_id));
    // With nothing to say the body is null rather than an empty object.
    Json body = nullptr;
    if (request.human_action_cards) body["human_action_cards"] = *request.human_action_cards;
    if (!Blank(request.surface)) body["surface"] = std::string(TrimSpace(request.surface));
    const std::string route =
        Query().Text("mode", request.mode).On(AgentSessionRoute(request.session_id, "/open"));
    return Relay<integration::SessionOpenResult>(store_, request.request_id, 20s, "POST", route,
                                                 integration::DumpJson(body));
  });
}

Result<integration::SessionImportCandidatesResponse> SessionImportService::ListSessionImportCandidates(
    const integration::ListSessionImportCandidatesRequest& request) {
  return Guarded<integration::SessionImportCandidatesResponse>(
      Label(kImportLabel, "ListSessionImportCandidates"), [&]() {
        std::string sources;
        Query query;
        query.Number("limit", request.limit).Text("cursor", request.cursor);
        if (request.sources && !request.sources->empty()) {
          for (std::size_t i = 0; i < request.sources->size(); ++i) {
            if (i > 0) sources += ',';
            sources += (*request.sources)[i];
          }
          query.Always("sources", sources);
        }
        const std::string route = query.On("/api/session-import/candidates");
        return Relay<integration::SessionImportCandidatesResponse>(store_, request.request_id, 60s, "GET", route);
      });
}

Result<integration::SessionImportResponse> SessionImportService::StartSessionImport(
    const integration::StartSessionImportRequest& request) {
  return Guarded<integration::SessionImportResponse>(Label(kImportLabel, "StartSessionImport"), [&]() {
    return Relay<integration::SessionImportResponse>(
        store_, request.request_id, 120s, "POST", "/api/session-import",
        integration::DumpJson(Json{{"candidate_ids", Ids(request.candidate_ids)}}));
  });
}

Result<integration::SessionImportReconcileResponse> SessionImportService::ReconcileSessionImports(
    const integration::ReconcileSessionImportsRequest& request) {
  return Guarded<integration::SessionImportReconcileResponse>(Label(kImportLabel, "ReconcileSessionImports"), [&]() {
    return Relay<integration::SessionImportReconcileResponse>(
        store_, request.request_id, 180s, "POST", "/api/session-import/reconcile",
        integration::DumpJson(Json{{"publication_ids", Ids(request.publication_ids)}}));
  });
}

Result<integration::Empty> SessionService::CancelRequests(const integration::CancelRequest& request) {
  return Cancel(store_, kSessionLabel, request);
}

Result<integration::Empty> TimelineService::CancelRequests(const integration::CancelRequest& request) {
  return Cancel(store_, kTimelineLabel, request);
}

Result<integration::Empty> SessionImportService::CancelRequests(const integration::CancelRequest& request) {
  return Cancel(store_, kImportLabel, request);
}

Result<integration::PlansListResponse> PlansService::ListPlans(const integration::PlansListRequest& request) {
  return Guarded<integration::PlansListResponse>(Label(kPlansLabel, "ListPlans"), [&] {
    return Relay<integration::PlansListResponse>(store_, request.request_id, 30s, "GET",
                                                 PlanRoute("/api/plans", request.cwd));
  });
}

Result<integration::ProjectPlan> PlansService::GetPlan(const integration::PlanRequest& request) {
  return Guarded<integration::ProjectPlan>(Label(kPlansLabel, "GetPlan"), [&]() -> Result<integration::ProjectPlan> {
    if (Blank(request.id)) return Fail(InvalidArgument("id is required", request.request_id));
    return Relay<integration::ProjectPlan>(store_, request.request_id, 30s, "GET",
                                           PlanRoute("/api/plans/" + PathSegment(request.id), request.cwd));
  });
}

Result<integration::ProjectPlan> PlansService::UpdatePlan(const integration::PlanUpdateRequest& request) {
  return Guarded<integration::ProjectPlan>(Label(kPlansLabel, "UpdatePlan"), [&]() -> Result<integration::ProjectPlan> {
    if (Blank(request.id)) return Fail(InvalidArgument("id is required", request.request_id));
    Json body = Json::object();
    body["content"] = request.content;
    if (request.expected_revision) body["expected_revision"] = *request.expected_revision;
    return Relay<integration::ProjectPlan>(store_, request.request_id, 30s, "PUT",
                                           PlanRoute("/api/plans/" + PathSegment(request.id), request.cwd),
                                           integration::DumpJson(body));
  });
}

Result<integration::Empty> PlansService::DeletePlan(const integration::PlanRequest& request) {
  return Guarded<integration::Empty>(Label(kPlansLabel, "DeletePlan"), [&]() -> Result<integration::Empty> {
    if (Blank(request.id)) return Fail(InvalidArgument("id is required", request.request_id));
    return Relay<integration::Empty>(store_, request.request_id, 30s, "DELETE",
                                     PlanRoute("/api/plans/" + PathSegment(request.id), request.cwd));
  });
}

Result<integration::Empty> PlansService::CancelRequests(const integration::CancelRequest& request) {
  return Cancel(store_, kPlansLabel, request);
}

}  // namespace zolt::sidecar::sessionrelay
