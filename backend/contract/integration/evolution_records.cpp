#include "backend/contract/integration/evolution_records.h"

#include "backend/contract/integration/describe.h"

namespace zolt::integration {

using describe::Field;
using describe::kOmitEmpty;

const RecordDescriptor& AutoResearchProjectDefinition::Descriptor() {
  using R = AutoResearchProjectDefinition;
  static const RecordDescriptor d{"AutoResearchProjectDefinition",
                                  {
                                      Field<&R::root_goal>("root_goal"),
                                      Field<&R::constraints>("constraints", kOmitEmpty),
                                      Field<&R::success_criteria>("success_criteria", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& AutoResearchProjectDispatchRequest::Descriptor() {
  using R = AutoResearchProjectDispatchRequest;
  static const RecordDescriptor d{"AutoResearchProjectDispatchRequest",
                                  {
                                      Field<&R::operation>("operation"),
                                      Field<&R::operation_id>("operation_id"),
                                      Field<&R::project_id>("project_id", kOmitEmpty),
                                      Field<&R::expected_revision>("expected_revision", kOmitEmpty),
                                      Field<&R::restore_revision>("restore_revision", kOmitEmpty),
                                      Field<&R::creation_key>("creation_key", kOmitEmpty),
                                      Field<&R::definition>("definition", kOmitEmpty),
                                      Field<&R::status>("status", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& AutoResearchProjectProvenance::Descriptor() {
  using R = AutoResearchProjectProvenance;
  static const RecordDescriptor d{"AutoResearchProjectProvenance",
                                  {
                                      Field<&R::creation_request_digest>("creation_request_digest"),
                                  }};
  return d;
}

const RecordDescriptor& AutoResearchProjectOperationOutcome::Descriptor() {
  using R = AutoResearchProjectOperationOutcome;
  static const RecordDescriptor d{"AutoResearchProjectOperationOutcome",
                                  {
                                      Field<&R::kind>("kind"),
                                      Field<&R::from>("from", kOmitEmpty),
                                      Field<&R::to>("to", kOmitEmpty),
                                      Field<&R::restored_revision>("restored_revision", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& AutoResearchProjectOperationReceipt::Descriptor() {
  using R = AutoResearchProjectOperationReceipt;
  static const RecordDescriptor d{"AutoResearchProjectOperationReceipt",
                                  {
                                      Field<&R::operation_id>("operation_id"),
                                      Field<&R::request_digest>("request_digest"),
                                      Field<&R::applied_revision>("applied_revision"),
                                      Field<&R::outcome>("outcome"),
                                      Field<&R::recorded_at_ms>("recorded_at_ms"),
                                  }};
  return d;
}

const RecordDescriptor& AutoResearchProject::Descriptor() {
  using R = AutoResearchProject;
  static const RecordDescriptor d{"AutoResearchProject",
                                  {
                                      Field<&R::contract_version>("contract_version"),
                                      Field<&R::schema_version>("schema_version"),
                                      Field<&R::capability_version>("capability_version"),
                                      Field<&R::project_id>("project_id"),
                                      Field<&R::revision>("revision"),
                                      Field<&R::previous_revision>("previous_revision", kOmitEmpty),
                                      Field<&R::definition>("definition"),
                                      Field<&R::status>("status"),
                                      Field<&R::provenance>("provenance"),
                                      Field<&R::operation_receipts>("operation_receipts"),
                                      Field<&R::created_at_ms>("created_at_ms"),
                                      Field<&R::updated_at_ms>("updated_at_ms"),
                                  }};
  return d;
}

const RecordDescriptor& AutoResearchProjectMutationOutcome::Descriptor() {
  using R = AutoResearchProjectMutationOutcome;
  static const RecordDescriptor d{"AutoResearchProjectMutationOutcome",
                                  {
                                      Field<&R::kind>("kind"),
                                      Field<&R::project>("project"),
                                  }};
  return d;
}

const RecordDescriptor& AutoResearchProjectMutationResponse::Descriptor() {
  using R = AutoResearchProjectMutationResponse;
  static const RecordDescriptor d{"AutoResearchProjectMutationResponse",
                                  {
                                      Field<&R::kind>("kind"),
                                      Field<&R::outcome>("outcome"),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionCommandExecuteRequest::Descriptor() {
  using R = EvolutionCommandExecuteRequest;
  static const RecordDescriptor d{"EvolutionCommandExecuteRequest",
                                  {
                                      Field<&R::validation_id>("validation_id"),
                                      Field<&R::operation>("operation"),
                                      Field<&R::target>("target", kOmitEmpty),
                                      Field<&R::confirm>("confirm", kOmitEmpty),
                                      Field<&R::client_request_id>("client_request_id", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionCommandArtifact::Descriptor() {
  using R = EvolutionCommandArtifact;
  static const RecordDescriptor d{"EvolutionCommandArtifact",
                                  {
                                      Field<&R::kind>("kind"),
                                      Field<&R::id>("id"),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionCommandExecuteResult::Descriptor() {
  using R = EvolutionCommandExecuteResult;
  static const RecordDescriptor d{"EvolutionCommandExecuteResult",
                                  {
                                      Field<&R::status>("status"),
                                      Field<&R::operation>("operation"),
                                      Field<&R::target>("target", kOmitEmpty),
                                      Field<&R::run_id>("run_id", kOmitEmpty),
                                      Field<&R::event_id>("event_id", kOmitEmpty),
                                      Field<&R::summary>("summary", kOmitEmpty),
                                      Field<&R::issues>("issues"),
                                      Field<&R::artifacts>("artifacts"),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionReadRequest::Descriptor() {
  using R = EvolutionReadRequest;
  static const RecordDescriptor d{"EvolutionReadRequest",
                                  {
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& AutoResearchProjectCapabilities::Descriptor() {
  using R = AutoResearchProjectCapabilities;
  static const RecordDescriptor d{"AutoResearchProjectCapabilities",
                                  {
                                      Field<&R::contract_version>("contract_version"),
                                      Field<&R::current_schema_version>("current_schema_version"),
                                      Field<&R::minimum_readable_schema_version>("minimum_readable_schema_version"),
                                      Field<&R::capability_version>("capability_version"),
                                      Field<&R::operations>("operations"),
                                  }};
  return d;
}

const RecordDescriptor& AutoResearchProjectRequest::Descriptor() {
  using R = AutoResearchProjectRequest;
  static const RecordDescriptor d{"AutoResearchProjectRequest",
                                  {
                                      Field<&R::project_id>("project_id"),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& AutoResearchProjectDetailOutcome::Descriptor() {
  using R = AutoResearchProjectDetailOutcome;
  static const RecordDescriptor d{"AutoResearchProjectDetailOutcome",
                                  {
                                      Field<&R::kind>("kind"),
                                      Field<&R::project>("project"),
                                  }};
  return d;
}

const RecordDescriptor& AutoResearchProjectDetailResponse::Descriptor() {
  using R = AutoResearchProjectDetailResponse;
  static const RecordDescriptor d{"AutoResearchProjectDetailResponse",
                                  {
                                      Field<&R::kind>("kind"),
                                      Field<&R::outcome>("outcome"),
                                  }};
  return d;
}

const RecordDescriptor& AutoResearchCredentialReference::Descriptor() {
  using R = AutoResearchCredentialReference;
  static const RecordDescriptor d{"AutoResearchCredentialReference",
                                  {
                                      Field<&R::kind>("kind"),
                                      Field<&R::instanceId>("instanceId", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& AutoResearchProviderSelection::Descriptor() {
  using R = AutoResearchProviderSelection;
  static const RecordDescriptor d{"AutoResearchProviderSelection",
                                  {
                                      Field<&R::providerId>("providerId"),
                                      Field<&R::modelId>("modelId"),
                                      Field<&R::credential>("credential"),
                                  }};
  return d;
}

const RecordDescriptor& AutoResearchCodeCliSelection::Descriptor() {
  using R = AutoResearchCodeCliSelection;
  static const RecordDescriptor d{"AutoResearchCodeCliSelection",
                                  {
                                      Field<&R::kind>("kind"),
                                      Field<&R::required>("required"),
                                  }};
  return d;
}

const RecordDescriptor& AutoResearchGpuRequirement::Descriptor() {
  using R = AutoResearchGpuRequirement;
  static const RecordDescriptor d{"AutoResearchGpuRequirement",
                                  {
                                      Field<&R::kind>("kind"),
                                      Field<&R::minimumMemoryMib>("minimumMemoryMib", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& AutoResearchWebSweAdapterSelection::Descriptor() {
  using R = AutoResearchWebSweAdapterSelection;
  static const RecordDescriptor d{"AutoResearchWebSweAdapterSelection",
                                  {
                                      Field<&R::requirement>("requirement"),
                                      Field<&R::adapterId>("adapterId"),
                                  }};
  return d;
}

const RecordDescriptor& AutoResearchExecutionRequirements::Descriptor() {
  using R = AutoResearchExecutionRequirements;
  static const RecordDescriptor d{"AutoResearchExecutionRequirements",
                                  {
                                      Field<&R::docker>("docker"),
                                      Field<&R::gpu>("gpu"),
                                      Field<&R::webSweAdapter>("webSweAdapter"),
                                      Field<&R::sandboxStrength>("sandboxStrength"),
                                  }};
  return d;
}

const RecordDescriptor& AutoResearchResourceCostLimits::Descriptor() {
  using R = AutoResearchResourceCostLimits;
  static const RecordDescriptor d{"AutoResearchResourceCostLimits",
                                  {
                                      Field<&R::maxWallTimeSeconds>("maxWallTimeSeconds"),
                                      Field<&R::maxParallelTasks>("maxParallelTasks"),
                                      Field<&R::maxInputTokens>("maxInputTokens"),
                                      Field<&R::maxOutputTokens>("maxOutputTokens"),
                                      Field<&R::maxCostMicroUsd>("maxCostMicroUsd"),
                                      Field<&R::maxDiskMib>("maxDiskMib"),
                                  }};
  return d;
}

const RecordDescriptor& AutoResearchPermissionSelection::Descriptor() {
  using R = AutoResearchPermissionSelection;
  static const RecordDescriptor d{"AutoResearchPermissionSelection",
                                  {
                                      Field<&R::mode>("mode"),
                                  }};
  return d;
}

const RecordDescriptor& AutoResearchSetupConfig::Descriptor() {
  using R = AutoResearchSetupConfig;
  static const RecordDescriptor d{"AutoResearchSetupConfig",
                                  {
                                      Field<&R::schemaVersion>("schemaVersion"),
                                      Field<&R::provider>("provider"),
                                      Field<&R::externalSources>("externalSources"),
                                      Field<&R::codeCli>("codeCli"),
                                      Field<&R::execution>("execution"),
                                      Field<&R::proxy>("proxy"),
                                      Field<&R::resources>("resources"),
                                      Field<&R::permission>("permission"),
                                  }};
  return d;
}

const RecordDescriptor& AutoResearchSetupSnapshot::Descriptor() {
  using R = AutoResearchSetupSnapshot;
  static const RecordDescriptor d{"AutoResearchSetupSnapshot",
                                  {
                                      Field<&R::schemaVersion>("schemaVersion"),
                                      Field<&R::configured>("configured"),
                                      Field<&R::revision>("revision"),
                                      Field<&R::fingerprint>("fingerprint"),
                                      Field<&R::config>("config"),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionAssetMapRequest::Descriptor() {
  using R = EvolutionAssetMapRequest;
  static const RecordDescriptor d{"EvolutionAssetMapRequest",
                                  {
                                      Field<&R::focus>("focus", kOmitEmpty),
                                      Field<&R::session_id>("session_id", kOmitEmpty),
                                      Field<&R::limit>("limit", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionAssetMapGeneRaw::Descriptor() {
  using R = EvolutionAssetMapGeneRaw;
  static const RecordDescriptor d{"EvolutionAssetMapGeneRaw",
                                  {
                                      Field<&R::id>("id"),
                                      Field<&R::category>("category"),
                                      Field<&R::summary>("summary", kOmitEmpty),
                                      Field<&R::signals>("signals"),
                                      Field<&R::strategy_steps>("strategy_steps"),
                                      Field<&R::validation_steps>("validation_steps"),
                                      Field<&R::confidence>("confidence", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionAssetMapGene::Descriptor() {
  using R = EvolutionAssetMapGene;
  static const RecordDescriptor d{"EvolutionAssetMapGene",
                                  {
                                      Field<&R::id>("id"),
                                      Field<&R::label>("label"),
                                      Field<&R::category>("category"),
                                      Field<&R::signals>("signals"),
                                      Field<&R::confidence>("confidence", kOmitEmpty),
                                      Field<&R::capsule_count>("capsule_count", kOmitEmpty),
                                      Field<&R::outcome_counts>("outcome_counts", kOmitEmpty),
                                      Field<&R::latest_at>("latest_at", kOmitEmpty),
                                      Field<&R::raw>("raw"),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionAssetMapCapsuleOutcome::Descriptor() {
  using R = EvolutionAssetMapCapsuleOutcome;
  static const RecordDescriptor d{"EvolutionAssetMapCapsuleOutcome",
                                  {
                                      Field<&R::status>("status"),
                                      Field<&R::score>("score", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionAssetMapCapsuleLink::Descriptor() {
  using R = EvolutionAssetMapCapsuleLink;
  static const RecordDescriptor d{"EvolutionAssetMapCapsuleLink",
                                  {
                                      Field<&R::run_id>("run_id", kOmitEmpty),
                                      Field<&R::session_id>("session_id", kOmitEmpty),
                                      Field<&R::turn_id>("turn_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionAssetMapCapsuleRaw::Descriptor() {
  using R = EvolutionAssetMapCapsuleRaw;
  static const RecordDescriptor d{"EvolutionAssetMapCapsuleRaw",
                                  {
                                      Field<&R::id>("id"),
                                      Field<&R::gene>("gene", kOmitEmpty),
                                      Field<&R::outcome>("outcome"),
                                      Field<&R::confidence>("confidence", kOmitEmpty),
                                      Field<&R::created_at>("created_at", kOmitEmpty),
                                      Field<&R::model>("model", kOmitEmpty),
                                      Field<&R::cost_tokens>("cost_tokens", kOmitEmpty),
                                      Field<&R::cost_usd>("cost_usd", kOmitEmpty),
                                      Field<&R::cost_tier>("cost_tier", kOmitEmpty),
                                      Field<&R::reuse_count>("reuse_count", kOmitEmpty),
                                      Field<&R::scope>("scope", kOmitEmpty),
                                      Field<&R::zolt_link>("zolt_link"),
                                      Field<&R::intent_label>("intent_label", kOmitEmpty),
                                      Field<&R::has_diff>("has_diff", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionAssetMapCapsule::Descriptor() {
  using R = EvolutionAssetMapCapsule;
  static const RecordDescriptor d{"EvolutionAssetMapCapsule",
                                  {
                                      Field<&R::id>("id"),
                                      Field<&R::label>("label"),
                                      Field<&R::primary_gene_id>("primary_gene_id", kOmitEmpty),
                                      Field<&R::related_gene_ids>("related_gene_ids", kOmitEmpty),
                                      Field<&R::outcome_status>("outcome_status"),
                                      Field<&R::outcome_score>("outcome_score", kOmitEmpty),
                                      Field<&R::confidence>("confidence", kOmitEmpty),
                                      Field<&R::run_id>("run_id", kOmitEmpty),
                                      Field<&R::session_id>("session_id", kOmitEmpty),
                                      Field<&R::intent_label>("intent_label", kOmitEmpty),
                                      Field<&R::created_at>("created_at", kOmitEmpty),
                                      Field<&R::signals>("signals"),
                                      Field<&R::raw>("raw"),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionAssetMapRelation::Descriptor() {
  using R = EvolutionAssetMapRelation;
  static const RecordDescriptor d{"EvolutionAssetMapRelation",
                                  {
                                      Field<&R::from_gene_id>("from_gene_id"),
                                      Field<&R::to_gene_id>("to_gene_id"),
                                      Field<&R::capsule_count>("capsule_count"),
                                      Field<&R::kind>("kind"),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionAssetMap::Descriptor() {
  using R = EvolutionAssetMap;
  static const RecordDescriptor d{"EvolutionAssetMap",
                                  {
                                      Field<&R::focus>("focus", kOmitEmpty),
                                      Field<&R::genes>("genes"),
                                      Field<&R::capsules>("capsules"),
                                      Field<&R::relations>("relations"),
                                      Field<&R::total_capsules>("total_capsules"),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionGraphRequest::Descriptor() {
  using R = EvolutionGraphRequest;
  static const RecordDescriptor d{"EvolutionGraphRequest",
                                  {
                                      Field<&R::focus>("focus", kOmitEmpty),
                                      Field<&R::session_id>("session_id", kOmitEmpty),
                                      Field<&R::limit>("limit", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionGraphNode::Descriptor() {
  using R = EvolutionGraphNode;
  static const RecordDescriptor d{"EvolutionGraphNode",
                                  {
                                      Field<&R::id>("id"),
                                      Field<&R::kind>("kind"),
                                      Field<&R::label>("label"),
                                      Field<&R::origin>("origin", kOmitEmpty),
                                      Field<&R::outcome_status>("outcome_status", kOmitEmpty),
                                      Field<&R::reuse_count>("reuse_count", kOmitEmpty),
                                      Field<&R::scope>("scope", kOmitEmpty),
                                      Field<&R::raw>("raw"),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionGraphEdge::Descriptor() {
  using R = EvolutionGraphEdge;
  static const RecordDescriptor d{"EvolutionGraphEdge",
                                  {
                                      Field<&R::from>("from"),
                                      Field<&R::to>("to"),
                                      Field<&R::kind>("kind"),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionGraph::Descriptor() {
  using R = EvolutionGraph;
  static const RecordDescriptor d{"EvolutionGraph",
                                  {
                                      Field<&R::focus>("focus", kOmitEmpty),
                                      Field<&R::nodes>("nodes"),
                                      Field<&R::edges>("edges"),
                                  }};
  return d;
}

const RecordDescriptor& PackAdviceEntry::Descriptor() {
  using R = PackAdviceEntry;
  static const RecordDescriptor d{"PackAdviceEntry",
                                  {
                                      Field<&R::gene_ids>("gene_ids"),
                                      Field<&R::support>("support"),
                                      Field<&R::avg_score>("avg_score", kOmitEmpty),
                                      Field<&R::novelty>("novelty"),
                                      Field<&R::unique_sessions>("unique_sessions", kOmitEmpty),
                                      Field<&R::cross_session>("cross_session", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& PackAdviceSnapshot::Descriptor() {
  using R = PackAdviceSnapshot;
  static const RecordDescriptor d{"PackAdviceSnapshot",
                                  {
                                      Field<&R::last_evaluated_at>("last_evaluated_at", kOmitEmpty),
                                      Field<&R::entries>("entries"),
                                      Field<&R::dismissed_count>("dismissed_count", kOmitEmpty),
                                      Field<&R::generation>("generation", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionRunRequest::Descriptor() {
  using R = EvolutionRunRequest;
  static const RecordDescriptor d{"EvolutionRunRequest",
                                  {
                                      Field<&R::run_id>("run_id"),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionCapsuleRow::Descriptor() {
  using R = EvolutionCapsuleRow;
  static const RecordDescriptor d{"EvolutionCapsuleRow",
                                  {
                                      Field<&R::id>("id"),
                                      Field<&R::gene_id>("gene_id", kOmitEmpty),
                                      Field<&R::outcome_status>("outcome_status"),
                                      Field<&R::terminal_state>("terminal_state"),
                                      Field<&R::outcome_score>("outcome_score", kOmitEmpty),
                                      Field<&R::confidence>("confidence", kOmitEmpty),
                                      Field<&R::blast_files>("blast_files", kOmitEmpty),
                                      Field<&R::blast_lines>("blast_lines", kOmitEmpty),
                                      Field<&R::created_at>("created_at", kOmitEmpty),
                                      Field<&R::model>("model", kOmitEmpty),
                                      Field<&R::cost_tokens>("cost_tokens", kOmitEmpty),
                                      Field<&R::cost_usd>("cost_usd", kOmitEmpty),
                                      Field<&R::cost_tier>("cost_tier", kOmitEmpty),
                                      Field<&R::reuse_count>("reuse_count", kOmitEmpty),
                                      Field<&R::scope>("scope", kOmitEmpty),
                                      Field<&R::run_id>("run_id", kOmitEmpty),
                                      Field<&R::session_id>("session_id", kOmitEmpty),
                                      Field<&R::turn_id>("turn_id", kOmitEmpty),
                                      Field<&R::intent_label>("intent_label", kOmitEmpty),
                                      Field<&R::has_diff>("has_diff", kOmitEmpty),
                                      Field<&R::raw>("raw"),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionGeneConfidence::Descriptor() {
  using R = EvolutionGeneConfidence;
  static const RecordDescriptor d{"EvolutionGeneConfidence",
                                  {
                                      Field<&R::gene_id>("gene_id"),
                                      Field<&R::prior>("prior"),
                                      Field<&R::posterior>("posterior"),
                                      Field<&R::n_events>("n_events"),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionGeneCrystal::Descriptor() {
  using R = EvolutionGeneCrystal;
  static const RecordDescriptor d{"EvolutionGeneCrystal",
                                  {
                                      Field<&R::gene_id>("gene_id"),
                                      Field<&R::successes>("successes"),
                                      Field<&R::total>("total"),
                                      Field<&R::success_rate>("success_rate"),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionEventMeta::Descriptor() {
  using R = EvolutionEventMeta;
  static const RecordDescriptor d{"EvolutionEventMeta",
                                  {
                                      Field<&R::source>("source", kOmitEmpty),
                                      Field<&R::events_window>("events_window", kOmitEmpty),
                                      Field<&R::updates>("updates", kOmitEmpty),
                                      Field<&R::crystallised>("crystallised", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionEventRow::Descriptor() {
  using R = EvolutionEventRow;
  static const RecordDescriptor d{"EvolutionEventRow",
                                  {
                                      Field<&R::id>("id"),
                                      Field<&R::event_type>("event_type"),
                                      Field<&R::run_id>("run_id"),
                                      Field<&R::created_at>("created_at", kOmitEmpty),
                                      Field<&R::intent>("intent"),
                                      Field<&R::outcome_status>("outcome_status"),
                                      Field<&R::terminal_state>("terminal_state"),
                                      Field<&R::outcome_score>("outcome_score", kOmitEmpty),
                                      Field<&R::genes_used>("genes_used"),
                                      Field<&R::mutation_id>("mutation_id", kOmitEmpty),
                                      Field<&R::capsule_id>("capsule_id", kOmitEmpty),
                                      Field<&R::signals>("signals"),
                                      Field<&R::meta>("meta", kOmitEmpty),
                                      Field<&R::raw>("raw"),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionAdmissionProvenance::Descriptor() {
  using R = EvolutionAdmissionProvenance;
  static const RecordDescriptor d{"EvolutionAdmissionProvenance",
                                  {
                                      Field<&R::origin>("origin"),
                                      Field<&R::review_state>("review_state"),
                                      Field<&R::credit>("credit"),
                                      Field<&R::channels>("channels", kOmitEmpty),
                                      Field<&R::reuse_count>("reuse_count", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionAdmissionCost::Descriptor() {
  using R = EvolutionAdmissionCost;
  static const RecordDescriptor d{"EvolutionAdmissionCost",
                                  {
                                      Field<&R::tokens>("tokens", kOmitEmpty),
                                      Field<&R::estimated_usd>("estimated_usd", kOmitEmpty),
                                      Field<&R::fidelity>("fidelity", kOmitEmpty),
                                      Field<&R::tokenizer_id>("tokenizer_id", kOmitEmpty),
                                      Field<&R::method>("method", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionAdmissionItem::Descriptor() {
  using R = EvolutionAdmissionItem;
  static const RecordDescriptor d{"EvolutionAdmissionItem",
                                  {
                                      Field<&R::id>("id"),
                                      Field<&R::recall_id>("recall_id", kOmitEmpty),
                                      Field<&R::kind>("kind"),
                                      Field<&R::source_world>("source_world"),
                                      Field<&R::status>("status"),
                                      Field<&R::drop_reason>("drop_reason", kOmitEmpty),
                                      Field<&R::missing_reason>("missing_reason", kOmitEmpty),
                                      Field<&R::title>("title", kOmitEmpty),
                                      Field<&R::provenance>("provenance"),
                                      Field<&R::cost>("cost", kOmitEmpty),
                                      Field<&R::retained_authored_bytes>("retained_authored_bytes", kOmitEmpty),
                                      Field<&R::used>("used", kOmitEmpty),
                                      Field<&R::selected>("selected"),
                                      Field<&R::validation_status>("validation_status", kOmitEmpty),
                                      Field<&R::model_name>("model_name", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionAdmissionLedgerSummary::Descriptor() {
  using R = EvolutionAdmissionLedgerSummary;
  static const RecordDescriptor d{"EvolutionAdmissionLedgerSummary",
                                  {
                                      Field<&R::admitted_count>("admitted_count", kOmitEmpty),
                                      Field<&R::dropped_count>("dropped_count", kOmitEmpty),
                                      Field<&R::withheld_count>("withheld_count", kOmitEmpty),
                                      Field<&R::failed_count>("failed_count", kOmitEmpty),
                                      Field<&R::unrecorded_count>("unrecorded_count", kOmitEmpty),
                                      Field<&R::estimated_count>("estimated_count", kOmitEmpty),
                                      Field<&R::total_injected_tokens>("total_injected_tokens", kOmitEmpty),
                                      Field<&R::token_fidelity>("token_fidelity", kOmitEmpty),
                                      Field<&R::missing_reason_counts>("missing_reason_counts", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionAdmissionLedger::Descriptor() {
  using R = EvolutionAdmissionLedger;
  static const RecordDescriptor d{
      "EvolutionAdmissionLedger",
      {
          Field<&R::schema_version>("schema_version"),
          Field<&R::run_id>("run_id"),
          Field<&R::session_id>("session_id"),
          Field<&R::turn_id>("turn_id"),
          Field<&R::model_name>("model_name"),
          Field<&R::outcome_status>("outcome_status"),
          Field<&R::outcome_score>("outcome_score"),
          Field<&R::items>("items"),
          Field<&R::artifact_content_hash>("artifact_content_hash"),
          Field<&R::artifact_segment_index>("artifact_segment_index"),
          Field<&R::artifact_flattened_offset>("artifact_flattened_offset"),
          Field<&R::unattributed_missing_reason_counts>("unattributed_missing_reason_counts"),
          Field<&R::summary>("summary"),
      }};
  return d;
}

const RecordDescriptor& EvolutionFeedbackReference::Descriptor() {
  using R = EvolutionFeedbackReference;
  static const RecordDescriptor d{"EvolutionFeedbackReference",
                                  {
                                      Field<&R::kind>("kind"),
                                      Field<&R::id>("id"),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionFeedbackItem::Descriptor() {
  using R = EvolutionFeedbackItem;
  static const RecordDescriptor d{"EvolutionFeedbackItem",
                                  {
                                      Field<&R::priority_axis>("priority_axis", kOmitEmpty),
                                      Field<&R::score>("score", kOmitEmpty),
                                      Field<&R::indecision>("indecision", kOmitEmpty),
                                      Field<&R::conflict>("conflict", kOmitEmpty),
                                      Field<&R::attention_quality>("attention_quality", kOmitEmpty),
                                      Field<&R::evidence_quality>("evidence_quality", kOmitEmpty),
                                      Field<&R::evidence_ref>("evidence_ref", kOmitEmpty),
                                      Field<&R::provenance_ref>("provenance_ref", kOmitEmpty),
                                      Field<&R::authority>("authority", kOmitEmpty),
                                      Field<&R::reason>("reason", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionFeedbackEnvelope::Descriptor() {
  using R = EvolutionFeedbackEnvelope;
  static const RecordDescriptor d{"EvolutionFeedbackEnvelope",
                                  {
                                      Field<&R::schema_version>("schema_version"),
                                      Field<&R::items>("items"),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionRunAdmissionOutcome::Descriptor() {
  using R = EvolutionRunAdmissionOutcome;
  static const RecordDescriptor d{"EvolutionRunAdmissionOutcome",
                                  {
                                      Field<&R::status>("status"),
                                      Field<&R::score>("score", kOmitEmpty),
                                      Field<&R::modelName>("modelName", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionRunAdmission::Descriptor() {
  using R = EvolutionRunAdmission;
  static const RecordDescriptor d{"EvolutionRunAdmission",
                                  {
                                      Field<&R::runId>("runId"),
                                      Field<&R::sessionId>("sessionId", kOmitEmpty),
                                      Field<&R::turnId>("turnId", kOmitEmpty),
                                      Field<&R::legacy>("legacy", kOmitEmpty),
                                      Field<&R::ledger>("ledger", kOmitEmpty),
                                      Field<&R::feedbackEnvelope>("feedbackEnvelope", kOmitEmpty),
                                      Field<&R::error>("error", kOmitEmpty),
                                      Field<&R::outcome>("outcome"),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionRunContext::Descriptor() {
  using R = EvolutionRunContext;
  static const RecordDescriptor d{"EvolutionRunContext",
                                  {
                                      Field<&R::run_id>("run_id"),
                                      Field<&R::capsule_id>("capsule_id"),
                                      Field<&R::session_id>("session_id", kOmitEmpty),
                                      Field<&R::turn_id>("turn_id", kOmitEmpty),
                                      Field<&R::capsule>("capsule", kOmitEmpty),
                                      Field<&R::events>("events"),
                                      Field<&R::admission>("admission", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& ControlArmStatus::Descriptor() {
  using R = ControlArmStatus;
  static const RecordDescriptor d{"ControlArmStatus",
                                  {
                                      Field<&R::enabled>("enabled"),
                                      Field<&R::rate>("rate"),
                                      Field<&R::rate_env_var>("rate_env_var"),
                                  }};
  return d;
}

const RecordDescriptor& SavingsAggregate::Descriptor() {
  using R = SavingsAggregate;
  static const RecordDescriptor d{"SavingsAggregate",
                                  {
                                      Field<&R::sample_sufficient>("sample_sufficient"),
                                      Field<&R::hit_count>("hit_count"),
                                      Field<&R::hub_genes_reused>("hub_genes_reused"),
                                      Field<&R::local_genes_reused>("local_genes_reused"),
                                      Field<&R::holdout_count>("holdout_count"),
                                      Field<&R::median_reduction_ratio>("median_reduction_ratio"),
                                      Field<&R::cumulative_saving_tokens_est>("cumulative_saving_tokens_est"),
                                      Field<&R::cumulative_saving_cost_est>("cumulative_saving_cost_est"),
                                      Field<&R::currency>("currency"),
                                      Field<&R::tier>("tier"),
                                      Field<&R::control_arm>("control_arm"),
                                      Field<&R::per_domain>("per_domain", kOmitEmpty),
                                      Field<&R::method_version>("method_version"),
                                  }};
  return d;
}

const RecordDescriptor& DomainSavings::Descriptor() {
  using R = DomainSavings;
  static const RecordDescriptor d{"DomainSavings",
                                  {
                                      Field<&R::sample_sufficient>("sample_sufficient"),
                                      Field<&R::hit_count>("hit_count"),
                                      Field<&R::hub_genes_reused>("hub_genes_reused"),
                                      Field<&R::local_genes_reused>("local_genes_reused"),
                                      Field<&R::holdout_count>("holdout_count"),
                                      Field<&R::median_reduction_ratio>("median_reduction_ratio"),
                                      Field<&R::cumulative_saving_tokens_est>("cumulative_saving_tokens_est"),
                                      Field<&R::cumulative_saving_cost_est>("cumulative_saving_cost_est"),
                                      Field<&R::tier>("tier"),
                                  }};
  return d;
}

const RecordDescriptor& ActiveEvolutionStatusSnapshot::Descriptor() {
  using R = ActiveEvolutionStatusSnapshot;
  static const RecordDescriptor d{"ActiveEvolutionStatusSnapshot",
                                  {
                                      Field<&R::enabled>("enabled"),
                                      Field<&R::intervalSeconds>("intervalSeconds"),
                                      Field<&R::dynamicInterval>("dynamicInterval", kOmitEmpty),
                                      Field<&R::maxIntervalSeconds>("maxIntervalSeconds", kOmitEmpty),
                                      Field<&R::effectiveIntervalSeconds>("effectiveIntervalSeconds", kOmitEmpty),
                                      Field<&R::consecutiveEmptyCycles>("consecutiveEmptyCycles", kOmitEmpty),
                                      Field<&R::effectiveMutationGapFloor>("effectiveMutationGapFloor", kOmitEmpty),
                                      Field<&R::lastSiblingGapSummary>("lastSiblingGapSummary", kOmitEmpty),
                                      Field<&R::triggerFamilies>("triggerFamilies", kOmitEmpty),
                                      Field<&R::triggerSignalAllowlist>("triggerSignalAllowlist", kOmitEmpty),
                                      Field<&R::lastRunAt>("lastRunAt", kOmitEmpty),
                                      Field<&R::lastSuccessfulRunAt>("lastSuccessfulRunAt", kOmitEmpty),
                                      Field<&R::lastError>("lastError", kOmitEmpty),
                                      Field<&R::lastDiscovered>("lastDiscovered", kOmitEmpty),
                                      Field<&R::lastSolidified>("lastSolidified", kOmitEmpty),
                                      Field<&R::lastRoutingPromoted>("lastRoutingPromoted", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionSnapshot::Descriptor() {
  using R = EvolutionSnapshot;
  static const RecordDescriptor d{"EvolutionSnapshot",
                                  {
                                      Field<&R::assets_dir>("assets_dir"),
                                      Field<&R::gene_count>("gene_count"),
                                      Field<&R::user_gene_count>("user_gene_count", kOmitEmpty),
                                      Field<&R::recent_event_count>("recent_event_count"),
                                      Field<&R::last_event_at>("last_event_at"),
                                      Field<&R::hub_status>("hub_status"),
                                      Field<&R::evolution_enabled>("evolution_enabled", kOmitEmpty),
                                      Field<&R::active_evolution_enabled>("active_evolution_enabled", kOmitEmpty),
                                      Field<&R::active_evolution_status>("active_evolution_status", kOmitEmpty),
                                      Field<&R::retrieval_enabled>("retrieval_enabled", kOmitEmpty),
                                      Field<&R::judge_enabled>("judge_enabled", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& AutoResearchProjectListOutcome::Descriptor() {
  using R = AutoResearchProjectListOutcome;
  static const RecordDescriptor d{"AutoResearchProjectListOutcome",
                                  {
                                      Field<&R::kind>("kind"),
                                      Field<&R::projects>("projects"),
                                  }};
  return d;
}

const RecordDescriptor& AutoResearchProjectListResponse::Descriptor() {
  using R = AutoResearchProjectListResponse;
  static const RecordDescriptor d{"AutoResearchProjectListResponse",
                                  {
                                      Field<&R::kind>("kind"),
                                      Field<&R::outcome>("outcome"),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionListRequest::Descriptor() {
  using R = EvolutionListRequest;
  static const RecordDescriptor d{"EvolutionListRequest",
                                  {
                                      Field<&R::q>("q", kOmitEmpty),
                                      Field<&R::page>("page", kOmitEmpty),
                                      Field<&R::limit>("limit", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionPageInfo::Descriptor() {
  using R = EvolutionPageInfo;
  static const RecordDescriptor d{"EvolutionPageInfo",
                                  {
                                      Field<&R::page>("page"),
                                      Field<&R::limit>("limit"),
                                      Field<&R::total>("total"),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionCapsulesPage::Descriptor() {
  using R = EvolutionCapsulesPage;
  static const RecordDescriptor d{"EvolutionCapsulesPage",
                                  {
                                      Field<&R::items>("items"),
                                      Field<&R::page>("page"),
                                      Field<&R::by_outcome>("by_outcome"),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionEventsPage::Descriptor() {
  using R = EvolutionEventsPage;
  static const RecordDescriptor d{"EvolutionEventsPage",
                                  {
                                      Field<&R::items>("items"),
                                      Field<&R::page>("page"),
                                      Field<&R::by_outcome>("by_outcome"),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionGeneRow::Descriptor() {
  using R = EvolutionGeneRow;
  static const RecordDescriptor d{"EvolutionGeneRow",
                                  {
                                      Field<&R::id>("id"),
                                      Field<&R::category>("category"),
                                      Field<&R::summary>("summary", kOmitEmpty),
                                      Field<&R::signals>("signals"),
                                      Field<&R::strategy_steps>("strategy_steps"),
                                      Field<&R::validation_steps>("validation_steps"),
                                      Field<&R::confidence>("confidence", kOmitEmpty),
                                      Field<&R::origin>("origin"),
                                      Field<&R::reuse_count>("reuse_count", kOmitEmpty),
                                      Field<&R::raw>("raw"),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionGenesPage::Descriptor() {
  using R = EvolutionGenesPage;
  static const RecordDescriptor d{"EvolutionGenesPage",
                                  {
                                      Field<&R::items>("items"),
                                      Field<&R::page>("page"),
                                      Field<&R::by_category>("by_category"),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionRunsBySessionRequest::Descriptor() {
  using R = EvolutionRunsBySessionRequest;
  static const RecordDescriptor d{"EvolutionRunsBySessionRequest",
                                  {
                                      Field<&R::session_id>("session_id"),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionRunSummary::Descriptor() {
  using R = EvolutionRunSummary;
  static const RecordDescriptor d{"EvolutionRunSummary",
                                  {
                                      Field<&R::run_id>("run_id"),
                                      Field<&R::capsule_id>("capsule_id"),
                                      Field<&R::session_id>("session_id", kOmitEmpty),
                                      Field<&R::turn_id>("turn_id", kOmitEmpty),
                                      Field<&R::outcome_status>("outcome_status"),
                                      Field<&R::intent_label>("intent_label", kOmitEmpty),
                                      Field<&R::has_diff>("has_diff"),
                                      Field<&R::admission_legacy>("admission_legacy", kOmitEmpty),
                                      Field<&R::admission_summary>("admission_summary", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionCommandValidateRequest::Descriptor() {
  using R = EvolutionCommandValidateRequest;
  static const RecordDescriptor d{"EvolutionCommandValidateRequest",
                                  {
                                      Field<&R::command>("command"),
                                      Field<&R::operation>("operation"),
                                      Field<&R::target>("target", kOmitEmpty),
                                      Field<&R::surface>("surface"),
                                      Field<&R::session_id>("session_id", kOmitEmpty),
                                      Field<&R::workspace_cwd>("workspace_cwd", kOmitEmpty),
                                      Field<&R::intent>("intent", kOmitEmpty),
                                      Field<&R::dry_run>("dry_run", kOmitEmpty),
                                      Field<&R::require_confirmation>("require_confirmation", kOmitEmpty),
                                      Field<&R::client_request_id>("client_request_id", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionCommandPreview::Descriptor() {
  using R = EvolutionCommandPreview;
  static const RecordDescriptor d{"EvolutionCommandPreview",
                                  {
                                      Field<&R::source>("source"),
                                      Field<&R::assets>("assets"),
                                      Field<&R::writes_files>("writes_files"),
                                      Field<&R::publishes_publicly>("publishes_publicly"),
                                      Field<&R::may_consume_credits>("may_consume_credits"),
                                      Field<&R::notes>("notes"),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionCommandValidateResult::Descriptor() {
  using R = EvolutionCommandValidateResult;
  static const RecordDescriptor d{"EvolutionCommandValidateResult",
                                  {
                                      Field<&R::validation_id>("validation_id", kOmitEmpty),
                                      Field<&R::status>("status"),
                                      Field<&R::operation>("operation"),
                                      Field<&R::target>("target", kOmitEmpty),
                                      Field<&R::summary>("summary", kOmitEmpty),
                                      Field<&R::issues>("issues"),
                                      Field<&R::requires_confirmation>("requires_confirmation"),
                                      Field<&R::confirmation_label>("confirmation_label", kOmitEmpty),
                                      Field<&R::expires_at>("expires_at", kOmitEmpty),
                                      Field<&R::preview>("preview"),
                                  }};
  return d;
}

const RecordDescriptor& EvolutionDeleteResponse::Descriptor() {
  using R = EvolutionDeleteResponse;
  static const RecordDescriptor d{"EvolutionDeleteResponse",
                                  {
                                      Field<&R::deleted>("deleted"),
                                  }};
  return d;
}
}  // namespace zolt::integration
