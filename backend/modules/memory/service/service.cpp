#include "backend/modules/memory/service/service.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "backend/contract/integration/integration_error.h"
#include "backend/modules/sidecar/managementrelay/call.h"
#include "backend/modules/sidecar/sessionrelay/route.h"

namespace zolt::memory {
namespace {

using namespace std::chrono_literals;
using integration::Json;
using sidecar::managementrelay::Blank;
using sidecar::managementrelay::Guard;
using sidecar::managementrelay::InvalidArgument;
using sidecar::managementrelay::Relay;
using sidecar::sessionrelay::PathSegment;
using sidecar::sessionrelay::Query;

constexpr std::string_view kLabel = "IntegrationMemoryAPI.";
constexpr std::string_view kRecycleBin = "/api/memory/recycle-bin";

// The record's JSON without its request id, which stays on this side.
template <typename R>
std::string BodyOf(const R& record) {
  Json body;
  integration::EncodeRecord(R::Descriptor(), &record, body);
  body.erase("request_id");
  return integration::DumpJson(body);
}

template <typename R>
Query Highlights(const R& request) {
  Query query;
  query.Number("limit", request.limit)
      .Text("project", request.project)
      .Text("project_mode", request.project_mode)
      .Text("store_status", request.store_status);
  return query;
}

std::string TargetRoute(const integration::MemoryRecycleBinTargetRequest& request, std::string_view suffix) {
  return Query()
      .Text("project", request.project)
      .Text("audience", request.audience)
      .On(std::string(kRecycleBin) + "/" + PathSegment(request.id) + std::string(suffix));
}

}  // namespace

Result<void> Service::RecycleBinGate(std::string_view request_id) const {
  if (pre_switch_ && pre_switch_(kRecycleBinSwitch, false)) return Ok();
  integration::IntegrationError out;
  out.code = std::string(integration::kUnsupported);
  out.message = "memory recycle bin is disabled";
  out.request_id = std::string(integration::TrimSpace(request_id));
  out.status = 501;
  out.kernel_code = "memory.unsupported";
  return Fail(integration::MakeIntegrationError(std::move(out)));
}

Result<integration::MemoryCreateResponse> Service::CreateMemory(const integration::CreateMemoryRequest& request) {
  return Guard<integration::MemoryCreateResponse>(kLabel, "CreateMemory", [&] {
    return Relay<integration::MemoryCreateResponse>(store_, request.request_id, 20s, "POST", "/api/memory",
                                                    BodyOf(request));
  });
}

Result<integration::MemoryImportJob> Service::CreateMemoryImportJob(
    const integration::CreateMemoryImportJobRequest& request) {
  return Guard<integration::MemoryImportJob>(kLabel, "CreateMemoryImportJob", [&] {
    return Relay<integration::MemoryImportJob>(store_, request.request_id, 30s, "POST", "/api/memory-import/jobs",
                                               BodyOf(request));
  });
}

Result<integration::MemoryImportJob> Service::GetMemoryImportJob(const integration::MemoryImportJobRequest& request) {
  return Guard<integration::MemoryImportJob>(
      kLabel, "GetMemoryImportJob", [&]() -> Result<integration::MemoryImportJob> {
        if (Blank(request.job_id)) return Fail(InvalidArgument("job_id is required", request.request_id));
        return Relay<integration::MemoryImportJob>(store_, request.request_id, 10s, "GET",
                                                   "/api/memory-import/jobs/" + PathSegment(request.job_id));
      });
}

Result<integration::MemoryImportCancelResponse> Service::CancelMemoryImportJob(
    const integration::MemoryImportJobRequest& request) {
  return Guard<integration::MemoryImportCancelResponse>(
      kLabel, "CancelMemoryImportJob", [&]() -> Result<integration::MemoryImportCancelResponse> {
        if (Blank(request.job_id)) return Fail(InvalidArgument("job_id is required", request.request_id));
        return Relay<integration::MemoryImportCancelResponse>(
            store_, request.request_id, 30s, "POST",
            "/api/memory-import/jobs/" + PathSegment(request.job_id) + "/cancel");
      });
}

Result<integration::MemoryEmbedderResponse> Service::GetMemoryEmbedder(const integration::MemoryReadRequest& request) {
  return Guard<integration::MemoryEmbedderResponse>(kLabel, "GetMemoryEmbedder", [&] {
    return Relay<integration::MemoryEmbedderResponse>(store_, request.request_id, 20s, "GET", "/api/memory/embedder");
  });
}

Result<std::vector<integration::MemoryEvent>> Service::ListMemoryEvents(
    const integration::ListMemoryEventsRequest& request) {
  using Events = std::vector<integration::MemoryEvent>;
  return Guard<Events>(kLabel, "ListMemoryEvents", [&] {
    const std::string route =
        Query().Number("limit", request.limit).Text("store_status", request.store_status).On("/api/memory/events");
    return Relay<Events>(store_, request.request_id, 20s, "GET", route);
  });
}

Result<std::vector<integration::MemoryHighlight>> Service::ListMemoryHighlights(
    const integration::ListMemoryHighlightsRequest& request) {
  using Highlights_ = std::vector<integration::MemoryHighlight>;
  return Guard<Highlights_>(kLabel, "ListMemoryHighlights", [&] {
    return Relay<Highlights_>(store_, request.request_id, 20s, "GET", Highlights(request).On("/api/memory/highlights"));
  });
}

Result<integration::MemoryHighlightsPage> Service::ListMemoryHighlightsPage(
    const integration::ListMemoryHighlightsPageRequest& request) {
  return Guard<integration::MemoryHighlightsPage>(kLabel, "ListMemoryHighlightsPage", [&] {
    Query query = Highlights(request);
    query.Text("pins", "all");
    return Relay<integration::MemoryHighlightsPage>(store_, request.request_id, 20s, "GET",
                                                    query.On("/api/memory/highlights"));
  });
}

Result<integration::UserProfileResponse> Service::GetUserProfile(const integration::MemoryReadRequest& request) {
  return Guard<integration::UserProfileResponse>(kLabel, "GetUserProfile", [&] {
    return Relay<integration::UserProfileResponse>(store_, request.request_id, 20s, "GET", "/api/memory/profile");
  });
}

Result<integration::UserProfileResponse> Service::PutUserProfile(const integration::PutUserProfileRequest& request) {
  return Guard<integration::UserProfileResponse>(kLabel, "PutUserProfile", [&] {
    return Relay<integration::UserProfileResponse>(store_, request.request_id, 20s, "PUT", "/api/memory/profile",
                                                   integration::Encode(request.mutation));
  });
}

Result<std::vector<integration::MemoryRecallHit>> Service::RecallMemory(
    const integration::MemoryRecallRequest& request) {
  using Hits = std::vector<integration::MemoryRecallHit>;
  return Guard<Hits>(kLabel, "RecallMemory", [&] {
    const std::string route = Query()
                                  .Text("q", request.q)
                                  .Number("limit", request.limit)
                                  .Text("project", request.project)
                                  .Text("project_mode", request.project_mode)
                                  .Text("admission", request.admission)
                                  .Text("admission_gate", request.admission_gate)
                                  .Text("store_status", request.store_status)
                                  .On("/api/memory/recall");
    return Relay<Hits>(store_, request.request_id, 20s, "GET", route);
  });
}

Result<integration::MemoryScopeResponse> Service::SetMemoryScope(const integration::SetMemoryScopeRequest& request) {
  return Guard<integration::MemoryScopeResponse>(
      kLabel, "SetMemoryScope", [&]() -> Result<integration::MemoryScopeResponse> {
        if (!request.ids || request.ids->empty())
          return Fail(InvalidArgument("ids must not be empty", request.request_id));
        return Relay<integration::MemoryScopeResponse>(store_, request.request_id, 20s, "POST", "/api/memory/scope",
                                                       BodyOf(request));
      });
}

Result<std::vector<integration::RecallHit>> Service::RecallHits(const integration::RecallHitsRequest& request) {
  using Hits = std::vector<integration::RecallHit>;
  return Guard<Hits>(kLabel, "RecallHits", [&] {
    const std::string route = Query()
                                  .Text("q", request.q)
                                  .Number("limit", request.limit)
                                  .Text("worlds", request.worlds)
                                  .Text("market", request.market)
                                  .Text("project", request.project)
                                  .On("/api/recall");
    return Relay<Hits>(store_, request.request_id, 20s, "GET", route);
  });
}

Result<integration::RecallGovernanceResponse> Service::GetRecallGovernance(
    const integration::MemoryReadRequest& request) {
  return Guard<integration::RecallGovernanceResponse>(kLabel, "GetRecallGovernance", [&] {
    return Relay<integration::RecallGovernanceResponse>(store_, request.request_id, 20s, "GET",
                                                        "/api/recall/governance");
  });
}

Result<integration::GovernanceCockpitSnapshot> Service::GetGovernanceCockpitSnapshot(
    const integration::GovernanceCockpitSnapshotRequest& request) {
  return Guard<integration::GovernanceCockpitSnapshot>(kLabel, "GetGovernanceCockpitSnapshot", [&] {
    return Relay<integration::GovernanceCockpitSnapshot>(
        store_, request.request_id, 30s, "GET",
        Query().Number("limit", request.limit).On("/api/governance-cockpit/v1/snapshot"));
  });
}

Result<integration::MemoryRecycleBinPage> Service::ListMemoryRecycleBin(
    const integration::ListMemoryRecycleBinRequest& request) {
  return Guard<integration::MemoryRecycleBinPage>(
      kLabel, "ListMemoryRecycleBin", [&]() -> Result<integration::MemoryRecycleBinPage> {
        TRY(RecycleBinGate(request.request_id));
        const std::string route = Query()
                                      .Text("project", request.project)
                                      .Text("audience", request.audience)
                                      .Number("limit", request.limit)
                                      .Text("cursor", request.cursor)
                                      .On(kRecycleBin);
        return Relay<integration::MemoryRecycleBinPage>(store_, request.request_id, 20s, "GET", route);
      });
}

Result<integration::MemoryRecycleBinRestoreResponse> Service::RestoreMemoryRecycleBinEntry(
    const integration::MemoryRecycleBinTargetRequest& request) {
  return Guard<integration::MemoryRecycleBinRestoreResponse>(
      kLabel, "RestoreMemoryRecycleBinEntry", [&]() -> Result<integration::MemoryRecycleBinRestoreResponse> {
        TRY(RecycleBinGate(request.request_id));
        if (Blank(request.id)) return Fail(InvalidArgument("recycle-bin entry id is required", request.request_id));
        return Relay<integration::MemoryRecycleBinRestoreResponse>(store_, request.request_id, 20s, "POST",
                                                                   TargetRoute(request, "/restore"));
      });
}

Result<integration::MemoryRecycleBinPurgeResponse> Service::PurgeMemoryRecycleBinEntry(
    const integration::MemoryRecycleBinTargetRequest& request) {
  return Guard<integration::MemoryRecycleBinPurgeResponse>(
      kLabel, "PurgeMemoryRecycleBinEntry", [&]() -> Result<integration::MemoryRecycleBinPurgeResponse> {
        TRY(RecycleBinGate(request.request_id));
        if (Blank(request.id)) return Fail(InvalidArgument("recycle-bin entry id is required", request.request_id));
        return Relay<integration::MemoryRecycleBinPurgeResponse>(store_, request.request_id, 20s, "DELETE",
                                                                 TargetRoute(request, ""));
      });
}

Result<integration::Empty> Service::CancelRequests(const integration::CancelRequest& request) {
  return sidecar::managementrelay::Cancel(store_, kLabel, request);
}

}  // namespace zolt::memory
