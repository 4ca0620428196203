#pragma once
// The records of the session, timeline and session-import services, as the
// page, the desktop and the engine exchange them. Every member is listed in
// the order it is written; a member the record does not list is dropped when
// a record passes through. Texts whose values the engine and the page define
// (statuses, kinds, modes) pass unchanged and are not enumerated here.
// Integers are 64-bit throughout. See codec.h for the member types.

#include <cstdint>
#include <optional>
#include <string>

#include "backend/contract/integration/codec.h"

namespace zolt::integration {

struct SessionTargetRequest {
  std::string session_id{};
  std::string request_id{};
  static const RecordDescriptor& Descriptor();
};

struct SessionMessageRequest {
  std::string session_id{};
  std::string entry_id{};
  std::string request_id{};
  static const RecordDescriptor& Descriptor();
};

struct TrashEntryRequest {
  std::string trash_id{};
  std::string request_id{};
  static const RecordDescriptor& Descriptor();
};

struct DeleteStaleSessionRequest {
  std::string session_id{};
  std::int64_t untouched_for_days = 0;
  std::string request_id{};
  static const RecordDescriptor& Descriptor();
};

struct SourceProjectIdentity {
  std::string source{};
  std::optional<std::string> source_project_id{};
  std::string name{};
  List<std::string> root_paths{};
  std::optional<std::string> repository_url{};
  static const RecordDescriptor& Descriptor();
};

struct SessionEnvProfile {
  std::string id{};
  std::string name{};
  static const RecordDescriptor& Descriptor();
};

struct SessionSummaryPullRequest {
  std::string repository{};
  std::int64_t number = 0;
  std::string url{};
  static const RecordDescriptor& Descriptor();
};

struct SessionSummary {
  std::string id{};
  std::string path{};
  std::string cwd{};
  std::optional<std::string> source_project_status{};
  std::optional<SourceProjectIdentity> source_project{};
  std::optional<std::string> import_source_cwd{};
  std::optional<std::string> model{};
  std::optional<std::string> name{};
  std::string created_iso{};
  std::string modified_iso{};
  std::optional<std::string> last_reply_iso{};
  std::int64_t message_count = 0;
  std::string first_message{};
  std::string last_message{};
  std::int64_t turn_count = 0;
  std::int64_t total_input_tokens = 0;
  std::int64_t total_output_tokens = 0;
  double total_cost_usd = 0;
  std::string source{};
  std::string chat_id{};
  std::string chat_name{};
  std::optional<std::string> surface{};
  std::optional<std::string> current_surface{};
  std::optional<std::string> execution_location{};
  std::optional<SessionEnvProfile> env_profile{};
  List<SessionSummaryPullRequest> prs{};
  std::optional<std::string> runtime_host{};
  static const RecordDescriptor& Descriptor();
};

struct SessionTrashEmptyResult {
  std::int64_t deleted = 0;
  static const RecordDescriptor& Descriptor();
};

struct GetSessionRequest {
  std::string session_id{};
  std::optional<std::int64_t> tail{};
  std::string before{};
  std::int64_t limit = 0;
  std::string request_id{};
  static const RecordDescriptor& Descriptor();
};

struct TranscriptToolSummary {
  std::string tool_call_id{};
  std::string tool_name{};
  std::string status{};
  std::optional<std::string> args_json{};
  std::optional<std::string> result_text{};
  std::optional<std::string> error{};
  std::optional<std::string> receipt_json{};
  static const RecordDescriptor& Descriptor();
};

struct TranscriptAttachment {
  std::string id{};
  std::optional<std::string> path{};
  std::string name{};
  std::string mime{};
  std::int64_t size_bytes = 0;
  std::string source{};
  std::optional<std::string> read_status{};
  std::optional<std::string> read_reason{};
  std::optional<std::int64_t> extracted_chars{};
  static const RecordDescriptor& Descriptor();
};

struct TranscriptMessage {
  std::optional<std::string> id{};
  std::string role{};
  std::string text{};
  std::string timestamp{};
  std::optional<std::string> model{};
  std::optional<bool> final_reply{};
  std::optional<bool> answer_segment{};
  std::optional<std::string> custom_type{};
  JsonValue details{};
  std::optional<TranscriptToolSummary> tool{};
  List<TranscriptAttachment> attachments{};
  std::string source{};
  std::string sender_name{};
  std::string sender_open_id{};
  std::string chat_name{};
  std::string chat_id{};
  std::optional<std::int64_t> sent_at{};
  static const RecordDescriptor& Descriptor();
};

struct TimelineEvent {
  std::string ts{};
  std::string session_id{};
  std::string turn_id{};
  std::string category{};
  std::string phase{};
  std::optional<std::string> tool_name{};
  std::optional<std::int64_t> duration_ms{};
  std::optional<bool> is_error{};
  std::optional<std::string> model{};
  JsonValue details{};
  static const RecordDescriptor& Descriptor();
};

struct ObservabilityTurn {
  std::string turn_id{};
  std::string started_at{};
  std::string last_event_at{};
  std::optional<std::int64_t> duration_ms{};
  std::int64_t event_count = 0;
  std::int64_t tool_calls = 0;
  std::int64_t llm_requests = 0;
  std::int64_t errors = 0;
  List<TimelineEvent> events{};
  static const RecordDescriptor& Descriptor();
};

struct PhaseInputMeta {
  std::string projection{};
  std::int64_t bytes = 0;
  std::optional<std::int64_t> messages{};
  static const RecordDescriptor& Descriptor();
};

struct SessionPhase {
  std::string phase_id{};
  std::optional<std::string> turn_id{};
  std::optional<std::string> session_id{};
  std::string kind{};
  std::string label{};
  std::string started_at{};
  std::optional<std::string> ended_at{};
  std::optional<std::int64_t> duration_ms{};
  std::string status{};
  std::optional<std::string> error{};
  JsonValue input{};
  std::optional<PhaseInputMeta> input_meta{};
  JsonValue output{};
  JsonValue param{};
  std::optional<std::string> code{};
  JsonValue extras{};
  static const RecordDescriptor& Descriptor();
};

struct SessionReadResponse {
  std::string session_id{};
  std::optional<std::string> cwd{};
  std::optional<std::string> model{};
  List<TranscriptMessage> messages{};
  std::string started_at{};
  std::string last_event_at{};
  std::int64_t event_count = 0;
  List<ObservabilityTurn> turns{};
  List<TimelineEvent> unassociated{};
  bool truncated = false;
  List<SessionPhase> phases{};
  std::optional<std::string> messages_cursor{};
  bool has_more_messages = false;
  std::int64_t total_messages = 0;
  static const RecordDescriptor& Descriptor();
};

struct SessionStorageBucket {
  std::int64_t older_than_days = 0;
  std::int64_t count = 0;
  std::int64_t bytes = 0;
  static const RecordDescriptor& Descriptor();
};

struct SessionStorageGroup {
  std::int64_t count = 0;
  std::int64_t bytes = 0;
  List<SessionStorageBucket> buckets{};
  static const RecordDescriptor& Descriptor();
};

struct SessionStorageSummary {
  SessionStorageGroup active{};
  SessionStorageGroup trash{};
  static const RecordDescriptor& Descriptor();
};

struct ListSessionRowsRequest {
  std::string surface{};
  std::string sort{};
  std::optional<std::string> group{};
  std::optional<bool> archived{};
  std::int64_t limit = 0;
  std::string cursor{};
  std::string request_id{};
  static const RecordDescriptor& Descriptor();
};

struct SessionRow {
  std::string id{};
  std::string title{};
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> last_reply_at{};
  std::int64_t message_count = 0;
  std::optional<std::string> branch{};
  bool unread = false;
  bool in_flight = false;
  std::optional<std::string> channel{};
  std::string surface{};
  std::optional<std::string> icon{};
  std::string first_message{};
  std::optional<std::string> last_message{};
  std::optional<std::string> workspace_ref{};
  std::optional<std::string> workspace_label{};
  static const RecordDescriptor& Descriptor();
};

struct SessionRowSection {
  std::string kind{};
  std::optional<std::string> workspace_ref{};
  std::optional<std::string> workspace_label{};
  bool pinned = false;
  std::optional<std::string> channel{};
  std::optional<std::string> icon{};
  List<SessionRow> rows{};
  static const RecordDescriptor& Descriptor();
};

struct SessionRowsPage {
  List<SessionRowSection> sections{};
  List<std::string> available_groups{};
  std::optional<std::string> next_cursor{};
  static const RecordDescriptor& Descriptor();
};

struct ListSessionTrashRequest {
  std::int64_t limit = 0;
  std::int64_t offset = 0;
  std::string request_id{};
  static const RecordDescriptor& Descriptor();
};

struct SessionTrashEntry {
  std::string trash_id{};
  std::optional<std::string> deleted_iso{};
  std::optional<std::int64_t> bytes{};
  std::optional<SessionSummary> session{};
  static const RecordDescriptor& Descriptor();
};

struct SessionTrashPage {
  List<SessionTrashEntry> entries{};
  std::int64_t total = 0;
  static const RecordDescriptor& Descriptor();
};

struct ListSessionsRequest {
  std::int64_t limit = 0;
  std::string etag{};
  std::string request_id{};
  static const RecordDescriptor& Descriptor();
};

struct SessionListResponse {
  List<SessionSummary> sessions{};
  std::int64_t limit = 0;
  bool not_modified = false;
  std::string etag{};
  static const RecordDescriptor& Descriptor();
};

struct ListStaleSessionsRequest {
  std::int64_t older_than_days = 0;
  std::int64_t limit = 0;
  std::string request_id{};
  static const RecordDescriptor& Descriptor();
};

struct StaleSessionPage {
  List<SessionSummary> sessions{};
  std::int64_t total = 0;
  static const RecordDescriptor& Descriptor();
};

struct SessionPatchResponse {
  std::string id{};
  std::optional<std::string> name{};
  std::optional<std::string> previous_name{};
  std::string previous_name_availability{};
  std::string name_availability{};
  std::string upstream_result{};
  std::optional<bool> replayed{};
  std::optional<std::string> current_name{};
  std::string current_name_availability{};
  std::optional<std::string> operation_id{};
  std::optional<bool> local_mirror_pending{};
  std::optional<std::string> local_mirror_error{};
  std::string current_title_availability{};
  std::string title_transition_availability{};
  static const RecordDescriptor& Descriptor();
};

struct PinnedSessionOrderRequest {
  List<std::string> ids{};
  std::string request_id{};
  static const RecordDescriptor& Descriptor();
};

struct PinnedSessionOrderResult {
  List<std::string> ids{};
  static const RecordDescriptor& Descriptor();
};

struct WorkspacePinnedOrderRequest {
  List<std::string> refs{};
  std::string request_id{};
  static const RecordDescriptor& Descriptor();
};

struct WorkspacePinnedOrderResult {
  List<std::string> refs{};
  static const RecordDescriptor& Descriptor();
};

struct SessionTrashRestore {
  std::string session_id{};
  static const RecordDescriptor& Descriptor();
};

struct SearchSessionsRequest {
  std::string query{};
  std::int64_t limit = 0;
  JsonValue cursor{};
  List<std::string> include_session_ids{};
  std::string request_id{};
  static const RecordDescriptor& Descriptor();
};

struct SessionSearchResult {
  SessionSummary session{};
  std::string match_kind{};
  std::optional<std::string> snippet{};
  std::optional<std::string> role{};
  std::optional<std::string> message_id{};
  std::optional<std::string> message_timestamp{};
  static const RecordDescriptor& Descriptor();
};

struct SessionSearchPage {
  List<SessionSearchResult> results{};
  std::optional<std::string> next_cursor{};
  bool has_more = false;
  bool complete = false;
  std::int64_t skipped_sessions = 0;
  std::string mode{};
  static const RecordDescriptor& Descriptor();
};

struct SetSessionSurfaceRequest {
  std::string session_id{};
  std::string surface{};
  std::optional<std::string> reason{};
  std::string cwd{};
  std::string request_id{};
  static const RecordDescriptor& Descriptor();
};

struct SessionSolidifyResult {
  std::string gene_id{};
  static const RecordDescriptor& Descriptor();
};

struct OpenSessionRequest {
  std::string session_id{};
  std::string mode{};
  std::string request_id{};
  std::optional<bool> human_action_cards{};
  std::string surface{};
  static const RecordDescriptor& Descriptor();
};

struct OpenSourceWatermark {
  std::int64_t offset = 0;
  std::int64_t size = 0;
  std::optional<std::int64_t> line{};
  static const RecordDescriptor& Descriptor();
};

struct OpenJoinToken {
  std::int64_t epoch = 0;
  std::int64_t seq = 0;
  static const RecordDescriptor& Descriptor();
};

struct DurableBashBackground {
  std::string background_task_id{};
  std::string background_state{};
  std::optional<std::int64_t> pid{};
  std::optional<std::string> output_path{};
  std::optional<std::int64_t> exit_code{};
  static const RecordDescriptor& Descriptor();
};

struct SessionEventSource {
  std::string entry_id{};
  std::optional<std::int64_t> line{};
  std::optional<std::int64_t> offset{};
  static const RecordDescriptor& Descriptor();
};

struct SessionTimelineEvent {
  std::int64_t schema_version = 0;
  std::string session_id{};
  std::int64_t epoch = 0;
  std::int64_t seq = 0;
  std::string event_id{};
  std::string kind{};
  std::optional<std::string> turn_id{};
  std::optional<std::string> message_id{};
  std::optional<std::string> part_id{};
  std::optional<std::int64_t> part_index{};
  std::optional<std::string> tool_call_id{};
  std::optional<std::string> tool_name{};
  std::optional<std::string> role{};
  std::optional<std::string> part_kind{};
  std::optional<std::string> custom_type{};
  bool is_error = false;
  std::optional<bool> answer_segment{};
  JsonValue body{};
  std::optional<DurableBashBackground> bash_background{};
  std::optional<bool> aborted{};
  std::string created_at{};
  SessionEventSource source{};
  static const RecordDescriptor& Descriptor();
};

struct SnapshotAttemptSummary {
  std::string id{};
  std::int64_t ordinal = 0;
  std::string status{};
  static const RecordDescriptor& Descriptor();
};

struct SnapshotTurnSummary {
  std::string id{};
  std::int64_t ordinal = 0;
  List<SnapshotAttemptSummary> attempts{};
  static const RecordDescriptor& Descriptor();
};

struct SessionSnapshot {
  std::int64_t schema_version = 0;
  std::string session_id{};
  std::int64_t epoch = 0;
  std::int64_t newest_seq = 0;
  std::int64_t oldest_seq = 0;
  bool has_more = false;
  std::int64_t total_turns = 0;
  List<SessionTimelineEvent> events{};
  List<SnapshotTurnSummary> turns{};
  bool partial_turn = false;
  std::optional<std::string> next_cursor{};
  std::optional<std::int64_t> max_events_applied{};
  std::string projection_status{};
  std::optional<OpenSourceWatermark> source_watermark{};
  std::optional<std::string> stale_since{};
  static const RecordDescriptor& Descriptor();
};

struct OpenError {
  std::string code{};
  std::string message{};
  bool retryable = false;
  static const RecordDescriptor& Descriptor();
};

struct OpenLastError {
  std::string code{};
  std::string stage{};
  std::optional<std::int64_t> line{};
  std::optional<std::int64_t> offset{};
  bool retryable = false;
  std::string message{};
  static const RecordDescriptor& Descriptor();
};

struct StreamPosition {
  std::string stream_id{};
  std::uint64_t generation = 0;
  std::uint64_t seq = 0;
  static const RecordDescriptor& Descriptor();
};

struct SessionCursor {
  std::uint64_t epoch = 0;
  std::uint64_t seq = 0;
  static const RecordDescriptor& Descriptor();
};

struct OpenLiveTurn {
  std::string turn_id{};
  std::string prompt_id{};
  static const RecordDescriptor& Descriptor();
};

struct SessionOpenResult {
  std::string open_id{};
  std::string mode{};
  std::optional<std::int64_t> epoch{};
  bool runtime_ready = false;
  bool history_available = false;
  std::string projection_status{};
  std::optional<OpenSourceWatermark> source_watermark{};
  std::optional<OpenJoinToken> join_token{};
  std::optional<SessionSnapshot> history{};
  std::optional<OpenError> error{};
  bool retryable = false;
  std::optional<std::string> operation_id{};
  std::string status{};
  JsonObject progress{};
  std::optional<OpenLastError> last_error{};
  std::optional<StreamPosition> stream_position{};
  std::optional<SessionCursor> session_cursor{};
  std::optional<std::string> session_key{};
  List<JsonObject> pending_interactions{};
  std::optional<OpenLiveTurn> live_turn{};
  JsonObject capabilities{};
  JsonObject initial{};
  static const RecordDescriptor& Descriptor();
};

struct SessionEventsRequest {
  std::string session_id{};
  std::string after{};
  std::int64_t limit = 0;
  std::optional<std::int64_t> until_seq{};
  std::string request_id{};
  static const RecordDescriptor& Descriptor();
};

struct SessionTerminalEvidence {
  std::string kind{};
  std::string turn_id{};
  std::string at{};
  std::string exit{};
  std::optional<std::string> last_stop_reason{};
  std::optional<std::string> stop_cause{};
  static const RecordDescriptor& Descriptor();
};

struct SessionEventsPage {
  std::int64_t schema_version = 0;
  std::string session_id{};
  std::int64_t epoch = 0;
  List<SessionTimelineEvent> events{};
  std::int64_t next_seq = 0;
  bool has_more = false;
  bool partial_turn = false;
  std::optional<std::string> next_cursor{};
  std::optional<bool> at_head{};
  List<SessionTerminalEvidence> terminal_evidence{};
  static const RecordDescriptor& Descriptor();
};

struct SessionHistoryRequest {
  std::string session_id{};
  std::string before{};
  std::int64_t limit = 0;
  std::int64_t turns = 0;
  std::int64_t max_events = 0;
  std::optional<std::int64_t> until_seq{};
  std::optional<std::string> page_mode{};
  std::optional<std::int64_t> include_terminal{};
  std::string request_id{};
  static const RecordDescriptor& Descriptor();
};

struct SessionSnapshotRequest {
  std::string session_id{};
  std::int64_t tail = 0;
  std::int64_t turns = 0;
  std::int64_t max_events = 0;
  std::string request_id{};
  static const RecordDescriptor& Descriptor();
};

struct ListSessionImportCandidatesRequest {
  std::int64_t limit = 0;
  std::string cursor{};
  List<std::string> sources{};
  std::string request_id{};
  static const RecordDescriptor& Descriptor();
};

struct SessionImportDetectedApp {
  std::string id{};
  List<std::string> forms{};
  static const RecordDescriptor& Descriptor();
};

struct SessionImportErrorParams {
  std::optional<std::string> reason{};
  std::optional<std::string> source{};
  static const RecordDescriptor& Descriptor();
};

struct SessionImportWarning {
  std::string code{};
  std::optional<SessionImportErrorParams> params{};
  static const RecordDescriptor& Descriptor();
};

struct SessionImportSourceSummary {
  std::string source{};
  bool available = false;
  std::int64_t candidate_count = 0;
  std::int64_t available_candidate_count = 0;
  List<SessionImportWarning> warnings{};
  static const RecordDescriptor& Descriptor();
};

struct SessionImportCandidate {
  std::string candidate_id{};
  std::string source{};
  std::string source_session_id{};
  std::optional<std::string> title{};
  std::optional<std::string> workspace_label{};
  std::optional<std::string> workspace_path{};
  std::string source_project_status{};
  std::optional<SourceProjectIdentity> source_project{};
  std::optional<std::string> started_at{};
  std::optional<std::string> updated_at{};
  std::int64_t message_count = 0;
  std::string state{};
  std::optional<std::string> error_code{};
  std::optional<SessionImportErrorParams> error_params{};
  static const RecordDescriptor& Descriptor();
};

struct SessionImportCandidatesResponse {
  List<SessionImportDetectedApp> detected_apps{};
  List<SessionImportSourceSummary> sources{};
  List<SessionImportCandidate> candidates{};
  std::optional<std::string> next_cursor{};
  bool truncated = false;
  List<SessionImportWarning> warnings{};
  List<std::string> supported_sources{};
  static const RecordDescriptor& Descriptor();
};

struct ReconcileSessionImportsRequest {
  List<std::string> publication_ids{};
  std::string request_id{};
  static const RecordDescriptor& Descriptor();
};

struct SessionImportReconcileResult {
  std::string publication_id{};
  std::optional<std::string> publication_state{};
  std::optional<std::string> audit_state{};
  std::optional<std::string> error_code{};
  static const RecordDescriptor& Descriptor();
};

struct SessionImportReconcileResponse {
  List<SessionImportReconcileResult> results{};
  static const RecordDescriptor& Descriptor();
};

struct StartSessionImportRequest {
  List<std::string> candidate_ids{};
  std::string request_id{};
  static const RecordDescriptor& Descriptor();
};

struct SessionImportItemResult {
  std::optional<std::string> publication_id{};
  std::optional<std::string> publication_state{};
  std::optional<std::string> audit_state{};
  std::string candidate_id{};
  std::string status{};
  std::optional<std::string> session_id{};
  std::optional<std::string> error_code{};
  std::optional<SessionImportErrorParams> error_params{};
  static const RecordDescriptor& Descriptor();
};

struct SessionImportSummary {
  std::int64_t imported = 0;
  std::int64_t already_imported = 0;
  std::int64_t failed = 0;
  static const RecordDescriptor& Descriptor();
};

struct SessionImportResponse {
  List<SessionImportItemResult> results{};
  SessionImportSummary summary{};
  static const RecordDescriptor& Descriptor();
};
}  // namespace zolt::integration
