// The memory members of the bound engine object: each checks that the memory
// service is wired and hands it the page's request unchanged. A result that
// carries ok false and an error text of its own stays a result.

#include "backend/modules/sidecar/api/sidecar_api.h"

namespace zolt::sidecar::api {

#define ZOLT_MEMORY_MEMBER(Result_, Member, Request)                                        \
  Result<Result_> SidecarAPI::Member(const integration::Request& request) {                 \
    if (Result<void> wired = RequireService(services_.memory, "memory", request.request_id); \
        !wired) {                                                                           \
      return std::unexpected(std::move(wired).error());                                     \
    }                                                                                       \
    return services_.memory->Member(request);                                               \
  }

ZOLT_MEMORY_MEMBER(integration::MemoryImportCancelResponse, CancelMemoryImportJob, MemoryImportJobRequest)
ZOLT_MEMORY_MEMBER(integration::MemoryCreateResponse, CreateMemory, CreateMemoryRequest)
ZOLT_MEMORY_MEMBER(integration::MemoryImportJob, CreateMemoryImportJob, CreateMemoryImportJobRequest)
ZOLT_MEMORY_MEMBER(integration::GovernanceCockpitSnapshot, GetGovernanceCockpitSnapshot,
                   GovernanceCockpitSnapshotRequest)
ZOLT_MEMORY_MEMBER(integration::MemoryEmbedderResponse, GetMemoryEmbedder, MemoryReadRequest)
ZOLT_MEMORY_MEMBER(integration::MemoryImportJob, GetMemoryImportJob, MemoryImportJobRequest)
ZOLT_MEMORY_MEMBER(integration::RecallGovernanceResponse, GetRecallGovernance, MemoryReadRequest)
ZOLT_MEMORY_MEMBER(integration::UserProfileResponse, GetUserProfile, MemoryReadRequest)
ZOLT_MEMORY_MEMBER(std::vector<integration::MemoryEvent>, ListMemoryEvents, ListMemoryEventsRequest)
ZOLT_MEMORY_MEMBER(std::vector<integration::MemoryHighlight>, ListMemoryHighlights, ListMemoryHighlightsRequest)
ZOLT_MEMORY_MEMBER(integration::MemoryHighlightsPage, ListMemoryHighlightsPage, ListMemoryHighlightsPageRequest)
ZOLT_MEMORY_MEMBER(integration::UserProfileResponse, PutUserProfile, PutUserProfileRequest)
ZOLT_MEMORY_MEMBER(std::vector<integration::RecallHit>, RecallHits, RecallHitsRequest)
ZOLT_MEMORY_MEMBER(std::vector<integration::MemoryRecallHit>, RecallMemory, MemoryRecallRequest)
ZOLT_MEMORY_MEMBER(integration::MemoryScopeResponse, SetMemoryScope, SetMemoryScopeRequest)
ZOLT_MEMORY_MEMBER(integration::MemoryRecycleBinPage, ListMemoryRecycleBin, ListMemoryRecycleBinRequest)
ZOLT_MEMORY_MEMBER(integration::MemoryRecycleBinRestoreResponse, RestoreMemoryRecycleBinEntry,
                   MemoryRecycleBinTargetRequest)
ZOLT_MEMORY_MEMBER(integration::MemoryRecycleBinPurgeResponse, PurgeMemoryRecycleBinEntry,
                   MemoryRecycleBinTargetRequest)

#undef ZOLT_MEMORY_MEMBER

}  // namespace zolt::sidecar::api
