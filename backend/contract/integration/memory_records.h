#pragma once
// The records of the memory service: stored memories, their highlights and
// recall, the user profile the agent keeps, memory scopes, the recycle bin of
// deleted memories, memory import jobs, and the governance views (recall
// governance and the governance cockpit). Members are listed in the order
// they are written; see codec.h for the member types. Texts whose values the
// engine and the page define (kinds, statuses, scopes, modes, facets) pass
// unchanged; so do the free JSON members.

#include <cstdint>
#include <optional>
#include <string>

#include "backend/contract/integration/codec.h"

namespace zolt::integration {

struct MemoryImportJobRequest {
  std::string job_id{};
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct MemoryImportCancelResponse {
  std::string jobId{};
  bool accepted = false;
  std::string status{};
  bool cancellationRequested = false;
  static const RecordDescriptor& Descriptor();
};

struct MemoryScope {
  std::string type{};
  std::string key{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct CreateMemoryRequest {
  std::string content{};
  std::optional<std::string> kind{};    // Left out when absent.
  List<std::string> tags{};             // Left out when absent or empty.
  std::optional<double> importance{};   // Left out when absent.
  std::optional<std::string> source{};  // Left out when absent.
  List<std::string> entities{};         // Left out when absent or empty.
  std::optional<MemoryScope> scope{};   // Left out when absent.
  std::string request_id{};             // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct MemoryCreateResponse {
  bool ok = false;
  std::optional<std::string> id{};     // Left out when absent.
  std::optional<std::string> error{};  // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct CreateMemoryImportJobRequest {
  List<std::string> sessionIds{};  // Null when absent.
  bool confirm = false;            // Left out when empty.
  std::string request_id{};        // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct MemoryImportIdentity {
  std::string sessionId{};
  std::string sourceProvider{};
  std::string sourceSessionId{};
  std::string snapshotDigest{};
  std::int64_t sourceMessageCount = 0;
  std::string importedAt{};
  static const RecordDescriptor& Descriptor();
};

struct MemoryImportCounts {
  std::int64_t candidates = 0;
  std::int64_t accepted = 0;
  std::int64_t merged = 0;
  std::int64_t rejected = 0;
  static const RecordDescriptor& Descriptor();
};

struct MemoryImportError {
  std::string code{};
  std::string message{};
  bool retryable = false;
  static const RecordDescriptor& Descriptor();
};

struct MemoryImportJobItem {
  std::string sessionId{};
  std::string status{};
  std::int64_t attempt = 0;
  bool retryable = false;
  bool deduplicated = false;
  std::optional<MemoryImportIdentity> identity{};  // Left out when absent.
  MemoryImportCounts counts{};
  std::optional<MemoryImportError> error{};  // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct MemoryImportJobRecovery {
  bool recoveredAfterRestart = false;
  std::optional<std::int64_t> interruptedAtUnix{};  // Left out when absent.
  List<std::string> retryableSessionIds{};          // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct MemoryImportJob {
  std::int64_t schemaVersion = 0;
  std::string id{};
  std::string status{};
  std::string compilerVersion{};
  bool confirmationRecorded = false;
  bool cancellationRequested = false;
  std::int64_t createdAtUnix = 0;
  std::int64_t updatedAtUnix = 0;
  List<MemoryImportJobItem> items{};  // Null when absent.
  MemoryImportCounts counts{};
  MemoryImportJobRecovery recovery{};
  std::optional<MemoryImportError> error{};  // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct GovernanceCockpitSnapshotRequest {
  std::int64_t limit = 0;    // Left out when empty.
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct GovernanceSource {
  std::string kind{};
  JsonValue observedAt{};
  static const RecordDescriptor& Descriptor();
};

struct GovernanceSection {
  std::string availability{};
  GovernanceSource source{};
  List<JsonValue> items{};  // Null when absent.
  bool truncated = false;
  std::optional<std::string> reason{};  // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct GovernanceSemanticEffectGate {
  std::string availability{};
  GovernanceSource source{};
  std::string reason{};
  static const RecordDescriptor& Descriptor();
};

struct GovernanceCockpitSnapshot {
  std::int64_t schemaVersion = 0;
  std::string generatedAt{};
  std::string revision{};
  GovernanceSection sessionLineage{};
  GovernanceSection evolution{};
  GovernanceSection memoryLifecycle{};
  GovernanceSection recallProvenance{};
  GovernanceSemanticEffectGate semanticEffectGate{};
  static const RecordDescriptor& Descriptor();
};

struct MemoryReadRequest {
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct MemoryEmbedderResponse {
  bool ok = false;
  std::optional<std::string> placement{};  // Left out when absent.
  std::optional<std::string> error{};      // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct RecallLedgerWorldCounts {
  std::int64_t memory = 0;
  std::int64_t evolution = 0;
  std::int64_t swarm = 0;
  std::int64_t market = 0;
  static const RecordDescriptor& Descriptor();
};

struct RecallLedgerCreditCounts {
  std::int64_t free = 0;
  std::int64_t adoptedFree = 0;
  std::int64_t chargeable = 0;
  static const RecordDescriptor& Descriptor();
};

struct RecallLedgerReviewCounts {
  std::int64_t trusted = 0;
  std::int64_t provisional = 0;
  std::int64_t rejected = 0;
  static const RecordDescriptor& Descriptor();
};

struct RecallGovernanceSummary {
  std::int64_t trackedEntries = 0;
  std::int64_t reviewOverrideEntries = 0;
  std::int64_t reuseTotal = 0;
  RecallLedgerWorldCounts byWorld{};
  RecallLedgerCreditCounts byCredit{};
  RecallLedgerReviewCounts byReviewState{};
  static const RecordDescriptor& Descriptor();
};

struct RecallGovernanceResponse {
  bool ok = false;
  std::optional<RecallGovernanceSummary> summary{};  // Left out when absent.
  std::optional<std::string> error{};                // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct MemoryProfileMbtiDimensions {
  std::int64_t e_i = 0;
  std::int64_t s_n = 0;
  std::int64_t t_f = 0;
  std::int64_t j_p = 0;
  std::int64_t a_t = 0;
  static const RecordDescriptor& Descriptor();
};

struct MemoryUserProfile {
  std::optional<std::string> preferredUserName{};               // Left out when absent.
  std::optional<std::string> preferredAgentName{};              // Left out when absent.
  std::optional<std::string> replyStyle{};                      // Left out when absent.
  std::optional<std::string> locale{};                          // Left out when absent.
  std::optional<std::string> selfIntro{};                       // Left out when absent.
  std::optional<MemoryProfileMbtiDimensions> mbtiDimensions{};  // Left out when absent.
  bool localeAlwaysApply = false;
  std::optional<std::string> rawStatement{};  // Left out when absent.
  std::string onboardingState{};
  std::optional<std::int64_t> deferredUntil{};  // Left out when absent.
  std::int64_t version = 0;
  std::int64_t updatedAt = 0;
  static const RecordDescriptor& Descriptor();
};

struct MemoryProfileFieldSpec {
  std::string key{};
  std::string facet{};
  bool modelWritable = false;
  std::string injection{};
  std::string strength{};
  std::optional<std::string> clearField{};  // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct UserProfileResponse {
  bool ok = false;
  std::optional<MemoryUserProfile> profile{};     // Left out when absent.
  List<MemoryProfileFieldSpec> fields{};          // Left out when absent or empty.
  std::optional<std::string> error{};             // Left out when absent.
  std::optional<std::int64_t> expectedVersion{};  // Left out when absent.
  std::optional<std::int64_t> actualVersion{};    // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct ListMemoryEventsRequest {
  std::int64_t limit = 0;      // Left out when empty.
  std::string store_status{};  // Left out when empty.
  std::string request_id{};    // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct MemoryEvent {
  std::string id{};
  std::string timestamp{};
  std::string kind{};
  std::string summary{};
  static const RecordDescriptor& Descriptor();
};

struct ListMemoryHighlightsRequest {
  std::int64_t limit = 0;      // Left out when empty.
  std::string project{};       // Left out when empty.
  std::string project_mode{};  // Left out when empty.
  std::string store_status{};  // Left out when empty.
  std::string request_id{};    // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct MemoryHighlight {
  std::string id{};
  std::string content{};
  List<std::string> entities{};  // Null when absent.
  double importance = 0;
  std::string timestamp{};
  std::string source{};
  std::string kind{};
  std::int64_t access_count = 0;
  std::string last_accessed{};
  bool pinned = false;
  std::optional<MemoryScope> scope{};  // Left out when absent.
  bool possibly_outdated = false;
  static const RecordDescriptor& Descriptor();
};

struct ListMemoryHighlightsPageRequest {
  std::int64_t limit = 0;      // Left out when empty.
  std::string project{};       // Left out when empty.
  std::string project_mode{};  // Left out when empty.
  std::string store_status{};  // Left out when empty.
  std::string request_id{};    // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct MemoryHighlightsPage {
  List<MemoryHighlight> highlights{};  // Null when absent.
  std::int64_t pinned_total = 0;
  bool pinned_complete = false;
  static const RecordDescriptor& Descriptor();
};

struct ListMemoryRecycleBinRequest {
  std::string project{};     // Left out when empty.
  std::string audience{};    // Left out when empty.
  std::int64_t limit = 0;    // Left out when empty.
  std::string cursor{};      // Left out when empty.
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct MemoryRecycleBinItem {
  std::string id{};
  std::string kind{};
  std::string content{};
  std::string deletedBy{};
  std::int64_t deletedAt = 0;
  std::int64_t expiresAt = 0;
  std::optional<std::int64_t> memoryExpiresAt{};  // Null when absent.
  bool memoryExpired = false;
  static const RecordDescriptor& Descriptor();
};

struct MemoryRecycleBinPage {
  bool ok = false;
  double retentionDays = 0;
  std::int64_t total = 0;
  std::optional<std::string> nextCursor{};  // Null when absent.
  List<MemoryRecycleBinItem> items{};       // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct MemoryRecycleBinTargetRequest {
  std::string id{};
  std::string project{};     // Left out when empty.
  std::string audience{};    // Left out when empty.
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct MemoryRecycleBinPurgeResponse {
  bool ok = false;
  std::string id{};
  bool purged = false;
  bool backupsMayRetain = false;  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct MemoryProfileMutation {
  std::string action{};
  std::optional<std::string> preferredUserName{};               // Left out when absent.
  std::optional<std::string> preferredAgentName{};              // Left out when absent.
  std::optional<std::string> replyStyle{};                      // Left out when absent.
  std::optional<std::string> locale{};                          // Left out when absent.
  std::optional<std::string> selfIntro{};                       // Left out when absent.
  std::optional<MemoryProfileMbtiDimensions> mbtiDimensions{};  // Left out when absent.
  std::optional<bool> localeAlwaysApply{};                      // Left out when absent.
  std::optional<std::string> rawStatement{};                    // Left out when absent.
  std::optional<std::int64_t> deferredUntil{};                  // Left out when absent.
  List<std::string> clearFields{};                              // Left out when absent or empty.
  std::optional<std::int64_t> expectedVersion{};                // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct PutUserProfileRequest {
  MemoryProfileMutation mutation{};
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct RecallHitsRequest {
  std::string q{};           // Left out when empty.
  std::int64_t limit = 0;    // Left out when empty.
  std::string worlds{};      // Left out when empty.
  std::string market{};      // Left out when empty.
  std::string project{};     // Left out when empty.
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct RecallHit {
  std::string id{};
  std::string kind{};
  std::string sourceWorld{};
  std::string content{};
  double score = 0;
  std::optional<double> gdiScore{};  // Left out when absent.
  std::optional<std::string> url{};  // Left out when absent.
  std::string origin{};
  std::string reviewState{};
  std::string credit{};
  std::int64_t reuseCount = 0;           // Left out when empty.
  List<std::string> channels{};          // Left out when absent or empty.
  std::optional<std::string> localId{};  // Left out when absent.
  JsonObject details{};                  // Left out when null or empty.
  static const RecordDescriptor& Descriptor();
};

struct MemoryRecallRequest {
  std::string q{};               // Left out when empty.
  std::int64_t limit = 0;        // Left out when empty.
  std::string project{};         // Left out when empty.
  std::string project_mode{};    // Left out when empty.
  std::string admission{};       // Left out when empty.
  std::string admission_gate{};  // Left out when empty.
  std::string store_status{};    // Left out when empty.
  std::string request_id{};      // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct MemoryRecallHit {
  std::string id{};
  std::string content{};
  std::string source{};
  std::string kind{};
  double importance = 0;
  double score = 0;
  std::int64_t access_count = 0;
  std::string last_accessed{};
  List<std::string> tags{};            // Null when absent.
  std::optional<MemoryScope> scope{};  // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct MemoryRecycleBinRestoreResponse {
  bool ok = false;
  std::string id{};
  bool restored = false;
  bool memoryExpired = false;
  std::optional<std::int64_t> memoryExpiresAt{};  // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct SetMemoryScopeRequest {
  List<std::string> ids{};  // Null when absent.
  MemoryScope scope{};
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct MemoryScopeOutcome {
  std::string id{};
  MemoryScope scope{};
  static const RecordDescriptor& Descriptor();
};

struct MemoryScopeItemResult {
  std::string id{};
  bool ok = false;
  std::optional<MemoryScopeOutcome> memory{};  // Left out when absent.
  std::optional<std::string> error{};          // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct MemoryScopeResponse {
  bool ok = false;
  List<MemoryScopeItemResult> results{};  // Left out when absent or empty.
  std::optional<std::string> error{};     // Left out when absent.
  static const RecordDescriptor& Descriptor();
};
}  // namespace zolt::integration
