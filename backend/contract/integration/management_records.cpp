#include "backend/contract/integration/management_records.h"

#include "backend/contract/integration/describe.h"

namespace zolt::integration {

using describe::Field;
using describe::kOmitEmpty;

const RecordDescriptor& LanPairingRequest::Descriptor() {
  using R = LanPairingRequest;
  static const RecordDescriptor d{"LanPairingRequest",
                                  {
                                      Field<&R::pairing_request_id>("pairing_request_id"),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& LanCandidateView::Descriptor() {
  using R = LanCandidateView;
  static const RecordDescriptor d{"LanCandidateView",
                                  {
                                      Field<&R::cell_id>("cell_id"),
                                      Field<&R::fingerprint>("fingerprint"),
                                      Field<&R::last_seen_at>("last_seen_at"),
                                      Field<&R::trusted>("trusted"),
                                  }};
  return d;
}

const RecordDescriptor& LanPairSession::Descriptor() {
  using R = LanPairSession;
  static const RecordDescriptor d{"LanPairSession",
                                  {
                                      Field<&R::request_id>("request_id"),
                                      Field<&R::peer_fingerprint>("peer_fingerprint"),
                                      Field<&R::code>("code"),
                                      Field<&R::direction>("direction"),
                                      Field<&R::started_at>("started_at"),
                                      Field<&R::deadline_at>("deadline_at"),
                                  }};
  return d;
}

const RecordDescriptor& TrustedLanPeerView::Descriptor() {
  using R = TrustedLanPeerView;
  static const RecordDescriptor d{"TrustedLanPeerView",
                                  {
                                      Field<&R::cell_id>("cell_id"),
                                      Field<&R::paired_at>("paired_at"),
                                      Field<&R::fingerprint>("fingerprint"),
                                      Field<&R::online>("online"),
                                      Field<&R::last_seen_at>("last_seen_at"),
                                  }};
  return d;
}

const RecordDescriptor& LanTrustAuditEvent::Descriptor() {
  using R = LanTrustAuditEvent;
  static const RecordDescriptor d{"LanTrustAuditEvent",
                                  {
                                      Field<&R::kind>("kind"),
                                      Field<&R::peer_fingerprint>("peer_fingerprint"),
                                      Field<&R::at>("at"),
                                  }};
  return d;
}

const RecordDescriptor& LanRuntimeProblem::Descriptor() {
  using R = LanRuntimeProblem;
  static const RecordDescriptor d{"LanRuntimeProblem",
                                  {
                                      Field<&R::code>("code"),
                                      Field<&R::message>("message"),
                                  }};
  return d;
}

const RecordDescriptor& LanSwarmSnapshot::Descriptor() {
  using R = LanSwarmSnapshot;
  static const RecordDescriptor d{"LanSwarmSnapshot",
                                  {
                                      Field<&R::revision>("revision"),
                                      Field<&R::generation>("generation"),
                                      Field<&R::enabled>("enabled"),
                                      Field<&R::phase>("phase"),
                                      Field<&R::local_fingerprint>("local_fingerprint"),
                                      Field<&R::listener_active>("listener_active"),
                                      Field<&R::candidates>("candidates"),
                                      Field<&R::pairing>("pairing"),
                                      Field<&R::trusted_peers>("trusted_peers"),
                                      Field<&R::recent_trust_events>("recent_trust_events"),
                                      Field<&R::invalid_record_count>("invalid_record_count"),
                                      Field<&R::last_problem>("last_problem"),
                                  }};
  return d;
}

const RecordDescriptor& CreateBacklogTaskRequest::Descriptor() {
  using R = CreateBacklogTaskRequest;
  static const RecordDescriptor d{"CreateBacklogTaskRequest",
                                  {
                                      Field<&R::goal>("goal"),
                                      Field<&R::category>("category", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& CreateBacklogTaskResponse::Descriptor() {
  using R = CreateBacklogTaskResponse;
  static const RecordDescriptor d{"CreateBacklogTaskResponse",
                                  {
                                      Field<&R::count>("count"),
                                  }};
  return d;
}

const RecordDescriptor& DispatchTaskRequest::Descriptor() {
  using R = DispatchTaskRequest;
  static const RecordDescriptor d{"DispatchTaskRequest",
                                  {
                                      Field<&R::target_cell>("target_cell"),
                                      Field<&R::goal>("goal"),
                                      Field<&R::category>("category", kOmitEmpty),
                                      Field<&R::allowed_tools>("allowed_tools", kOmitEmpty),
                                      Field<&R::max_iterations>("max_iterations", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& DispatchTaskResponse::Descriptor() {
  using R = DispatchTaskResponse;
  static const RecordDescriptor d{"DispatchTaskResponse",
                                  {
                                      Field<&R::task_id>("task_id"),
                                  }};
  return d;
}

const RecordDescriptor& SwarmReadRequest::Descriptor() {
  using R = SwarmReadRequest;
  static const RecordDescriptor d{"SwarmReadRequest",
                                  {
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& BacklogTaskView::Descriptor() {
  using R = BacklogTaskView;
  static const RecordDescriptor d{"BacklogTaskView",
                                  {
                                      Field<&R::goal_preview>("goal_preview"),
                                      Field<&R::category>("category"),
                                      Field<&R::asset_id>("asset_id"),
                                      Field<&R::biasing_gene>("biasing_gene"),
                                      Field<&R::is_peer_task>("is_peer_task"),
                                  }};
  return d;
}

const RecordDescriptor& FinishedTaskView::Descriptor() {
  using R = FinishedTaskView;
  static const RecordDescriptor d{"FinishedTaskView",
                                  {
                                      Field<&R::finished_at_ms>("finished_at_ms"),
                                      Field<&R::category>("category"),
                                      Field<&R::goal_preview>("goal_preview"),
                                      Field<&R::verdict>("verdict"),
                                      Field<&R::failure_kind>("failure_kind"),
                                      Field<&R::failure_summary>("failure_summary"),
                                  }};
  return d;
}

const RecordDescriptor& SwarmBacklogResponse::Descriptor() {
  using R = SwarmBacklogResponse;
  static const RecordDescriptor d{"SwarmBacklogResponse",
                                  {
                                      Field<&R::tasks>("tasks"),
                                      Field<&R::count>("count"),
                                      Field<&R::recent_outcomes>("recent_outcomes"),
                                  }};
  return d;
}

const RecordDescriptor& ManagedConsentLockValues::Descriptor() {
  using R = ManagedConsentLockValues;
  static const RecordDescriptor d{"ManagedConsentLockValues",
                                  {
                                      Field<&R::share_outflow>("share_outflow", kOmitEmpty),
                                      Field<&R::accept_inflow>("accept_inflow", kOmitEmpty),
                                      Field<&R::accept_tasks>("accept_tasks", kOmitEmpty),
                                      Field<&R::accept_hub_tasks>("accept_hub_tasks", kOmitEmpty),
                                      Field<&R::dispatch_tasks>("dispatch_tasks", kOmitEmpty),
                                      Field<&R::accept_federated_inflow>("accept_federated_inflow", kOmitEmpty),
                                      Field<&R::accept_federated_tasks>("accept_federated_tasks", kOmitEmpty),
                                      Field<&R::federated_fitness_weight>("federated_fitness_weight", kOmitEmpty),
                                      Field<&R::federate_with>("federate_with", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& ManagedConsent::Descriptor() {
  using R = ManagedConsent;
  static const RecordDescriptor d{"ManagedConsent",
                                  {
                                      Field<&R::source>("source"),
                                      Field<&R::locked>("locked"),
                                      Field<&R::locked_values>("locked_values"),
                                  }};
  return d;
}

const RecordDescriptor& SwarmConsentResponse::Descriptor() {
  using R = SwarmConsentResponse;
  static const RecordDescriptor d{"SwarmConsentResponse",
                                  {
                                      Field<&R::share_outflow>("share_outflow"),
                                      Field<&R::accept_inflow>("accept_inflow"),
                                      Field<&R::accept_tasks>("accept_tasks"),
                                      Field<&R::accept_hub_tasks>("accept_hub_tasks"),
                                      Field<&R::dispatch_tasks>("dispatch_tasks"),
                                      Field<&R::managed>("managed", kOmitEmpty),
                                      Field<&R::write_semantics>("write_semantics"),
                                  }};
  return d;
}

const RecordDescriptor& DominanceSample::Descriptor() {
  using R = DominanceSample;
  static const RecordDescriptor d{"DominanceSample",
                                  {
                                      Field<&R::ts_ms>("ts_ms"),
                                      Field<&R::dominant>("dominant"),
                                      Field<&R::share>("share"),
                                      Field<&R::active_cells>("active_cells"),
                                  }};
  return d;
}

const RecordDescriptor& RegenerationEpisode::Descriptor() {
  using R = RegenerationEpisode;
  static const RecordDescriptor d{"RegenerationEpisode",
                                  {
                                      Field<&R::recovered>("recovered"),
                                      Field<&R::reconverged>("reconverged"),
                                      Field<&R::disrupted_at_ms>("disrupted_at_ms"),
                                      Field<&R::recovered_at_ms>("recovered_at_ms"),
                                      Field<&R::latency_ms>("latency_ms"),
                                      Field<&R::rounds>("rounds"),
                                      Field<&R::pre_dominant>("pre_dominant"),
                                      Field<&R::post_dominant>("post_dominant"),
                                  }};
  return d;
}

const RecordDescriptor& RegenerationMetrics::Descriptor() {
  using R = RegenerationMetrics;
  static const RecordDescriptor d{"RegenerationMetrics",
                                  {
                                      Field<&R::curve>("curve"),
                                      Field<&R::episodes>("episodes"),
                                      Field<&R::converged_threshold>("converged_threshold"),
                                      Field<&R::reached_convergence>("reached_convergence"),
                                  }};
  return d;
}

const RecordDescriptor& DuplicateWorkMetrics::Descriptor() {
  using R = DuplicateWorkMetrics;
  static const RecordDescriptor d{"DuplicateWorkMetrics",
                                  {
                                      Field<&R::distinct_work_ids>("distinct_work_ids"),
                                      Field<&R::total_executions>("total_executions"),
                                      Field<&R::contended_work_ids>("contended_work_ids"),
                                      Field<&R::redundant_executions>("redundant_executions"),
                                      Field<&R::duplicate_rate>("duplicate_rate"),
                                  }};
  return d;
}

const RecordDescriptor& DiversityInjectionMetrics::Descriptor() {
  using R = DiversityInjectionMetrics;
  static const RecordDescriptor d{"DiversityInjectionMetrics",
                                  {
                                      Field<&R::total_adopts>("total_adopts"),
                                      Field<&R::explore_adopts>("explore_adopts"),
                                      Field<&R::explore_rate>("explore_rate"),
                                  }};
  return d;
}

const RecordDescriptor& DiversitySnapshot::Descriptor() {
  using R = DiversitySnapshot;
  static const RecordDescriptor d{"DiversitySnapshot",
                                  {
                                      Field<&R::distinct_genes>("distinct_genes"),
                                      Field<&R::gene_entropy_bits>("gene_entropy_bits"),
                                      Field<&R::max_generation>("max_generation"),
                                      Field<&R::adopt_reject_ratio>("adopt_reject_ratio"),
                                      Field<&R::total_adopts>("total_adopts"),
                                      Field<&R::signed_adopts>("signed_adopts"),
                                      Field<&R::rejects_already_have>("rejects_already_have"),
                                      Field<&R::rejects_below_threshold>("rejects_below_threshold"),
                                      Field<&R::rejects_falsified>("rejects_falsified"),
                                      Field<&R::rejects_malformed>("rejects_malformed"),
                                      Field<&R::gene_flow_edges>("gene_flow_edges"),
                                  }};
  return d;
}

const RecordDescriptor& VerificationMetrics::Descriptor() {
  using R = VerificationMetrics;
  static const RecordDescriptor d{"VerificationMetrics",
                                  {
                                      Field<&R::verified_count>("verified_count"),
                                      Field<&R::verifier_failed_count>("verifier_failed_count"),
                                      Field<&R::dual_score_count>("dual_score_count"),
                                      Field<&R::self_report_only_count>("self_report_only_count"),
                                      Field<&R::mean_divergence>("mean_divergence"),
                                      Field<&R::max_divergence>("max_divergence"),
                                      Field<&R::over_claim_count>("over_claim_count"),
                                      Field<&R::over_claim_rate>("over_claim_rate"),
                                      Field<&R::over_claim_threshold>("over_claim_threshold"),
                                  }};
  return d;
}

const RecordDescriptor& EmergenceReport::Descriptor() {
  using R = EmergenceReport;
  static const RecordDescriptor d{"EmergenceReport",
                                  {
                                      Field<&R::regeneration>("regeneration"),
                                      Field<&R::duplicate_work>("duplicate_work"),
                                      Field<&R::diversity_injection>("diversity_injection"),
                                      Field<&R::gene_diversity>("gene_diversity"),
                                      Field<&R::verification>("verification"),
                                  }};
  return d;
}

const RecordDescriptor& CellActivity::Descriptor() {
  using R = CellActivity;
  static const RecordDescriptor d{"CellActivity",
                                  {
                                      Field<&R::cell>("cell"),
                                      Field<&R::gossiped>("gossiped"),
                                      Field<&R::capsules_offered>("capsules_offered"),
                                      Field<&R::adopted>("adopted"),
                                      Field<&R::explore_adopted>("explore_adopted"),
                                      Field<&R::rejected>("rejected"),
                                      Field<&R::seen>("seen"),
                                  }};
  return d;
}

const RecordDescriptor& SwarmTopology::Descriptor() {
  using R = SwarmTopology;
  static const RecordDescriptor d{"SwarmTopology",
                                  {
                                      Field<&R::local_cells>("local_cells"),
                                      Field<&R::peers>("peers"),
                                      Field<&R::peer_inflow_adopted>("peer_inflow_adopted"),
                                      Field<&R::peer_inflow_rejected>("peer_inflow_rejected"),
                                  }};
  return d;
}

const RecordDescriptor& CellState::Descriptor() {
  using R = CellState;
  static const RecordDescriptor d{"CellState",
                                  {
                                      Field<&R::cell>("cell"),
                                      Field<&R::dominant>("dominant"),
                                  }};
  return d;
}

const RecordDescriptor& CaSnapshot::Descriptor() {
  using R = CaSnapshot;
  static const RecordDescriptor d{"CaSnapshot",
                                  {
                                      Field<&R::cells>("cells"),
                                      Field<&R::genes>("genes"),
                                  }};
  return d;
}

const RecordDescriptor& FlowEdge::Descriptor() {
  using R = FlowEdge;
  static const RecordDescriptor d{"FlowEdge",
                                  {
                                      Field<&R::from>("from"),
                                      Field<&R::to>("to"),
                                      Field<&R::asset>("asset"),
                                      Field<&R::kind>("kind"),
                                      Field<&R::crosses_membrane>("crosses_membrane"),
                                  }};
  return d;
}

const RecordDescriptor& SwarmSnapshot::Descriptor() {
  using R = SwarmSnapshot;
  static const RecordDescriptor d{"SwarmSnapshot",
                                  {
                                      Field<&R::topology>("topology"),
                                      Field<&R::ca>("ca"),
                                      Field<&R::edges>("edges"),
                                  }};
  return d;
}

const RecordDescriptor& PeerTaskView::Descriptor() {
  using R = PeerTaskView;
  static const RecordDescriptor d{"PeerTaskView",
                                  {
                                      Field<&R::task_id>("task_id"),
                                      Field<&R::state>("state"),
                                      Field<&R::target_cell>("target_cell", kOmitEmpty),
                                      Field<&R::executor>("executor", kOmitEmpty),
                                      Field<&R::category>("category", kOmitEmpty),
                                      Field<&R::origin>("origin", kOmitEmpty),
                                      Field<&R::goal_summary>("goal_summary", kOmitEmpty),
                                      Field<&R::summary>("summary", kOmitEmpty),
                                      Field<&R::error>("error", kOmitEmpty),
                                      Field<&R::dispatched_at_ms>("dispatched_at_ms", kOmitEmpty),
                                      Field<&R::deadline_ms>("deadline_ms", kOmitEmpty),
                                      Field<&R::last_update_ms>("last_update_ms"),
                                  }};
  return d;
}

const RecordDescriptor& SwarmConsentPatchRequest::Descriptor() {
  using R = SwarmConsentPatchRequest;
  static const RecordDescriptor d{"SwarmConsentPatchRequest",
                                  {
                                      Field<&R::share_outflow>("share_outflow", kOmitEmpty),
                                      Field<&R::accept_inflow>("accept_inflow", kOmitEmpty),
                                      Field<&R::accept_tasks>("accept_tasks", kOmitEmpty),
                                      Field<&R::accept_hub_tasks>("accept_hub_tasks", kOmitEmpty),
                                      Field<&R::dispatch_tasks>("dispatch_tasks", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& LanTrustedPeerRequest::Descriptor() {
  using R = LanTrustedPeerRequest;
  static const RecordDescriptor d{"LanTrustedPeerRequest",
                                  {
                                      Field<&R::cell_id>("cell_id"),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& LanEnableRequest::Descriptor() {
  using R = LanEnableRequest;
  static const RecordDescriptor d{"LanEnableRequest",
                                  {
                                      Field<&R::enabled>("enabled"),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& LanCandidateRequest::Descriptor() {
  using R = LanCandidateRequest;
  static const RecordDescriptor d{"LanCandidateRequest",
                                  {
                                      Field<&R::cell_id>("cell_id"),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& ImProactiveTestRequest::Descriptor() {
  using R = ImProactiveTestRequest;
  static const RecordDescriptor d{"ImProactiveTestRequest",
                                  {
                                      Field<&R::instance>("instance"),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& ImProactiveTestResponse::Descriptor() {
  using R = ImProactiveTestResponse;
  static const RecordDescriptor d{"ImProactiveTestResponse",
                                  {
                                      Field<&R::ok>("ok"),
                                      Field<&R::sessionKey>("sessionKey", kOmitEmpty),
                                      Field<&R::reason>("reason", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& ImStickerDeleteRequest::Descriptor() {
  using R = ImStickerDeleteRequest;
  static const RecordDescriptor d{"ImStickerDeleteRequest",
                                  {
                                      Field<&R::id>("id"),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& ImStickerImageRequest::Descriptor() {
  using R = ImStickerImageRequest;
  static const RecordDescriptor d{"ImStickerImageRequest",
                                  {
                                      Field<&R::id>("id"),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& ImStickerImage::Descriptor() {
  using R = ImStickerImage;
  static const RecordDescriptor d{"ImStickerImage",
                                  {
                                      Field<&R::mime>("mime"),
                                      Field<&R::data>("data"),
                                  }};
  return d;
}

const RecordDescriptor& ImStickerImportRequest::Descriptor() {
  using R = ImStickerImportRequest;
  static const RecordDescriptor d{"ImStickerImportRequest",
                                  {
                                      Field<&R::data_base64>("data_base64"),
                                      Field<&R::emotions>("emotions"),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& ImStickerRow::Descriptor() {
  using R = ImStickerRow;
  static const RecordDescriptor d{"ImStickerRow",
                                  {
                                      Field<&R::id>("id"),
                                      Field<&R::emotions>("emotions"),
                                      Field<&R::source>("source"),
                                      Field<&R::enabled>("enabled"),
                                      Field<&R::mime>("mime"),
                                      Field<&R::bytes>("bytes"),
                                      Field<&R::captioned>("captioned"),
                                  }};
  return d;
}

const RecordDescriptor& ImProactiveRecordsRequest::Descriptor() {
  using R = ImProactiveRecordsRequest;
  static const RecordDescriptor d{"ImProactiveRecordsRequest",
                                  {
                                      Field<&R::instance>("instance", kOmitEmpty),
                                      Field<&R::limit>("limit", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& ImProactiveRecord::Descriptor() {
  using R = ImProactiveRecord;
  static const RecordDescriptor d{"ImProactiveRecord",
                                  {
                                      Field<&R::ts>("ts"),
                                      Field<&R::instance>("instance"),
                                      Field<&R::sessionKey>("sessionKey"),
                                      Field<&R::source>("source"),
                                      Field<&R::state>("state"),
                                      Field<&R::reason>("reason", kOmitEmpty),
                                      Field<&R::deferredUntil>("deferredUntil", kOmitEmpty),
                                      Field<&R::triggerId>("triggerId", kOmitEmpty),
                                      Field<&R::preview>("preview"),
                                      Field<&R::test>("test", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& ImProactiveRecordsResponse::Descriptor() {
  using R = ImProactiveRecordsResponse;
  static const RecordDescriptor d{"ImProactiveRecordsResponse",
                                  {
                                      Field<&R::records>("records"),
                                  }};
  return d;
}

const RecordDescriptor& ImStickerReadRequest::Descriptor() {
  using R = ImStickerReadRequest;
  static const RecordDescriptor d{"ImStickerReadRequest",
                                  {
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& ImStickerLibrarySnapshot::Descriptor() {
  using R = ImStickerLibrarySnapshot;
  static const RecordDescriptor d{"ImStickerLibrarySnapshot",
                                  {
                                      Field<&R::builtinEnabled>("builtinEnabled"),
                                      Field<&R::maxImportBytes>("maxImportBytes"),
                                      Field<&R::stickers>("stickers"),
                                  }};
  return d;
}

const RecordDescriptor& ImInstancePurgeRequest::Descriptor() {
  using R = ImInstancePurgeRequest;
  static const RecordDescriptor d{"ImInstancePurgeRequest",
                                  {
                                      Field<&R::channel>("channel"),
                                      Field<&R::instance_id>("instance_id"),
                                      Field<&R::mode>("mode"),
                                      Field<&R::dry_run>("dry_run"),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& ImPurgeReport::Descriptor() {
  using R = ImPurgeReport;
  static const RecordDescriptor d{"ImPurgeReport",
                                  {
                                      Field<&R::channel>("channel"),
                                      Field<&R::instanceId>("instanceId"),
                                      Field<&R::mode>("mode"),
                                      Field<&R::dryRun>("dryRun"),
                                      Field<&R::sessionsDeleted>("sessionsDeleted"),
                                      Field<&R::sessionsSkippedActive>("sessionsSkippedActive"),
                                      Field<&R::indexEntriesCleared>("indexEntriesCleared"),
                                      Field<&R::contactsRemoved>("contactsRemoved"),
                                      Field<&R::purgedContacts>("purgedContacts"),
                                      Field<&R::trashedFiles>("trashedFiles"),
                                  }};
  return d;
}

const RecordDescriptor& ImStickerLibrarySettingsRequest::Descriptor() {
  using R = ImStickerLibrarySettingsRequest;
  static const RecordDescriptor d{"ImStickerLibrarySettingsRequest",
                                  {
                                      Field<&R::builtin_enabled>("builtin_enabled"),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& ModelsReadRequest::Descriptor() {
  using R = ModelsReadRequest;
  static const RecordDescriptor d{"ModelsReadRequest",
                                  {
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& ConfigListResponse::Descriptor() {
  using R = ConfigListResponse;
  static const RecordDescriptor d{"ConfigListResponse",
                                  {
                                      Field<&R::entries>("entries"),
                                      Field<&R::config_path>("config_path"),
                                  }};
  return d;
}

const RecordDescriptor& RouterTierSnapshot::Descriptor() {
  using R = RouterTierSnapshot;
  static const RecordDescriptor d{"RouterTierSnapshot",
                                  {
                                      Field<&R::tier>("tier"),
                                      Field<&R::provider>("provider"),
                                      Field<&R::modelId>("modelId"),
                                      Field<&R::resolved>("resolved"),
                                  }};
  return d;
}

const RecordDescriptor& CompactionSummarySnapshot::Descriptor() {
  using R = CompactionSummarySnapshot;
  static const RecordDescriptor d{"CompactionSummarySnapshot",
                                  {
                                      Field<&R::mode>("mode"),
                                      Field<&R::tier>("tier", kOmitEmpty),
                                      Field<&R::provider>("provider", kOmitEmpty),
                                      Field<&R::modelId>("modelId", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& RouterSettingsSnapshot::Descriptor() {
  using R = RouterSettingsSnapshot;
  static const RecordDescriptor d{"RouterSettingsSnapshot",
                                  {
                                      Field<&R::enabled>("enabled"),
                                      Field<&R::runtime_active>("runtime_active"),
                                      Field<&R::defaultTier>("defaultTier"),
                                      Field<&R::hardPinAfterPlan>("hardPinAfterPlan"),
                                      Field<&R::historyCapacity>("historyCapacity"),
                                      Field<&R::tiers>("tiers"),
                                      Field<&R::compactionSummary>("compactionSummary"),
                                      Field<&R::errors>("errors"),
                                  }};
  return d;
}

const RecordDescriptor& EnginesRequest::Descriptor() {
  using R = EnginesRequest;
  static const RecordDescriptor d{"EnginesRequest",
                                  {
                                      Field<&R::refresh>("refresh", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& AgentEngineGovernance::Descriptor() {
  using R = AgentEngineGovernance;
  static const RecordDescriptor d{"AgentEngineGovernance",
                                  {
                                      Field<&R::unit>("unit"),
                                      Field<&R::enforcer>("enforcer"),
                                  }};
  return d;
}

const RecordDescriptor& AgentEngineCapabilities::Descriptor() {
  using R = AgentEngineCapabilities;
  static const RecordDescriptor d{"AgentEngineCapabilities",
                                  {
                                      Field<&R::swarm>("swarm"),
                                      Field<&R::plan_mode>("plan_mode"),
                                      Field<&R::computer_use>("computer_use"),
                                      Field<&R::execution_location>("execution_location"),
                                      Field<&R::memory_recall>("memory_recall"),
                                      Field<&R::compact>("compact"),
                                      Field<&R::fork>("fork"),
                                      Field<&R::edit_and_regenerate>("edit_and_regenerate"),
                                      Field<&R::retry_last>("retry_last"),
                                      Field<&R::steer>("steer"),
                                      Field<&R::image_input>("image_input"),
                                      Field<&R::slash_commands>("slash_commands"),
                                  }};
  return d;
}

const RecordDescriptor& AgentEngineDescriptor::Descriptor() {
  using R = AgentEngineDescriptor;
  static const RecordDescriptor d{"AgentEngineDescriptor",
                                  {
                                      Field<&R::id>("id"),
                                      Field<&R::display_name>("display_name"),
                                      Field<&R::version>("version", kOmitEmpty),
                                      Field<&R::status>("status"),
                                      Field<&R::unenforceable_units>("unenforceable_units", kOmitEmpty),
                                      Field<&R::preview>("preview"),
                                      Field<&R::unverified_version>("unverified_version"),
                                      Field<&R::governance>("governance"),
                                      Field<&R::capabilities>("capabilities"),
                                      Field<&R::install_hint_url>("install_hint_url", kOmitEmpty),
                                      Field<&R::sign_in_hint>("sign_in_hint", kOmitEmpty),
                                      Field<&R::billing>("billing"),
                                  }};
  return d;
}

const RecordDescriptor& EnginesResponse::Descriptor() {
  using R = EnginesResponse;
  static const RecordDescriptor d{"EnginesResponse",
                                  {
                                      Field<&R::ok>("ok"),
                                      Field<&R::engines>("engines", kOmitEmpty),
                                      Field<&R::error>("error", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& ModelCapabilities::Descriptor() {
  using R = ModelCapabilities;
  static const RecordDescriptor d{"ModelCapabilities",
                                  {
                                      Field<&R::image_input_unknown>("image_input_unknown", kOmitEmpty),
                                      Field<&R::vision>("vision"),
                                      Field<&R::pdf>("pdf"),
                                      Field<&R::reasoning>("reasoning"),
                                      Field<&R::web_search>("web_search"),
                                  }};
  return d;
}

const RecordDescriptor& ModelSummary::Descriptor() {
  using R = ModelSummary;
  static const RecordDescriptor d{"ModelSummary",
                                  {
                                      Field<&R::id>("id"),
                                      Field<&R::display_name>("display_name"),
                                      Field<&R::api>("api"),
                                      Field<&R::provider>("provider"),
                                      Field<&R::origin>("origin"),
                                      Field<&R::contextWindow>("contextWindow", kOmitEmpty),
                                      Field<&R::maxTokens>("maxTokens", kOmitEmpty),
                                      Field<&R::temperature>("temperature", kOmitEmpty),
                                      Field<&R::editable>("editable"),
                                      Field<&R::capabilities>("capabilities", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& ModelsListResponse::Descriptor() {
  using R = ModelsListResponse;
  static const RecordDescriptor d{"ModelsListResponse",
                                  {
                                      Field<&R::models>("models"),
                                  }};
  return d;
}

const RecordDescriptor& ConfigWriteRequest::Descriptor() {
  using R = ConfigWriteRequest;
  static const RecordDescriptor d{"ConfigWriteRequest",
                                  {
                                      Field<&R::key>("key"),
                                      Field<&R::value>("value"),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& ConfigWriteResponse::Descriptor() {
  using R = ConfigWriteResponse;
  static const RecordDescriptor d{"ConfigWriteResponse",
                                  {
                                      Field<&R::ok>("ok"),
                                      Field<&R::key>("key", kOmitEmpty),
                                      Field<&R::action>("action", kOmitEmpty),
                                      Field<&R::error>("error", kOmitEmpty),
                                      Field<&R::code>("code", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& RouterSettingsPatchRequest::Descriptor() {
  using R = RouterSettingsPatchRequest;
  static const RecordDescriptor d{"RouterSettingsPatchRequest",
                                  {
                                      Field<&R::enabled>("enabled", kOmitEmpty),
                                      Field<&R::defaultTier>("defaultTier", kOmitEmpty),
                                      Field<&R::hardPinAfterPlan>("hardPinAfterPlan", kOmitEmpty),
                                      Field<&R::historyCapacity>("historyCapacity", kOmitEmpty),
                                      Field<&R::tiers>("tiers", kOmitEmpty),
                                      Field<&R::compactionSummary>("compactionSummary", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& RouterSettingsWriteResponse::Descriptor() {
  using R = RouterSettingsWriteResponse;
  static const RecordDescriptor d{"RouterSettingsWriteResponse",
                                  {
                                      Field<&R::ok>("ok"),
                                      Field<&R::settings>("settings", kOmitEmpty),
                                      Field<&R::error>("error", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& ModelsReloadResult::Descriptor() {
  using R = ModelsReloadResult;
  static const RecordDescriptor d{"ModelsReloadResult",
                                  {
                                      Field<&R::ok>("ok"),
                                      Field<&R::models>("models", kOmitEmpty),
                                      Field<&R::error>("error", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& CompleteRequest::Descriptor() {
  using R = CompleteRequest;
  static const RecordDescriptor d{"CompleteRequest",
                                  {
                                      Field<&R::prompt>("prompt"),
                                      Field<&R::system>("system", kOmitEmpty),
                                      Field<&R::max_tokens>("max_tokens", kOmitEmpty),
                                      Field<&R::model>("model", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& CompleteResponse::Descriptor() {
  using R = CompleteResponse;
  static const RecordDescriptor d{"CompleteResponse",
                                  {
                                      Field<&R::text>("text"),
                                      Field<&R::stop_reason>("stop_reason"),
                                  }};
  return d;
}

const RecordDescriptor& RunningTasksRequest::Descriptor() {
  using R = RunningTasksRequest;
  static const RecordDescriptor d{"RunningTasksRequest",
                                  {
                                      Field<&R::session>("session"),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& RunningTaskInfo::Descriptor() {
  using R = RunningTaskInfo;
  static const RecordDescriptor d{"RunningTaskInfo",
                                  {
                                      Field<&R::taskId>("taskId"),
                                      Field<&R::command>("command"),
                                      Field<&R::pid>("pid", kOmitEmpty),
                                      Field<&R::outputPath>("outputPath", kOmitEmpty),
                                      Field<&R::startedAtMs>("startedAtMs"),
                                  }};
  return d;
}

const RecordDescriptor& RunningTasksResponse::Descriptor() {
  using R = RunningTasksResponse;
  static const RecordDescriptor d{"RunningTasksResponse",
                                  {
                                      Field<&R::schemaVersion>("schemaVersion"),
                                      Field<&R::sessionId>("sessionId"),
                                      Field<&R::tasks>("tasks"),
                                  }};
  return d;
}

const RecordDescriptor& TranscriptRecoveryRequest::Descriptor() {
  using R = TranscriptRecoveryRequest;
  static const RecordDescriptor d{"TranscriptRecoveryRequest",
                                  {
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& TranscriptRecoveryResponse::Descriptor() {
  using R = TranscriptRecoveryResponse;
  static const RecordDescriptor d{"TranscriptRecoveryResponse",
                                  {
                                      Field<&R::state>("state"),
                                      Field<&R::done>("done"),
                                      Field<&R::total>("total"),
                                      Field<&R::pending>("pending"),
                                      Field<&R::startedAt>("startedAt"),
                                      Field<&R::finishedAt>("finishedAt"),
                                      Field<&R::elapsedMs>("elapsedMs"),
                                  }};
  return d;
}

const RecordDescriptor& ScheduledTasksReadRequest::Descriptor() {
  using R = ScheduledTasksReadRequest;
  static const RecordDescriptor d{"ScheduledTasksReadRequest",
                                  {
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& ScheduledTaskView::Descriptor() {
  using R = ScheduledTaskView;
  static const RecordDescriptor d{"ScheduledTaskView",
                                  {
                                      Field<&R::id>("id"),
                                      Field<&R::schedule>("schedule"),
                                      Field<&R::action>("action"),
                                      Field<&R::prompt_preview>("prompt_preview"),
                                      Field<&R::target>("target"),
                                      Field<&R::status>("status"),
                                      Field<&R::created_at>("created_at"),
                                      Field<&R::last_fired_at>("last_fired_at"),
                                      Field<&R::expires_at>("expires_at"),
                                      Field<&R::disabled_reason>("disabled_reason"),
                                  }};
  return d;
}

const RecordDescriptor& ScheduledTasksResponse::Descriptor() {
  using R = ScheduledTasksResponse;
  static const RecordDescriptor d{"ScheduledTasksResponse",
                                  {
                                      Field<&R::enabled>("enabled"),
                                      Field<&R::tasks>("tasks"),
                                  }};
  return d;
}

const RecordDescriptor& SystemBrowserReadRequest::Descriptor() {
  using R = SystemBrowserReadRequest;
  static const RecordDescriptor d{"SystemBrowserReadRequest",
                                  {
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SystemBrowserInstance::Descriptor() {
  using R = SystemBrowserInstance;
  static const RecordDescriptor d{"SystemBrowserInstance",
                                  {
                                      Field<&R::session_id>("session_id"),
                                      Field<&R::server>("server"),
                                      Field<&R::mode>("mode"),
                                      Field<&R::idle_secs>("idle_secs"),
                                  }};
  return d;
}

const RecordDescriptor& SystemBrowserInstancesResponse::Descriptor() {
  using R = SystemBrowserInstancesResponse;
  static const RecordDescriptor d{"SystemBrowserInstancesResponse",
                                  {
                                      Field<&R::instances>("instances"),
                                  }};
  return d;
}
}  // namespace zolt::integration
