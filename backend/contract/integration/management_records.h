#pragma once
// The records of the swarm, messaging, models and miscellany services: the
// engine's configuration entries, models, router settings and agent engines,
// one-shot completions and the small reads of tasks, recovery and browsers,
// the swarm's backlog, consent, emergence report and local-network view, and
// the messaging stickers, proactive tests and instance purges. Members are
// listed in the order they are written; see codec.h for the member types.
// Texts whose values the engine and the page define (phases, kinds, states,
// sources, statuses, modes) pass unchanged; so do the free JSON members.

#include <cstdint>
#include <optional>
#include <string>

#include "backend/contract/integration/codec.h"
#include "backend/contract/integration/config_read.h"  // ConfigEntry

namespace zolt::integration {

// The swarm.

struct LanPairingRequest {
  std::string pairing_request_id{};
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct LanCandidateView {
  std::string cell_id{};
  std::string fingerprint{};
  std::int64_t last_seen_at = 0;
  bool trusted = false;
  static const RecordDescriptor& Descriptor();
};

struct LanPairSession {
  std::string request_id{};
  std::string peer_fingerprint{};
  std::string code{};
  std::string direction{};
  std::int64_t started_at = 0;
  std::int64_t deadline_at = 0;
  static const RecordDescriptor& Descriptor();
};

struct TrustedLanPeerView {
  std::string cell_id{};
  std::int64_t paired_at = 0;
  std::string fingerprint{};
  bool online = false;
  std::optional<std::int64_t> last_seen_at{};  // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct LanTrustAuditEvent {
  std::string kind{};
  std::string peer_fingerprint{};
  std::int64_t at = 0;
  static const RecordDescriptor& Descriptor();
};

struct LanRuntimeProblem {
  std::string code{};
  std::string message{};
  static const RecordDescriptor& Descriptor();
};

struct LanSwarmSnapshot {
  std::int64_t revision = 0;
  std::int64_t generation = 0;
  bool enabled = false;
  std::string phase{};
  std::string local_fingerprint{};
  bool listener_active = false;
  List<LanCandidateView> candidates{};  // Null when absent.
  std::optional<LanPairSession> pairing{};  // Null when absent.
  List<TrustedLanPeerView> trusted_peers{};  // Null when absent.
  List<LanTrustAuditEvent> recent_trust_events{};  // Null when absent.
  std::int64_t invalid_record_count = 0;
  std::optional<LanRuntimeProblem> last_problem{};  // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct CreateBacklogTaskRequest {
  std::string goal{};
  std::optional<std::string> category{};  // Left out when absent.
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct CreateBacklogTaskResponse {
  std::optional<std::int64_t> count{};  // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct DispatchTaskRequest {
  std::string target_cell{};
  std::string goal{};
  std::optional<std::string> category{};  // Left out when absent.
  List<std::string> allowed_tools{};  // Left out when absent or empty.
  std::optional<std::int64_t> max_iterations{};  // Left out when absent.
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct DispatchTaskResponse {
  std::string task_id{};
  static const RecordDescriptor& Descriptor();
};

struct SwarmReadRequest {
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct BacklogTaskView {
  std::string goal_preview{};
  std::string category{};
  std::optional<std::string> asset_id{};  // Null when absent.
  std::optional<std::string> biasing_gene{};  // Null when absent.
  bool is_peer_task = false;
  static const RecordDescriptor& Descriptor();
};

struct FinishedTaskView {
  std::int64_t finished_at_ms = 0;
  std::string category{};
  std::string goal_preview{};
  std::string verdict{};
  std::optional<std::string> failure_kind{};  // Null when absent.
  std::optional<std::string> failure_summary{};  // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct SwarmBacklogResponse {
  List<BacklogTaskView> tasks{};  // Null when absent.
  std::int64_t count = 0;
  List<FinishedTaskView> recent_outcomes{};  // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct ManagedConsentLockValues {
  std::optional<bool> share_outflow{};  // Left out when absent.
  std::optional<bool> accept_inflow{};  // Left out when absent.
  std::optional<bool> accept_tasks{};  // Left out when absent.
  std::optional<bool> accept_hub_tasks{};  // Left out when absent.
  std::optional<bool> dispatch_tasks{};  // Left out when absent.
  std::optional<bool> accept_federated_inflow{};  // Left out when absent.
  std::optional<bool> accept_federated_tasks{};  // Left out when absent.
  JsonValue federated_fitness_weight{};  // Left out when null or empty.
  List<std::string> federate_with{};  // Left out when absent or empty.
  static const RecordDescriptor& Descriptor();
};

struct ManagedConsent {
  std::string source{};
  JsonObject locked{};
  ManagedConsentLockValues locked_values{};
  static const RecordDescriptor& Descriptor();
};

struct SwarmConsentResponse {
  bool share_outflow = false;
  bool accept_inflow = false;
  bool accept_tasks = false;
  bool accept_hub_tasks = false;
  bool dispatch_tasks = false;
  std::optional<ManagedConsent> managed{};  // Left out when absent.
  std::string write_semantics{};
  static const RecordDescriptor& Descriptor();
};

struct DominanceSample {
  std::optional<std::int64_t> ts_ms{};  // Null when absent.
  std::optional<std::string> dominant{};  // Null when absent.
  double share = 0;
  std::int64_t active_cells = 0;
  static const RecordDescriptor& Descriptor();
};

struct RegenerationEpisode {
  bool recovered = false;
  bool reconverged = false;
  std::optional<std::int64_t> disrupted_at_ms{};  // Null when absent.
  std::optional<std::int64_t> recovered_at_ms{};  // Null when absent.
  std::optional<std::int64_t> latency_ms{};  // Null when absent.
  std::int64_t rounds = 0;
  std::optional<std::string> pre_dominant{};  // Null when absent.
  std::optional<std::string> post_dominant{};  // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct RegenerationMetrics {
  List<DominanceSample> curve{};  // Null when absent.
  List<RegenerationEpisode> episodes{};  // Null when absent.
  double converged_threshold = 0;
  bool reached_convergence = false;
  static const RecordDescriptor& Descriptor();
};

struct DuplicateWorkMetrics {
  std::int64_t distinct_work_ids = 0;
  std::int64_t total_executions = 0;
  std::int64_t contended_work_ids = 0;
  std::int64_t redundant_executions = 0;
  double duplicate_rate = 0;
  static const RecordDescriptor& Descriptor();
};

struct DiversityInjectionMetrics {
  std::int64_t total_adopts = 0;
  std::int64_t explore_adopts = 0;
  double explore_rate = 0;
  static const RecordDescriptor& Descriptor();
};

struct DiversitySnapshot {
  std::int64_t distinct_genes = 0;
  double gene_entropy_bits = 0;
  std::int64_t max_generation = 0;
  double adopt_reject_ratio = 0;
  std::int64_t total_adopts = 0;
  std::int64_t signed_adopts = 0;
  std::int64_t rejects_already_have = 0;
  std::int64_t rejects_below_threshold = 0;
  std::int64_t rejects_falsified = 0;
  std::int64_t rejects_malformed = 0;
  std::int64_t gene_flow_edges = 0;
  static const RecordDescriptor& Descriptor();
};

struct VerificationMetrics {
  std::int64_t verified_count = 0;
  std::int64_t verifier_failed_count = 0;
  std::int64_t dual_score_count = 0;
  std::int64_t self_report_only_count = 0;
  double mean_divergence = 0;
  double max_divergence = 0;
  std::int64_t over_claim_count = 0;
  double over_claim_rate = 0;
  double over_claim_threshold = 0;
  static const RecordDescriptor& Descriptor();
};

struct EmergenceReport {
  RegenerationMetrics regeneration{};
  DuplicateWorkMetrics duplicate_work{};
  DiversityInjectionMetrics diversity_injection{};
  DiversitySnapshot gene_diversity{};
  VerificationMetrics verification{};
  static const RecordDescriptor& Descriptor();
};

struct CellActivity {
  std::string cell{};
  std::int64_t gossiped = 0;
  std::int64_t capsules_offered = 0;
  std::int64_t adopted = 0;
  std::int64_t explore_adopted = 0;
  std::int64_t rejected = 0;
  std::int64_t seen = 0;
  static const RecordDescriptor& Descriptor();
};

struct SwarmTopology {
  List<CellActivity> local_cells{};  // Null when absent.
  List<CellActivity> peers{};  // Null when absent.
  std::int64_t peer_inflow_adopted = 0;
  std::int64_t peer_inflow_rejected = 0;
  static const RecordDescriptor& Descriptor();
};

struct CellState {
  std::string cell{};
  std::optional<std::string> dominant{};  // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct CaSnapshot {
  List<CellState> cells{};  // Null when absent.
  List<std::string> genes{};  // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct FlowEdge {
  std::string from{};
  std::string to{};
  std::string asset{};
  std::string kind{};
  bool crosses_membrane = false;
  static const RecordDescriptor& Descriptor();
};

struct SwarmSnapshot {
  SwarmTopology topology{};
  CaSnapshot ca{};
  List<FlowEdge> edges{};  // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct PeerTaskView {
  std::string task_id{};
  std::string state{};
  std::optional<std::string> target_cell{};  // Left out when absent.
  std::optional<std::string> executor{};  // Left out when absent.
  std::optional<std::string> category{};  // Left out when absent.
  std::optional<std::string> origin{};  // Left out when absent.
  std::optional<std::string> goal_summary{};  // Left out when absent.
  std::optional<std::string> summary{};  // Left out when absent.
  std::optional<std::string> error{};  // Left out when absent.
  std::optional<std::int64_t> dispatched_at_ms{};  // Left out when absent.
  std::optional<std::int64_t> deadline_ms{};  // Left out when absent.
  std::int64_t last_update_ms = 0;
  static const RecordDescriptor& Descriptor();
};

struct SwarmConsentPatchRequest {
  std::optional<bool> share_outflow{};  // Left out when absent.
  std::optional<bool> accept_inflow{};  // Left out when absent.
  std::optional<bool> accept_tasks{};  // Left out when absent.
  std::optional<bool> accept_hub_tasks{};  // Left out when absent.
  std::optional<bool> dispatch_tasks{};  // Left out when absent.
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct LanTrustedPeerRequest {
  std::string cell_id{};
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct LanEnableRequest {
  bool enabled = false;
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct LanCandidateRequest {
  std::string cell_id{};
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};


// Messaging.

struct ImProactiveTestRequest {
  std::string instance{};
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct ImProactiveTestResponse {
  bool ok = false;
  std::optional<std::string> sessionKey{};  // Left out when absent.
  std::optional<std::string> reason{};  // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct ImStickerDeleteRequest {
  std::string id{};
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct ImStickerImageRequest {
  std::string id{};
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct ImStickerImage {
  std::string mime{};
  std::string data{};  // The image bytes as base64 text.
  static const RecordDescriptor& Descriptor();
};

struct ImStickerImportRequest {
  std::string data_base64{};
  List<std::string> emotions{};  // Null when absent.
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct ImStickerRow {
  std::string id{};
  List<std::string> emotions{};  // Null when absent.
  std::string source{};
  bool enabled = false;
  std::string mime{};
  std::int64_t bytes = 0;
  bool captioned = false;
  static const RecordDescriptor& Descriptor();
};

struct ImProactiveRecordsRequest {
  std::optional<std::string> instance{};  // Left out when absent.
  std::optional<std::int64_t> limit{};  // Left out when absent.
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct ImProactiveRecord {
  std::string ts{};
  std::string instance{};
  std::string sessionKey{};
  std::string source{};
  std::string state{};
  std::optional<std::string> reason{};  // Left out when absent.
  std::optional<std::string> deferredUntil{};  // Left out when absent.
  std::optional<std::string> triggerId{};  // Left out when absent.
  std::string preview{};
  bool test = false;  // Left out when false.
  static const RecordDescriptor& Descriptor();
};

struct ImProactiveRecordsResponse {
  List<ImProactiveRecord> records{};  // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct ImStickerReadRequest {
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct ImStickerLibrarySnapshot {
  bool builtinEnabled = false;
  std::int64_t maxImportBytes = 0;
  List<ImStickerRow> stickers{};  // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct ImInstancePurgeRequest {
  std::string channel{};
  std::string instance_id{};
  std::string mode{};
  bool dry_run = false;
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct ImPurgeReport {
  std::string channel{};
  std::string instanceId{};
  std::string mode{};
  bool dryRun = false;
  std::int64_t sessionsDeleted = 0;
  List<std::string> sessionsSkippedActive{};  // Null when absent.
  std::int64_t indexEntriesCleared = 0;
  std::int64_t contactsRemoved = 0;
  bool purgedContacts = false;
  List<std::string> trashedFiles{};  // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct ImStickerLibrarySettingsRequest {
  bool builtin_enabled = false;
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};


// Models and configuration.

struct ModelsReadRequest {
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct ConfigListResponse {
  List<ConfigEntry> entries{};  // Null when absent.
  std::string config_path{};
  static const RecordDescriptor& Descriptor();
};

struct RouterTierSnapshot {
  std::string tier{};
  std::string provider{};
  std::string modelId{};
  bool resolved = false;
  static const RecordDescriptor& Descriptor();
};

struct CompactionSummarySnapshot {
  std::string mode{};
  std::optional<std::string> tier{};  // Left out when absent.
  std::optional<std::string> provider{};  // Left out when absent.
  std::optional<std::string> modelId{};  // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct RouterSettingsSnapshot {
  bool enabled = false;
  bool runtime_active = false;
  std::string defaultTier{};
  bool hardPinAfterPlan = false;
  std::int64_t historyCapacity = 0;
  List<RouterTierSnapshot> tiers{};  // Null when absent.
  CompactionSummarySnapshot compactionSummary{};
  List<std::string> errors{};  // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct EnginesRequest {
  bool refresh = false;  // Left out when false.
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct AgentEngineGovernance {
  std::string unit{};
  std::string enforcer{};
  static const RecordDescriptor& Descriptor();
};

struct AgentEngineCapabilities {
  bool swarm = false;
  bool plan_mode = false;
  bool computer_use = false;
  bool execution_location = false;
  bool memory_recall = false;
  bool compact = false;
  bool fork = false;
  bool edit_and_regenerate = false;
  bool retry_last = false;
  bool steer = false;
  bool image_input = false;
  List<std::string> slash_commands{};  // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct AgentEngineDescriptor {
  std::string id{};
  std::string display_name{};
  std::optional<std::string> version{};  // Left out when absent.
  std::string status{};
  List<std::string> unenforceable_units{};  // Left out when absent or empty.
  bool preview = false;
  bool unverified_version = false;
  List<AgentEngineGovernance> governance{};  // Null when absent.
  AgentEngineCapabilities capabilities{};
  std::optional<std::string> install_hint_url{};  // Left out when absent.
  std::optional<std::string> sign_in_hint{};  // Left out when absent.
  std::string billing{};
  static const RecordDescriptor& Descriptor();
};

struct EnginesResponse {
  bool ok = false;
  List<AgentEngineDescriptor> engines{};  // Left out when absent or empty.
  std::optional<std::string> error{};  // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct ModelCapabilities {
  bool image_input_unknown = false;  // Left out when false.
  bool vision = false;
  bool pdf = false;
  bool reasoning = false;
  std::string web_search{};
  static const RecordDescriptor& Descriptor();
};

struct ModelSummary {
  std::string id{};
  std::string display_name{};
  std::string api{};
  std::string provider{};
  std::string origin{};
  std::optional<std::int64_t> contextWindow{};  // Left out when absent.
  std::optional<std::int64_t> maxTokens{};  // Left out when absent.
  std::optional<double> temperature{};  // Left out when absent.
  bool editable = false;
  std::optional<ModelCapabilities> capabilities{};  // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct ModelsListResponse {
  List<ModelSummary> models{};  // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct ConfigWriteRequest {
  std::string key{};
  std::optional<std::string> value{};  // Null when absent.
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct ConfigWriteResponse {
  bool ok = false;
  std::optional<std::string> key{};  // Left out when absent.
  std::optional<std::string> action{};  // Left out when absent.
  std::optional<std::string> error{};  // Left out when absent.
  std::optional<std::string> code{};  // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct RouterSettingsPatchRequest {
  std::optional<bool> enabled{};  // Left out when absent.
  std::optional<std::string> defaultTier{};  // Left out when absent.
  std::optional<bool> hardPinAfterPlan{};  // Left out when absent.
  std::optional<std::int64_t> historyCapacity{};  // Left out when absent.
  JsonObject tiers{};  // Tier name -> {provider, modelId}; left out when absent or empty.
  std::optional<CompactionSummarySnapshot> compactionSummary{};  // Left out when absent.
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct RouterSettingsWriteResponse {
  bool ok = false;
  std::optional<RouterSettingsSnapshot> settings{};  // Left out when absent.
  std::optional<std::string> error{};  // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct ModelsReloadResult {
  bool ok = false;
  std::optional<std::int64_t> models{};  // Left out when absent.
  std::optional<std::string> error{};  // Left out when absent.
  static const RecordDescriptor& Descriptor();
};


// Miscellany.

struct CompleteRequest {
  std::string prompt{};
  std::string system{};  // Left out when empty.
  std::int64_t max_tokens = 0;  // Left out when 0.
  std::string model{};  // Left out when empty.
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct CompleteResponse {
  std::string text{};
  std::string stop_reason{};
  static const RecordDescriptor& Descriptor();
};

struct RunningTasksRequest {
  std::string session{};
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct RunningTaskInfo {
  std::string taskId{};
  std::string command{};
  std::optional<std::int64_t> pid{};  // Left out when absent.
  std::optional<std::string> outputPath{};  // Left out when absent.
  std::int64_t startedAtMs = 0;
  static const RecordDescriptor& Descriptor();
};

struct RunningTasksResponse {
  std::int64_t schemaVersion = 0;
  std::string sessionId{};
  List<RunningTaskInfo> tasks{};  // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct TranscriptRecoveryRequest {
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct TranscriptRecoveryResponse {
  std::string state{};
  std::int64_t done = 0;
  std::int64_t total = 0;
  std::int64_t pending = 0;
  std::optional<std::string> startedAt{};  // Null when absent.
  std::optional<std::string> finishedAt{};  // Null when absent.
  std::int64_t elapsedMs = 0;
  static const RecordDescriptor& Descriptor();
};

struct ScheduledTasksReadRequest {
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct ScheduledTaskView {
  std::string id{};
  std::string schedule{};
  std::string action{};
  std::string prompt_preview{};
  std::string target{};
  std::string status{};
  std::string created_at{};
  std::optional<std::string> last_fired_at{};  // Null when absent.
  std::optional<std::string> expires_at{};  // Null when absent.
  std::optional<std::string> disabled_reason{};  // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct ScheduledTasksResponse {
  bool enabled = false;
  List<ScheduledTaskView> tasks{};  // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct SystemBrowserReadRequest {
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct SystemBrowserInstance {
  std::string session_id{};
  std::string server{};
  std::string mode{};
  std::int64_t idle_secs = 0;
  static const RecordDescriptor& Descriptor();
};

struct SystemBrowserInstancesResponse {
  List<SystemBrowserInstance> instances{};  // Null when absent.
  static const RecordDescriptor& Descriptor();
};

}  // namespace zolt::integration
