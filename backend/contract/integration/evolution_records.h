#pragma once
// The records of the evolution service and its auto-research projects: the
// evolution overview, the pages of genes, capsules and events, the graph and
// asset map, pack advice, the savings estimate, runs with their admission
// ledgers, the two-step evolution commands, the auto-research project store
// and its set-up, and the answer of an asset deletion. Members are listed in
// the order they are written; see codec.h for the member types. Keys are
// snake case except in the active-evolution status, the run admission and the
// auto-research set-up records, which the engine writes in camel case. A map
// keyed by text (by_category, per_domain, ...) is a JsonObject and passes as
// the engine sent it. Texts whose values the engine defines (kinds, statuses,
// tiers, operations, outcomes) pass unchanged; so do the free JSON members.

#include <cstdint>
#include <optional>
#include <string>

#include "backend/contract/integration/codec.h"

namespace zolt::integration {

struct AutoResearchProjectDefinition {
  std::string root_goal{};
  List<std::string> constraints{};       // Left out when absent or empty.
  List<std::string> success_criteria{};  // Left out when absent or empty.
  static const RecordDescriptor& Descriptor();
};

struct AutoResearchProjectDispatchRequest {
  std::string operation{};
  std::string operation_id{};
  std::optional<std::string> project_id{};                    // Left out when absent.
  std::optional<std::int64_t> expected_revision{};            // Left out when absent.
  std::optional<std::int64_t> restore_revision{};             // Left out when absent.
  std::optional<std::string> creation_key{};                  // Left out when absent.
  std::optional<AutoResearchProjectDefinition> definition{};  // Left out when absent.
  std::optional<std::string> status{};                        // Left out when absent.
  std::string request_id{};                                   // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct AutoResearchProjectProvenance {
  std::string creation_request_digest{};
  static const RecordDescriptor& Descriptor();
};

struct AutoResearchProjectOperationOutcome {
  std::string kind{};
  std::optional<std::string> from{};                // Left out when absent.
  std::optional<std::string> to{};                  // Left out when absent.
  std::optional<std::int64_t> restored_revision{};  // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct AutoResearchProjectOperationReceipt {
  std::string operation_id{};
  std::string request_digest{};
  std::int64_t applied_revision = 0;
  AutoResearchProjectOperationOutcome outcome{};
  std::int64_t recorded_at_ms = 0;
  static const RecordDescriptor& Descriptor();
};

struct AutoResearchProject {
  std::int64_t contract_version = 0;
  std::int64_t schema_version = 0;
  std::int64_t capability_version = 0;
  std::string project_id{};
  std::int64_t revision = 0;
  std::optional<std::int64_t> previous_revision{};  // Left out when absent.
  AutoResearchProjectDefinition definition{};
  std::string status{};
  AutoResearchProjectProvenance provenance{};
  List<AutoResearchProjectOperationReceipt> operation_receipts{};  // Null when absent.
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
  static const RecordDescriptor& Descriptor();
};

struct AutoResearchProjectMutationOutcome {
  std::string kind{};
  AutoResearchProject project{};
  static const RecordDescriptor& Descriptor();
};

struct AutoResearchProjectMutationResponse {
  std::string kind{};
  AutoResearchProjectMutationOutcome outcome{};
  static const RecordDescriptor& Descriptor();
};

struct EvolutionCommandExecuteRequest {
  std::string validation_id{};
  std::string operation{};
  std::optional<std::string> target{};             // Left out when absent.
  bool confirm = false;                            // Left out when empty.
  std::optional<std::string> client_request_id{};  // Left out when absent.
  std::string request_id{};                        // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct EvolutionCommandArtifact {
  std::string kind{};
  std::string id{};
  static const RecordDescriptor& Descriptor();
};

struct EvolutionCommandExecuteResult {
  std::string status{};
  std::string operation{};
  std::optional<std::string> target{};         // Left out when absent.
  std::optional<std::string> run_id{};         // Left out when absent.
  std::optional<std::string> event_id{};       // Left out when absent.
  std::optional<std::string> summary{};        // Left out when absent.
  List<std::string> issues{};                  // Null when absent.
  List<EvolutionCommandArtifact> artifacts{};  // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct EvolutionReadRequest {
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct AutoResearchProjectCapabilities {
  std::int64_t contract_version = 0;
  std::int64_t current_schema_version = 0;
  std::int64_t minimum_readable_schema_version = 0;
  std::int64_t capability_version = 0;
  List<std::string> operations{};  // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct AutoResearchProjectRequest {
  std::string project_id{};
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct AutoResearchProjectDetailOutcome {
  std::string kind{};
  AutoResearchProject project{};
  static const RecordDescriptor& Descriptor();
};

struct AutoResearchProjectDetailResponse {
  std::string kind{};
  AutoResearchProjectDetailOutcome outcome{};
  static const RecordDescriptor& Descriptor();
};

struct AutoResearchCredentialReference {
  std::string kind{};
  std::optional<std::string> instanceId{};  // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct AutoResearchProviderSelection {
  std::string providerId{};
  std::string modelId{};
  AutoResearchCredentialReference credential{};
  static const RecordDescriptor& Descriptor();
};

struct AutoResearchCodeCliSelection {
  std::string kind{};
  bool required = false;
  static const RecordDescriptor& Descriptor();
};

struct AutoResearchGpuRequirement {
  std::string kind{};
  std::optional<std::int64_t> minimumMemoryMib{};  // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct AutoResearchWebSweAdapterSelection {
  std::string requirement{};
  std::optional<std::string> adapterId{};  // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct AutoResearchExecutionRequirements {
  std::string docker{};
  AutoResearchGpuRequirement gpu{};
  AutoResearchWebSweAdapterSelection webSweAdapter{};
  std::string sandboxStrength{};
  static const RecordDescriptor& Descriptor();
};

struct AutoResearchResourceCostLimits {
  std::int64_t maxWallTimeSeconds = 0;
  std::int64_t maxParallelTasks = 0;
  std::int64_t maxInputTokens = 0;
  std::int64_t maxOutputTokens = 0;
  std::int64_t maxCostMicroUsd = 0;
  std::int64_t maxDiskMib = 0;
  static const RecordDescriptor& Descriptor();
};

struct AutoResearchPermissionSelection {
  std::string mode{};
  static const RecordDescriptor& Descriptor();
};

struct AutoResearchSetupConfig {
  std::int64_t schemaVersion = 0;
  AutoResearchProviderSelection provider{};
  List<std::string> externalSources{};  // Null when absent.
  AutoResearchCodeCliSelection codeCli{};
  AutoResearchExecutionRequirements execution{};
  std::string proxy{};
  AutoResearchResourceCostLimits resources{};
  AutoResearchPermissionSelection permission{};
  static const RecordDescriptor& Descriptor();
};

struct AutoResearchSetupSnapshot {
  std::int64_t schemaVersion = 0;
  bool configured = false;
  std::int64_t revision = 0;
  std::string fingerprint{};
  AutoResearchSetupConfig config{};
  static const RecordDescriptor& Descriptor();
};

struct EvolutionAssetMapRequest {
  std::string focus{};       // Left out when empty.
  std::string session_id{};  // Left out when empty.
  std::int64_t limit = 0;    // Left out when empty.
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct EvolutionAssetMapGeneRaw {
  std::string id{};
  std::string category{};
  std::optional<std::string> summary{};  // Left out when absent.
  List<std::string> signals{};           // Null when absent.
  std::int64_t strategy_steps = 0;
  std::int64_t validation_steps = 0;
  std::optional<double> confidence{};  // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct EvolutionAssetMapGene {
  std::string id{};
  std::string label{};
  std::string category{};
  List<std::string> signals{};             // Null when absent.
  std::optional<double> confidence{};      // Left out when absent.
  std::int64_t capsule_count = 0;          // Left out when empty.
  JsonObject outcome_counts{};             // Left out when null or empty.
  std::optional<std::string> latest_at{};  // Left out when absent.
  EvolutionAssetMapGeneRaw raw{};
  static const RecordDescriptor& Descriptor();
};

struct EvolutionAssetMapCapsuleOutcome {
  std::string status{};
  std::optional<double> score{};  // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct EvolutionAssetMapCapsuleLink {
  std::optional<std::string> run_id{};      // Left out when absent.
  std::optional<std::string> session_id{};  // Left out when absent.
  std::optional<std::string> turn_id{};     // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct EvolutionAssetMapCapsuleRaw {
  std::string id{};
  std::optional<std::string> gene{};  // Left out when absent.
  EvolutionAssetMapCapsuleOutcome outcome{};
  std::optional<double> confidence{};         // Left out when absent.
  std::optional<std::string> created_at{};    // Left out when absent.
  std::optional<std::string> model{};         // Left out when absent.
  std::optional<std::int64_t> cost_tokens{};  // Left out when absent.
  std::optional<double> cost_usd{};           // Left out when absent.
  std::optional<std::string> cost_tier{};     // Left out when absent.
  std::optional<std::int64_t> reuse_count{};  // Left out when absent.
  std::optional<std::string> scope{};         // Left out when absent.
  EvolutionAssetMapCapsuleLink zolt_link{};
  std::optional<std::string> intent_label{};  // Left out when absent.
  bool has_diff = false;                      // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct EvolutionAssetMapCapsule {
  std::string id{};
  std::string label{};
  std::optional<std::string> primary_gene_id{};  // Left out when absent.
  List<std::string> related_gene_ids{};          // Left out when absent or empty.
  std::string outcome_status{};
  std::optional<double> outcome_score{};      // Left out when absent.
  std::optional<double> confidence{};         // Left out when absent.
  std::optional<std::string> run_id{};        // Left out when absent.
  std::optional<std::string> session_id{};    // Left out when absent.
  std::optional<std::string> intent_label{};  // Left out when absent.
  std::optional<std::string> created_at{};    // Left out when absent.
  List<std::string> signals{};                // Null when absent.
  EvolutionAssetMapCapsuleRaw raw{};
  static const RecordDescriptor& Descriptor();
};

struct EvolutionAssetMapRelation {
  std::string from_gene_id{};
  std::string to_gene_id{};
  std::int64_t capsule_count = 0;
  std::string kind{};
  static const RecordDescriptor& Descriptor();
};

struct EvolutionAssetMap {
  std::optional<std::string> focus{};           // Left out when absent.
  List<EvolutionAssetMapGene> genes{};          // Null when absent.
  List<EvolutionAssetMapCapsule> capsules{};    // Null when absent.
  List<EvolutionAssetMapRelation> relations{};  // Null when absent.
  std::int64_t total_capsules = 0;
  static const RecordDescriptor& Descriptor();
};

struct EvolutionGraphRequest {
  std::string focus{};       // Left out when empty.
  std::string session_id{};  // Left out when empty.
  std::int64_t limit = 0;    // Left out when empty.
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct EvolutionGraphNode {
  std::string id{};
  std::string kind{};
  std::string label{};
  std::optional<std::string> origin{};          // Left out when absent.
  std::optional<std::string> outcome_status{};  // Left out when absent.
  std::optional<std::int64_t> reuse_count{};    // Left out when absent.
  std::optional<std::string> scope{};           // Left out when absent.
  JsonValue raw{};
  static const RecordDescriptor& Descriptor();
};

struct EvolutionGraphEdge {
  std::string from{};
  std::string to{};
  std::string kind{};
  static const RecordDescriptor& Descriptor();
};

struct EvolutionGraph {
  std::optional<std::string> focus{};  // Left out when absent.
  List<EvolutionGraphNode> nodes{};    // Null when absent.
  List<EvolutionGraphEdge> edges{};    // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct PackAdviceEntry {
  List<std::string> gene_ids{};  // Null when absent.
  std::int64_t support = 0;
  std::optional<double> avg_score{};  // Left out when absent.
  std::string novelty{};
  std::int64_t unique_sessions = 0;  // Left out when empty.
  bool cross_session = false;        // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct PackAdviceSnapshot {
  std::optional<std::string> last_evaluated_at{};  // Left out when absent.
  List<PackAdviceEntry> entries{};                 // Null when absent.
  std::int64_t dismissed_count = 0;                // Left out when empty.
  std::int64_t generation = 0;                     // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct EvolutionRunRequest {
  std::string run_id{};
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct EvolutionCapsuleRow {
  std::string id{};
  std::optional<std::string> gene_id{};  // Left out when absent.
  std::string outcome_status{};
  std::optional<std::string> terminal_state{};  // Null when absent.
  std::optional<double> outcome_score{};        // Left out when absent.
  std::optional<double> confidence{};           // Left out when absent.
  std::optional<std::int64_t> blast_files{};    // Left out when absent.
  std::optional<std::int64_t> blast_lines{};    // Left out when absent.
  std::optional<std::string> created_at{};      // Left out when absent.
  std::optional<std::string> model{};           // Left out when absent.
  std::optional<std::int64_t> cost_tokens{};    // Left out when absent.
  std::optional<double> cost_usd{};             // Left out when absent.
  std::optional<std::string> cost_tier{};       // Left out when absent.
  std::optional<std::int64_t> reuse_count{};    // Left out when absent.
  std::optional<std::string> scope{};           // Left out when absent.
  std::optional<std::string> run_id{};          // Left out when absent.
  std::optional<std::string> session_id{};      // Left out when absent.
  std::optional<std::string> turn_id{};         // Left out when absent.
  std::optional<std::string> intent_label{};    // Left out when absent.
  bool has_diff = false;                        // Left out when empty.
  JsonValue raw{};
  static const RecordDescriptor& Descriptor();
};

struct EvolutionGeneConfidence {
  std::string gene_id{};
  std::optional<double> prior{};  // Null when absent.
  double posterior = 0;
  std::int64_t n_events = 0;
  static const RecordDescriptor& Descriptor();
};

struct EvolutionGeneCrystal {
  std::string gene_id{};
  std::int64_t successes = 0;
  std::int64_t total = 0;
  double success_rate = 0;
  static const RecordDescriptor& Descriptor();
};

struct EvolutionEventMeta {
  std::string source{};                       // Left out when empty.
  std::int64_t events_window = 0;             // Left out when empty.
  List<EvolutionGeneConfidence> updates{};    // Left out when absent or empty.
  List<EvolutionGeneCrystal> crystallised{};  // Left out when absent or empty.
  static const RecordDescriptor& Descriptor();
};

struct EvolutionEventRow {
  std::string id{};
  std::string event_type{};
  std::string run_id{};
  std::optional<std::string> created_at{};  // Left out when absent.
  std::string intent{};
  std::string outcome_status{};
  std::optional<std::string> terminal_state{};  // Null when absent.
  std::optional<double> outcome_score{};        // Left out when absent.
  List<std::string> genes_used{};               // Null when absent.
  std::optional<std::string> mutation_id{};     // Left out when absent.
  std::optional<std::string> capsule_id{};      // Left out when absent.
  List<std::string> signals{};                  // Null when absent.
  std::optional<EvolutionEventMeta> meta{};     // Left out when absent.
  JsonValue raw{};
  static const RecordDescriptor& Descriptor();
};

struct EvolutionAdmissionProvenance {
  std::string origin{};
  std::string review_state{};
  std::string credit{};
  List<std::string> channels{};  // Left out when absent or empty.
  std::int64_t reuse_count = 0;  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct EvolutionAdmissionCost {
  std::optional<std::int64_t> tokens{};       // Left out when absent.
  std::optional<double> estimated_usd{};      // Left out when absent.
  std::string fidelity{};                     // Left out when empty.
  std::optional<std::string> tokenizer_id{};  // Left out when absent.
  std::optional<std::string> method{};        // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct EvolutionAdmissionItem {
  std::string id{};
  std::optional<std::string> recall_id{};  // Left out when absent.
  std::string kind{};
  std::string source_world{};
  std::string status{};
  std::optional<std::string> drop_reason{};     // Left out when absent.
  std::optional<std::string> missing_reason{};  // Left out when absent.
  std::optional<std::string> title{};           // Left out when absent.
  EvolutionAdmissionProvenance provenance{};
  std::optional<EvolutionAdmissionCost> cost{};           // Left out when absent.
  std::optional<std::int64_t> retained_authored_bytes{};  // Left out when absent.
  std::optional<bool> used{};                             // Left out when absent.
  bool selected = false;
  std::optional<std::string> validation_status{};  // Left out when absent.
  std::optional<std::string> model_name{};         // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct EvolutionAdmissionLedgerSummary {
  std::int64_t admitted_count = 0;                      // Left out when empty.
  std::int64_t dropped_count = 0;                       // Left out when empty.
  std::int64_t withheld_count = 0;                      // Left out when empty.
  std::int64_t failed_count = 0;                        // Left out when empty.
  std::int64_t unrecorded_count = 0;                    // Left out when empty.
  std::int64_t estimated_count = 0;                     // Left out when empty.
  std::optional<std::int64_t> total_injected_tokens{};  // Left out when absent.
  std::string token_fidelity{};                         // Left out when empty.
  JsonObject missing_reason_counts{};                   // Left out when null or empty.
  static const RecordDescriptor& Descriptor();
};

struct EvolutionAdmissionLedger {
  std::int64_t schema_version = 0;
  std::string run_id{};
  std::optional<std::string> session_id{};                  // Null when absent.
  std::optional<std::string> turn_id{};                     // Null when absent.
  std::optional<std::string> model_name{};                  // Null when absent.
  std::optional<std::string> outcome_status{};              // Null when absent.
  std::optional<double> outcome_score{};                    // Null when absent.
  List<EvolutionAdmissionItem> items{};                     // Null when absent.
  std::optional<std::string> artifact_content_hash{};       // Null when absent.
  std::optional<std::int64_t> artifact_segment_index{};     // Null when absent.
  std::optional<std::int64_t> artifact_flattened_offset{};  // Null when absent.
  JsonObject unattributed_missing_reason_counts{};          // Null when absent.
  EvolutionAdmissionLedgerSummary summary{};
  static const RecordDescriptor& Descriptor();
};

struct EvolutionFeedbackReference {
  std::string kind{};
  std::string id{};
  static const RecordDescriptor& Descriptor();
};

struct EvolutionFeedbackItem {
  std::string priority_axis{};                                 // Left out when empty.
  std::optional<double> score{};                               // Left out when absent.
  std::string indecision{};                                    // Left out when empty.
  std::string conflict{};                                      // Left out when empty.
  std::string attention_quality{};                             // Left out when empty.
  std::string evidence_quality{};                              // Left out when empty.
  std::optional<EvolutionFeedbackReference> evidence_ref{};    // Left out when absent.
  std::optional<EvolutionFeedbackReference> provenance_ref{};  // Left out when absent.
  std::string authority{};                                     // Left out when empty.
  std::optional<std::string> reason{};                         // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct EvolutionFeedbackEnvelope {
  std::int64_t schema_version = 0;
  List<EvolutionFeedbackItem> items{};  // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct EvolutionRunAdmissionOutcome {
  std::string status{};
  std::optional<double> score{};           // Left out when absent.
  std::optional<std::string> modelName{};  // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct EvolutionRunAdmission {
  std::string runId{};
  std::optional<std::string> sessionId{};                       // Left out when absent.
  std::optional<std::string> turnId{};                          // Left out when absent.
  bool legacy = false;                                          // Left out when empty.
  std::optional<EvolutionAdmissionLedger> ledger{};             // Left out when absent.
  std::optional<EvolutionFeedbackEnvelope> feedbackEnvelope{};  // Left out when absent.
  std::optional<std::string> error{};                           // Left out when absent.
  EvolutionRunAdmissionOutcome outcome{};
  static const RecordDescriptor& Descriptor();
};

struct EvolutionRunContext {
  std::string run_id{};
  std::string capsule_id{};
  std::optional<std::string> session_id{};           // Left out when absent.
  std::optional<std::string> turn_id{};              // Left out when absent.
  std::optional<EvolutionCapsuleRow> capsule{};      // Left out when absent.
  List<EvolutionEventRow> events{};                  // Null when absent.
  std::optional<EvolutionRunAdmission> admission{};  // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct ControlArmStatus {
  bool enabled = false;
  double rate = 0;
  std::string rate_env_var{};
  static const RecordDescriptor& Descriptor();
};

struct SavingsAggregate {
  bool sample_sufficient = false;
  std::int64_t hit_count = 0;
  std::int64_t hub_genes_reused = 0;
  std::int64_t local_genes_reused = 0;
  std::int64_t holdout_count = 0;
  std::optional<double> median_reduction_ratio{};              // Null when absent.
  std::optional<std::int64_t> cumulative_saving_tokens_est{};  // Null when absent.
  std::optional<double> cumulative_saving_cost_est{};          // Null when absent.
  std::optional<std::string> currency{};                       // Null when absent.
  std::string tier{};
  ControlArmStatus control_arm{};
  JsonObject per_domain{};  // Left out when null or empty.
  std::string method_version{};
  static const RecordDescriptor& Descriptor();
};

struct DomainSavings {
  bool sample_sufficient = false;
  std::int64_t hit_count = 0;
  std::int64_t hub_genes_reused = 0;
  std::int64_t local_genes_reused = 0;
  std::int64_t holdout_count = 0;
  std::optional<double> median_reduction_ratio{};              // Null when absent.
  std::optional<std::int64_t> cumulative_saving_tokens_est{};  // Null when absent.
  std::optional<double> cumulative_saving_cost_est{};          // Null when absent.
  std::string tier{};
  static const RecordDescriptor& Descriptor();
};

struct ActiveEvolutionStatusSnapshot {
  bool enabled = false;
  std::int64_t intervalSeconds = 0;
  bool dynamicInterval = false;                      // Left out when empty.
  std::int64_t maxIntervalSeconds = 0;               // Left out when empty.
  std::int64_t effectiveIntervalSeconds = 0;         // Left out when empty.
  std::int64_t consecutiveEmptyCycles = 0;           // Left out when empty.
  double effectiveMutationGapFloor = 0;              // Left out when empty.
  JsonObject lastSiblingGapSummary{};                // Left out when null or empty.
  List<std::string> triggerFamilies{};               // Left out when absent or empty.
  List<std::string> triggerSignalAllowlist{};        // Left out when absent or empty.
  std::optional<std::string> lastRunAt{};            // Left out when absent.
  std::optional<std::string> lastSuccessfulRunAt{};  // Left out when absent.
  std::optional<std::string> lastError{};            // Left out when absent.
  std::int64_t lastDiscovered = 0;                   // Left out when empty.
  std::int64_t lastSolidified = 0;                   // Left out when empty.
  std::int64_t lastRoutingPromoted = 0;              // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct EvolutionSnapshot {
  std::string assets_dir{};
  std::int64_t gene_count = 0;
  std::int64_t user_gene_count = 0;  // Left out when empty.
  std::int64_t recent_event_count = 0;
  std::optional<std::string> last_event_at{};  // Null when absent.
  std::string hub_status{};
  bool evolution_enabled = false;                                          // Left out when empty.
  bool active_evolution_enabled = false;                                   // Left out when empty.
  std::optional<ActiveEvolutionStatusSnapshot> active_evolution_status{};  // Left out when absent.
  bool retrieval_enabled = false;                                          // Left out when empty.
  bool judge_enabled = false;                                              // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct AutoResearchProjectListOutcome {
  std::string kind{};
  List<AutoResearchProject> projects{};  // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct AutoResearchProjectListResponse {
  std::string kind{};
  AutoResearchProjectListOutcome outcome{};
  static const RecordDescriptor& Descriptor();
};

struct EvolutionListRequest {
  std::string q{};           // Left out when empty.
  std::int64_t page = 0;     // Left out when empty.
  std::int64_t limit = 0;    // Left out when empty.
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct EvolutionPageInfo {
  std::int64_t page = 0;
  std::int64_t limit = 0;
  std::int64_t total = 0;
  static const RecordDescriptor& Descriptor();
};

struct EvolutionCapsulesPage {
  List<EvolutionCapsuleRow> items{};  // Null when absent.
  EvolutionPageInfo page{};
  JsonObject by_outcome{};  // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct EvolutionEventsPage {
  List<EvolutionEventRow> items{};  // Null when absent.
  EvolutionPageInfo page{};
  JsonObject by_outcome{};  // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct EvolutionGeneRow {
  std::string id{};
  std::string category{};
  std::optional<std::string> summary{};  // Left out when absent.
  List<std::string> signals{};           // Null when absent.
  std::int64_t strategy_steps = 0;
  std::int64_t validation_steps = 0;
  std::optional<double> confidence{};  // Left out when absent.
  std::string origin{};
  std::optional<std::int64_t> reuse_count{};  // Left out when absent.
  JsonValue raw{};
  static const RecordDescriptor& Descriptor();
};

struct EvolutionGenesPage {
  List<EvolutionGeneRow> items{};  // Null when absent.
  EvolutionPageInfo page{};
  JsonObject by_category{};  // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct EvolutionRunsBySessionRequest {
  std::string session_id{};
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct EvolutionRunSummary {
  std::string run_id{};
  std::string capsule_id{};
  std::optional<std::string> session_id{};  // Left out when absent.
  std::optional<std::string> turn_id{};     // Left out when absent.
  std::string outcome_status{};
  std::optional<std::string> intent_label{};  // Left out when absent.
  bool has_diff = false;
  bool admission_legacy = false;                                       // Left out when empty.
  std::optional<EvolutionAdmissionLedgerSummary> admission_summary{};  // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct EvolutionCommandValidateRequest {
  std::string command{};
  std::string operation{};
  std::optional<std::string> target{};  // Left out when absent.
  std::string surface{};
  std::optional<std::string> session_id{};         // Left out when absent.
  std::optional<std::string> workspace_cwd{};      // Left out when absent.
  std::optional<std::string> intent{};             // Left out when absent.
  bool dry_run = false;                            // Left out when empty.
  bool require_confirmation = false;               // Left out when empty.
  std::optional<std::string> client_request_id{};  // Left out when absent.
  std::string request_id{};                        // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct EvolutionCommandPreview {
  std::string source{};
  List<std::string> assets{};  // Null when absent.
  bool writes_files = false;
  bool publishes_publicly = false;
  bool may_consume_credits = false;
  List<std::string> notes{};  // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct EvolutionCommandValidateResult {
  std::optional<std::string> validation_id{};  // Left out when absent.
  std::string status{};
  std::string operation{};
  std::optional<std::string> target{};   // Left out when absent.
  std::optional<std::string> summary{};  // Left out when absent.
  List<std::string> issues{};            // Null when absent.
  bool requires_confirmation = false;
  std::optional<std::string> confirmation_label{};  // Left out when absent.
  std::optional<std::string> expires_at{};          // Left out when absent.
  EvolutionCommandPreview preview{};
  static const RecordDescriptor& Descriptor();
};

struct EvolutionDeleteResponse {
  bool deleted = false;
  static const RecordDescriptor& Descriptor();
};
}  // namespace zolt::integration
