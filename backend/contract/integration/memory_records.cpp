#include "backend/contract/integration/memory_records.h"

#include "backend/contract/integration/describe.h"

namespace zolt::integration {

using describe::Field;
using describe::kOmitEmpty;

const RecordDescriptor& MemoryImportJobRequest::Descriptor() {
  using R = MemoryImportJobRequest;
  static const RecordDescriptor d{"MemoryImportJobRequest",
                                  {
                                      Field<&R::job_id>("job_id"),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& MemoryImportCancelResponse::Descriptor() {
  using R = MemoryImportCancelResponse;
  static const RecordDescriptor d{"MemoryImportCancelResponse",
                                  {
                                      Field<&R::jobId>("jobId"),
                                      Field<&R::accepted>("accepted"),
                                      Field<&R::status>("status"),
                                      Field<&R::cancellationRequested>("cancellationRequested"),
                                  }};
  return d;
}

const RecordDescriptor& MemoryScope::Descriptor() {
  using R = MemoryScope;
  static const RecordDescriptor d{"MemoryScope",
                                  {
                                      Field<&R::type>("type"),
                                      Field<&R::key>("key", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& CreateMemoryRequest::Descriptor() {
  using R = CreateMemoryRequest;
  static const RecordDescriptor d{"CreateMemoryRequest",
                                  {
                                      Field<&R::content>("content"),
                                      Field<&R::kind>("kind", kOmitEmpty),
                                      Field<&R::tags>("tags", kOmitEmpty),
                                      Field<&R::importance>("importance", kOmitEmpty),
                                      Field<&R::source>("source", kOmitEmpty),
                                      Field<&R::entities>("entities", kOmitEmpty),
                                      Field<&R::scope>("scope", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& MemoryCreateResponse::Descriptor() {
  using R = MemoryCreateResponse;
  static const RecordDescriptor d{"MemoryCreateResponse",
                                  {
                                      Field<&R::ok>("ok"),
                                      Field<&R::id>("id", kOmitEmpty),
                                      Field<&R::error>("error", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& CreateMemoryImportJobRequest::Descriptor() {
  using R = CreateMemoryImportJobRequest;
  static const RecordDescriptor d{"CreateMemoryImportJobRequest",
                                  {
                                      Field<&R::sessionIds>("sessionIds"),
                                      Field<&R::confirm>("confirm", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& MemoryImportIdentity::Descriptor() {
  using R = MemoryImportIdentity;
  static const RecordDescriptor d{"MemoryImportIdentity",
                                  {
                                      Field<&R::sessionId>("sessionId"),
                                      Field<&R::sourceProvider>("sourceProvider"),
                                      Field<&R::sourceSessionId>("sourceSessionId"),
                                      Field<&R::snapshotDigest>("snapshotDigest"),
                                      Field<&R::sourceMessageCount>("sourceMessageCount"),
                                      Field<&R::importedAt>("importedAt"),
                                  }};
  return d;
}

const RecordDescriptor& MemoryImportCounts::Descriptor() {
  using R = MemoryImportCounts;
  static const RecordDescriptor d{"MemoryImportCounts",
                                  {
                                      Field<&R::candidates>("candidates"),
                                      Field<&R::accepted>("accepted"),
                                      Field<&R::merged>("merged"),
                                      Field<&R::rejected>("rejected"),
                                  }};
  return d;
}

const RecordDescriptor& MemoryImportError::Descriptor() {
  using R = MemoryImportError;
  static const RecordDescriptor d{"MemoryImportError",
                                  {
                                      Field<&R::code>("code"),
                                      Field<&R::message>("message"),
                                      Field<&R::retryable>("retryable"),
                                  }};
  return d;
}

const RecordDescriptor& MemoryImportJobItem::Descriptor() {
  using R = MemoryImportJobItem;
  static const RecordDescriptor d{"MemoryImportJobItem",
                                  {
                                      Field<&R::sessionId>("sessionId"),
                                      Field<&R::status>("status"),
                                      Field<&R::attempt>("attempt"),
                                      Field<&R::retryable>("retryable"),
                                      Field<&R::deduplicated>("deduplicated"),
                                      Field<&R::identity>("identity", kOmitEmpty),
                                      Field<&R::counts>("counts"),
                                      Field<&R::error>("error", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& MemoryImportJobRecovery::Descriptor() {
  using R = MemoryImportJobRecovery;
  static const RecordDescriptor d{"MemoryImportJobRecovery",
                                  {
                                      Field<&R::recoveredAfterRestart>("recoveredAfterRestart"),
                                      Field<&R::interruptedAtUnix>("interruptedAtUnix", kOmitEmpty),
                                      Field<&R::retryableSessionIds>("retryableSessionIds"),
                                  }};
  return d;
}

const RecordDescriptor& MemoryImportJob::Descriptor() {
  using R = MemoryImportJob;
  static const RecordDescriptor d{"MemoryImportJob",
                                  {
                                      Field<&R::schemaVersion>("schemaVersion"),
                                      Field<&R::id>("id"),
                                      Field<&R::status>("status"),
                                      Field<&R::compilerVersion>("compilerVersion"),
                                      Field<&R::confirmationRecorded>("confirmationRecorded"),
                                      Field<&R::cancellationRequested>("cancellationRequested"),
                                      Field<&R::createdAtUnix>("createdAtUnix"),
                                      Field<&R::updatedAtUnix>("updatedAtUnix"),
                                      Field<&R::items>("items"),
                                      Field<&R::counts>("counts"),
                                      Field<&R::recovery>("recovery"),
                                      Field<&R::error>("error", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& GovernanceCockpitSnapshotRequest::Descriptor() {
  using R = GovernanceCockpitSnapshotRequest;
  static const RecordDescriptor d{"GovernanceCockpitSnapshotRequest",
                                  {
                                      Field<&R::limit>("limit", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& GovernanceSource::Descriptor() {
  using R = GovernanceSource;
  static const RecordDescriptor d{"GovernanceSource",
                                  {
                                      Field<&R::kind>("kind"),
                                      Field<&R::observedAt>("observedAt"),
                                  }};
  return d;
}

const RecordDescriptor& GovernanceSection::Descriptor() {
  using R = GovernanceSection;
  static const RecordDescriptor d{"GovernanceSection",
                                  {
                                      Field<&R::availability>("availability"),
                                      Field<&R::source>("source"),
                                      Field<&R::items>("items"),
                                      Field<&R::truncated>("truncated"),
                                      Field<&R::reason>("reason", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& GovernanceSemanticEffectGate::Descriptor() {
  using R = GovernanceSemanticEffectGate;
  static const RecordDescriptor d{"GovernanceSemanticEffectGate",
                                  {
                                      Field<&R::availability>("availability"),
                                      Field<&R::source>("source"),
                                      Field<&R::reason>("reason"),
                                  }};
  return d;
}

const RecordDescriptor& GovernanceCockpitSnapshot::Descriptor() {
  using R = GovernanceCockpitSnapshot;
  static const RecordDescriptor d{"GovernanceCockpitSnapshot",
                                  {
                                      Field<&R::schemaVersion>("schemaVersion"),
                                      Field<&R::generatedAt>("generatedAt"),
                                      Field<&R::revision>("revision"),
                                      Field<&R::sessionLineage>("sessionLineage"),
                                      Field<&R::evolution>("evolution"),
                                      Field<&R::memoryLifecycle>("memoryLifecycle"),
                                      Field<&R::recallProvenance>("recallProvenance"),
                                      Field<&R::semanticEffectGate>("semanticEffectGate"),
                                  }};
  return d;
}

const RecordDescriptor& MemoryReadRequest::Descriptor() {
  using R = MemoryReadRequest;
  static const RecordDescriptor d{"MemoryReadRequest",
                                  {
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& MemoryEmbedderResponse::Descriptor() {
  using R = MemoryEmbedderResponse;
  static const RecordDescriptor d{"MemoryEmbedderResponse",
                                  {
                                      Field<&R::ok>("ok"),
                                      Field<&R::placement>("placement", kOmitEmpty),
                                      Field<&R::error>("error", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& RecallLedgerWorldCounts::Descriptor() {
  using R = RecallLedgerWorldCounts;
  static const RecordDescriptor d{"RecallLedgerWorldCounts",
                                  {
                                      Field<&R::memory>("memory"),
                                      Field<&R::evolution>("evolution"),
                                      Field<&R::swarm>("swarm"),
                                      Field<&R::market>("market"),
                                  }};
  return d;
}

const RecordDescriptor& RecallLedgerCreditCounts::Descriptor() {
  using R = RecallLedgerCreditCounts;
  static const RecordDescriptor d{"RecallLedgerCreditCounts",
                                  {
                                      Field<&R::free>("free"),
                                      Field<&R::adoptedFree>("adoptedFree"),
                                      Field<&R::chargeable>("chargeable"),
                                  }};
  return d;
}

const RecordDescriptor& RecallLedgerReviewCounts::Descriptor() {
  using R = RecallLedgerReviewCounts;
  static const RecordDescriptor d{"RecallLedgerReviewCounts",
                                  {
                                      Field<&R::trusted>("trusted"),
                                      Field<&R::provisional>("provisional"),
                                      Field<&R::rejected>("rejected"),
                                  }};
  return d;
}

const RecordDescriptor& RecallGovernanceSummary::Descriptor() {
  using R = RecallGovernanceSummary;
  static const RecordDescriptor d{"RecallGovernanceSummary",
                                  {
                                      Field<&R::trackedEntries>("trackedEntries"),
                                      Field<&R::reviewOverrideEntries>("reviewOverrideEntries"),
                                      Field<&R::reuseTotal>("reuseTotal"),
                                      Field<&R::byWorld>("byWorld"),
                                      Field<&R::byCredit>("byCredit"),
                                      Field<&R::byReviewState>("byReviewState"),
                                  }};
  return d;
}

const RecordDescriptor& RecallGovernanceResponse::Descriptor() {
  using R = RecallGovernanceResponse;
  static const RecordDescriptor d{"RecallGovernanceResponse",
                                  {
                                      Field<&R::ok>("ok"),
                                      Field<&R::summary>("summary", kOmitEmpty),
                                      Field<&R::error>("error", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& MemoryProfileMbtiDimensions::Descriptor() {
  using R = MemoryProfileMbtiDimensions;
  static const RecordDescriptor d{"MemoryProfileMbtiDimensions",
                                  {
                                      Field<&R::e_i>("e_i"),
                                      Field<&R::s_n>("s_n"),
                                      Field<&R::t_f>("t_f"),
                                      Field<&R::j_p>("j_p"),
                                      Field<&R::a_t>("a_t"),
                                  }};
  return d;
}

const RecordDescriptor& MemoryUserProfile::Descriptor() {
  using R = MemoryUserProfile;
  static const RecordDescriptor d{"MemoryUserProfile",
                                  {
                                      Field<&R::preferredUserName>("preferredUserName", kOmitEmpty),
                                      Field<&R::preferredAgentName>("preferredAgentName", kOmitEmpty),
                                      Field<&R::replyStyle>("replyStyle", kOmitEmpty),
                                      Field<&R::locale>("locale", kOmitEmpty),
                                      Field<&R::selfIntro>("selfIntro", kOmitEmpty),
                                      Field<&R::mbtiDimensions>("mbtiDimensions", kOmitEmpty),
                                      Field<&R::localeAlwaysApply>("localeAlwaysApply"),
                                      Field<&R::rawStatement>("rawStatement", kOmitEmpty),
                                      Field<&R::onboardingState>("onboardingState"),
                                      Field<&R::deferredUntil>("deferredUntil", kOmitEmpty),
                                      Field<&R::version>("version"),
                                      Field<&R::updatedAt>("updatedAt"),
                                  }};
  return d;
}

const RecordDescriptor& MemoryProfileFieldSpec::Descriptor() {
  using R = MemoryProfileFieldSpec;
  static const RecordDescriptor d{"MemoryProfileFieldSpec",
                                  {
                                      Field<&R::key>("key"),
                                      Field<&R::facet>("facet"),
                                      Field<&R::modelWritable>("modelWritable"),
                                      Field<&R::injection>("injection"),
                                      Field<&R::strength>("strength"),
                                      Field<&R::clearField>("clearField", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& UserProfileResponse::Descriptor() {
  using R = UserProfileResponse;
  static const RecordDescriptor d{"UserProfileResponse",
                                  {
                                      Field<&R::ok>("ok"),
                                      Field<&R::profile>("profile", kOmitEmpty),
                                      Field<&R::fields>("fields", kOmitEmpty),
                                      Field<&R::error>("error", kOmitEmpty),
                                      Field<&R::expectedVersion>("expectedVersion", kOmitEmpty),
                                      Field<&R::actualVersion>("actualVersion", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& ListMemoryEventsRequest::Descriptor() {
  using R = ListMemoryEventsRequest;
  static const RecordDescriptor d{"ListMemoryEventsRequest",
                                  {
                                      Field<&R::limit>("limit", kOmitEmpty),
                                      Field<&R::store_status>("store_status", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& MemoryEvent::Descriptor() {
  using R = MemoryEvent;
  static const RecordDescriptor d{"MemoryEvent",
                                  {
                                      Field<&R::id>("id"),
                                      Field<&R::timestamp>("timestamp"),
                                      Field<&R::kind>("kind"),
                                      Field<&R::summary>("summary"),
                                  }};
  return d;
}

const RecordDescriptor& ListMemoryHighlightsRequest::Descriptor() {
  using R = ListMemoryHighlightsRequest;
  static const RecordDescriptor d{"ListMemoryHighlightsRequest",
                                  {
                                      Field<&R::limit>("limit", kOmitEmpty),
                                      Field<&R::project>("project", kOmitEmpty),
                                      Field<&R::project_mode>("project_mode", kOmitEmpty),
                                      Field<&R::store_status>("store_status", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& MemoryHighlight::Descriptor() {
  using R = MemoryHighlight;
  static const RecordDescriptor d{"MemoryHighlight",
                                  {
                                      Field<&R::id>("id"),
                                      Field<&R::content>("content"),
                                      Field<&R::entities>("entities"),
                                      Field<&R::importance>("importance"),
                                      Field<&R::timestamp>("timestamp"),
                                      Field<&R::source>("source"),
                                      Field<&R::kind>("kind"),
                                      Field<&R::access_count>("access_count"),
                                      Field<&R::last_accessed>("last_accessed"),
                                      Field<&R::pinned>("pinned"),
                                      Field<&R::scope>("scope", kOmitEmpty),
                                      Field<&R::possibly_outdated>("possibly_outdated"),
                                  }};
  return d;
}

const RecordDescriptor& ListMemoryHighlightsPageRequest::Descriptor() {
  using R = ListMemoryHighlightsPageRequest;
  static const RecordDescriptor d{"ListMemoryHighlightsPageRequest",
                                  {
                                      Field<&R::limit>("limit", kOmitEmpty),
                                      Field<&R::project>("project", kOmitEmpty),
                                      Field<&R::project_mode>("project_mode", kOmitEmpty),
                                      Field<&R::store_status>("store_status", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& MemoryHighlightsPage::Descriptor() {
  using R = MemoryHighlightsPage;
  static const RecordDescriptor d{"MemoryHighlightsPage",
                                  {
                                      Field<&R::highlights>("highlights"),
                                      Field<&R::pinned_total>("pinned_total"),
                                      Field<&R::pinned_complete>("pinned_complete"),
                                  }};
  return d;
}

const RecordDescriptor& ListMemoryRecycleBinRequest::Descriptor() {
  using R = ListMemoryRecycleBinRequest;
  static const RecordDescriptor d{"ListMemoryRecycleBinRequest",
                                  {
                                      Field<&R::project>("project", kOmitEmpty),
                                      Field<&R::audience>("audience", kOmitEmpty),
                                      Field<&R::limit>("limit", kOmitEmpty),
                                      Field<&R::cursor>("cursor", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& MemoryRecycleBinItem::Descriptor() {
  using R = MemoryRecycleBinItem;
  static const RecordDescriptor d{"MemoryRecycleBinItem",
                                  {
                                      Field<&R::id>("id"),
                                      Field<&R::kind>("kind"),
                                      Field<&R::content>("content"),
                                      Field<&R::deletedBy>("deletedBy"),
                                      Field<&R::deletedAt>("deletedAt"),
                                      Field<&R::expiresAt>("expiresAt"),
                                      Field<&R::memoryExpiresAt>("memoryExpiresAt"),
                                      Field<&R::memoryExpired>("memoryExpired"),
                                  }};
  return d;
}

const RecordDescriptor& MemoryRecycleBinPage::Descriptor() {
  using R = MemoryRecycleBinPage;
  static const RecordDescriptor d{"MemoryRecycleBinPage",
                                  {
                                      Field<&R::ok>("ok"),
                                      Field<&R::retentionDays>("retentionDays"),
                                      Field<&R::total>("total"),
                                      Field<&R::nextCursor>("nextCursor"),
                                      Field<&R::items>("items"),
                                  }};
  return d;
}

const RecordDescriptor& MemoryRecycleBinTargetRequest::Descriptor() {
  using R = MemoryRecycleBinTargetRequest;
  static const RecordDescriptor d{"MemoryRecycleBinTargetRequest",
                                  {
                                      Field<&R::id>("id"),
                                      Field<&R::project>("project", kOmitEmpty),
                                      Field<&R::audience>("audience", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& MemoryRecycleBinPurgeResponse::Descriptor() {
  using R = MemoryRecycleBinPurgeResponse;
  static const RecordDescriptor d{"MemoryRecycleBinPurgeResponse",
                                  {
                                      Field<&R::ok>("ok"),
                                      Field<&R::id>("id"),
                                      Field<&R::purged>("purged"),
                                      Field<&R::backupsMayRetain>("backupsMayRetain", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& MemoryProfileMutation::Descriptor() {
  using R = MemoryProfileMutation;
  static const RecordDescriptor d{"MemoryProfileMutation",
                                  {
                                      Field<&R::action>("action"),
                                      Field<&R::preferredUserName>("preferredUserName", kOmitEmpty),
                                      Field<&R::preferredAgentName>("preferredAgentName", kOmitEmpty),
                                      Field<&R::replyStyle>("replyStyle", kOmitEmpty),
                                      Field<&R::locale>("locale", kOmitEmpty),
                                      Field<&R::selfIntro>("selfIntro", kOmitEmpty),
                                      Field<&R::mbtiDimensions>("mbtiDimensions", kOmitEmpty),
                                      Field<&R::localeAlwaysApply>("localeAlwaysApply", kOmitEmpty),
                                      Field<&R::rawStatement>("rawStatement", kOmitEmpty),
                                      Field<&R::deferredUntil>("deferredUntil", kOmitEmpty),
                                      Field<&R::clearFields>("clearFields", kOmitEmpty),
                                      Field<&R::expectedVersion>("expectedVersion", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& PutUserProfileRequest::Descriptor() {
  using R = PutUserProfileRequest;
  static const RecordDescriptor d{"PutUserProfileRequest",
                                  {
                                      Field<&R::mutation>("mutation"),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& RecallHitsRequest::Descriptor() {
  using R = RecallHitsRequest;
  static const RecordDescriptor d{"RecallHitsRequest",
                                  {
                                      Field<&R::q>("q", kOmitEmpty),
                                      Field<&R::limit>("limit", kOmitEmpty),
                                      Field<&R::worlds>("worlds", kOmitEmpty),
                                      Field<&R::market>("market", kOmitEmpty),
                                      Field<&R::project>("project", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& RecallHit::Descriptor() {
  using R = RecallHit;
  static const RecordDescriptor d{"RecallHit",
                                  {
                                      Field<&R::id>("id"),
                                      Field<&R::kind>("kind"),
                                      Field<&R::sourceWorld>("sourceWorld"),
                                      Field<&R::content>("content"),
                                      Field<&R::score>("score"),
                                      Field<&R::gdiScore>("gdiScore", kOmitEmpty),
                                      Field<&R::url>("url", kOmitEmpty),
                                      Field<&R::origin>("origin"),
                                      Field<&R::reviewState>("reviewState"),
                                      Field<&R::credit>("credit"),
                                      Field<&R::reuseCount>("reuseCount", kOmitEmpty),
                                      Field<&R::channels>("channels", kOmitEmpty),
                                      Field<&R::localId>("localId", kOmitEmpty),
                                      Field<&R::details>("details", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& MemoryRecallRequest::Descriptor() {
  using R = MemoryRecallRequest;
  static const RecordDescriptor d{"MemoryRecallRequest",
                                  {
                                      Field<&R::q>("q", kOmitEmpty),
                                      Field<&R::limit>("limit", kOmitEmpty),
                                      Field<&R::project>("project", kOmitEmpty),
                                      Field<&R::project_mode>("project_mode", kOmitEmpty),
                                      Field<&R::admission>("admission", kOmitEmpty),
                                      Field<&R::admission_gate>("admission_gate", kOmitEmpty),
                                      Field<&R::store_status>("store_status", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& MemoryRecallHit::Descriptor() {
  using R = MemoryRecallHit;
  static const RecordDescriptor d{"MemoryRecallHit",
                                  {
                                      Field<&R::id>("id"),
                                      Field<&R::content>("content"),
                                      Field<&R::source>("source"),
                                      Field<&R::kind>("kind"),
                                      Field<&R::importance>("importance"),
                                      Field<&R::score>("score"),
                                      Field<&R::access_count>("access_count"),
                                      Field<&R::last_accessed>("last_accessed"),
                                      Field<&R::tags>("tags"),
                                      Field<&R::scope>("scope", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& MemoryRecycleBinRestoreResponse::Descriptor() {
  using R = MemoryRecycleBinRestoreResponse;
  static const RecordDescriptor d{"MemoryRecycleBinRestoreResponse",
                                  {
                                      Field<&R::ok>("ok"),
                                      Field<&R::id>("id"),
                                      Field<&R::restored>("restored"),
                                      Field<&R::memoryExpired>("memoryExpired"),
                                      Field<&R::memoryExpiresAt>("memoryExpiresAt"),
                                  }};
  return d;
}

const RecordDescriptor& SetMemoryScopeRequest::Descriptor() {
  using R = SetMemoryScopeRequest;
  static const RecordDescriptor d{"SetMemoryScopeRequest",
                                  {
                                      Field<&R::ids>("ids"),
                                      Field<&R::scope>("scope"),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& MemoryScopeOutcome::Descriptor() {
  using R = MemoryScopeOutcome;
  static const RecordDescriptor d{"MemoryScopeOutcome",
                                  {
                                      Field<&R::id>("id"),
                                      Field<&R::scope>("scope"),
                                  }};
  return d;
}

const RecordDescriptor& MemoryScopeItemResult::Descriptor() {
  using R = MemoryScopeItemResult;
  static const RecordDescriptor d{"MemoryScopeItemResult",
                                  {
                                      Field<&R::id>("id"),
                                      Field<&R::ok>("ok"),
                                      Field<&R::memory>("memory", kOmitEmpty),
                                      Field<&R::error>("error", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& MemoryScopeResponse::Descriptor() {
  using R = MemoryScopeResponse;
  static const RecordDescriptor d{"MemoryScopeResponse",
                                  {
                                      Field<&R::ok>("ok"),
                                      Field<&R::results>("results", kOmitEmpty),
                                      Field<&R::error>("error", kOmitEmpty),
                                  }};
  return d;
}
}  // namespace zolt::integration
