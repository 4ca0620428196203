#pragma once
// The engine's agent memory, relayed for the page: stored memories, their
// highlights and recall, the user profile, memory scopes, the recycle bin of
// deleted memories, memory import jobs and the governance views. Each
// operation registers its request id in this domain's registry for its time
// limit (20 s; 30 s for import jobs other than reading one, and for the
// governance cockpit; 10 s for reading an import job), sends one call under
// /api through the integration relay and decodes the answer. Identifiers go
// into the path untrimmed as one segment; query parameters are sent only when
// set (texts not empty, numbers greater than 0). Every failure is an
// IntegrationError carrying the trimmed request id. Each operation runs under
// the binding guard "IntegrationMemoryAPI.<operation>".
//
// The recycle bin is the desktop's own gate: while the pre-switch
// "memory-recycle-bin" is off (its default), its three operations fail
// "unsupported" (status 501, kernel code "memory.unsupported") without asking
// the engine.
//
//   memory::Service memory(relay.get(), [](std::string_view name, bool fallback) { ... });
//   auto events = memory.ListMemoryEvents({.limit = 20});  // GET /api/memory/events?limit=20
//
// Thread-safety: any thread; calls block until answered, timed out or
// cancelled. The relay (null: every call fails) outlives the service; the
// pre-switch port is asked at every recycle-bin call, from the caller's thread.

#include <functional>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/contract/integration/memory_records.h"
#include "backend/contract/integration/services.h"
#include "backend/modules/sidecar/kit/kit.h"
#include "backend/modules/sidecar/relay/gateway_http_relay.h"

namespace zolt::memory {

// The recycle bin's pre-switch.
inline constexpr std::string_view kRecycleBinSwitch = "memory-recycle-bin";

// A developer pre-switch's value, `fallback` when the switch is not known.
using PreSwitch = std::function<bool(std::string_view name, bool fallback)>;

class Service final : public integration::MemoryService {
 public:
  // `pre_switch` empty: every pre-switch is off.
  Service(sidecar::relay::GatewayHTTPRelay* relay, PreSwitch pre_switch)
      : store_(relay), pre_switch_(std::move(pre_switch)) {}

  // POST /api/memory with the record's members but the request id.
  Result<integration::MemoryCreateResponse> CreateMemory(const integration::CreateMemoryRequest& request) override;
  // POST /api/memory-import/jobs with sessionIds and confirm.
  Result<integration::MemoryImportJob> CreateMemoryImportJob(
      const integration::CreateMemoryImportJobRequest& request) override;
  // "job_id is required" when blank.
  Result<integration::MemoryImportJob> GetMemoryImportJob(const integration::MemoryImportJobRequest& request) override;
  // "job_id is required" when blank; POST .../jobs/<job_id>/cancel.
  Result<integration::MemoryImportCancelResponse> CancelMemoryImportJob(
      const integration::MemoryImportJobRequest& request) override;
  Result<integration::MemoryEmbedderResponse> GetMemoryEmbedder(const integration::MemoryReadRequest& request) override;
  Result<std::vector<integration::MemoryEvent>> ListMemoryEvents(
      const integration::ListMemoryEventsRequest& request) override;
  Result<std::vector<integration::MemoryHighlight>> ListMemoryHighlights(
      const integration::ListMemoryHighlightsRequest& request) override;
  // The highlights route with pins=all.
  Result<integration::MemoryHighlightsPage> ListMemoryHighlightsPage(
      const integration::ListMemoryHighlightsPageRequest& request) override;
  // An answer with ok false is a result like any other.
  Result<integration::UserProfileResponse> GetUserProfile(const integration::MemoryReadRequest& request) override;
  // PUT /api/memory/profile with the mutation as the body.
  Result<integration::UserProfileResponse> PutUserProfile(const integration::PutUserProfileRequest& request) override;
  Result<std::vector<integration::MemoryRecallHit>> RecallMemory(
      const integration::MemoryRecallRequest& request) override;
  // "ids must not be empty" for no ids; POST /api/memory/scope with ids and scope.
  Result<integration::MemoryScopeResponse> SetMemoryScope(const integration::SetMemoryScopeRequest& request) override;
  Result<std::vector<integration::RecallHit>> RecallHits(const integration::RecallHitsRequest& request) override;
  Result<integration::RecallGovernanceResponse> GetRecallGovernance(
      const integration::MemoryReadRequest& request) override;
  Result<integration::GovernanceCockpitSnapshot> GetGovernanceCockpitSnapshot(
      const integration::GovernanceCockpitSnapshotRequest& request) override;

  // The recycle bin, behind its gate. Restore and purge then need an id
  // ("recycle-bin entry id is required" when blank) and send project and
  // audience in the query, like the listing.
  Result<integration::MemoryRecycleBinPage> ListMemoryRecycleBin(
      const integration::ListMemoryRecycleBinRequest& request) override;
  Result<integration::MemoryRecycleBinRestoreResponse> RestoreMemoryRecycleBinEntry(
      const integration::MemoryRecycleBinTargetRequest& request) override;
  Result<integration::MemoryRecycleBinPurgeResponse> PurgeMemoryRecycleBinEntry(
      const integration::MemoryRecycleBinTargetRequest& request) override;

  Result<integration::Empty> CancelRequests(const integration::CancelRequest& request) override;

 private:
  // No error while the recycle bin is switched on.
  Result<void> RecycleBinGate(std::string_view request_id) const;

  sidecar::kit::RelayStore store_;
  const PreSwitch pre_switch_;
};

}  // namespace zolt::memory
