#include "backend/contract/integration/session_records.h"

#include "backend/contract/integration/describe.h"

namespace zolt::integration {

using describe::Field;
using describe::kOmitEmpty;

const RecordDescriptor& SessionTargetRequest::Descriptor() {
  using R = SessionTargetRequest;
  static const RecordDescriptor d{"SessionTargetRequest",
                                  {
                                      Field<&R::session_id>("session_id"),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SessionMessageRequest::Descriptor() {
  using R = SessionMessageRequest;
  static const RecordDescriptor d{"SessionMessageRequest",
                                  {
                                      Field<&R::session_id>("session_id"),
                                      Field<&R::entry_id>("entry_id"),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& TrashEntryRequest::Descriptor() {
  using R = TrashEntryRequest;
  static const RecordDescriptor d{"TrashEntryRequest",
                                  {
                                      Field<&R::trash_id>("trash_id"),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& DeleteStaleSessionRequest::Descriptor() {
  using R = DeleteStaleSessionRequest;
  static const RecordDescriptor d{"DeleteStaleSessionRequest",
                                  {
                                      Field<&R::session_id>("session_id"),
                                      Field<&R::untouched_for_days>("untouchedForDays", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SourceProjectIdentity::Descriptor() {
  using R = SourceProjectIdentity;
  static const RecordDescriptor d{"SourceProjectIdentity",
                                  {
                                      Field<&R::source>("source"),
                                      Field<&R::source_project_id>("source_project_id", kOmitEmpty),
                                      Field<&R::name>("name"),
                                      Field<&R::root_paths>("root_paths"),
                                      Field<&R::repository_url>("repository_url", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SessionEnvProfile::Descriptor() {
  using R = SessionEnvProfile;
  static const RecordDescriptor d{"SessionEnvProfile",
                                  {
                                      Field<&R::id>("id"),
                                      Field<&R::name>("name"),
                                  }};
  return d;
}

const RecordDescriptor& SessionSummaryPullRequest::Descriptor() {
  using R = SessionSummaryPullRequest;
  static const RecordDescriptor d{"SessionSummaryPullRequest",
                                  {
                                      Field<&R::repository>("repository"),
                                      Field<&R::number>("number"),
                                      Field<&R::url>("url"),
                                  }};
  return d;
}

const RecordDescriptor& SessionSummary::Descriptor() {
  using R = SessionSummary;
  static const RecordDescriptor d{"SessionSummary",
                                  {
                                      Field<&R::id>("id"),
                                      Field<&R::path>("path"),
                                      Field<&R::cwd>("cwd"),
                                      Field<&R::source_project_status>("source_project_status", kOmitEmpty),
                                      Field<&R::source_project>("source_project", kOmitEmpty),
                                      Field<&R::import_source_cwd>("import_source_cwd", kOmitEmpty),
                                      Field<&R::model>("model", kOmitEmpty),
                                      Field<&R::name>("name"),
                                      Field<&R::created_iso>("created_iso"),
                                      Field<&R::modified_iso>("modified_iso"),
                                      Field<&R::last_reply_iso>("last_reply_iso"),
                                      Field<&R::message_count>("message_count"),
                                      Field<&R::first_message>("first_message"),
                                      Field<&R::last_message>("last_message"),
                                      Field<&R::turn_count>("turn_count"),
                                      Field<&R::total_input_tokens>("total_input_tokens"),
                                      Field<&R::total_output_tokens>("total_output_tokens"),
                                      Field<&R::total_cost_usd>("total_cost_usd"),
                                      Field<&R::source>("source", kOmitEmpty),
                                      Field<&R::chat_id>("chat_id", kOmitEmpty),
                                      Field<&R::chat_name>("chat_name", kOmitEmpty),
                                      Field<&R::surface>("surface", kOmitEmpty),
                                      Field<&R::current_surface>("current_surface", kOmitEmpty),
                                      Field<&R::execution_location>("execution_location", kOmitEmpty),
                                      Field<&R::env_profile>("env_profile", kOmitEmpty),
                                      Field<&R::prs>("prs", kOmitEmpty),
                                      Field<&R::runtime_host>("runtime_host", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SessionTrashEmptyResult::Descriptor() {
  using R = SessionTrashEmptyResult;
  static const RecordDescriptor d{"SessionTrashEmptyResult",
                                  {
                                      Field<&R::deleted>("deleted"),
                                  }};
  return d;
}

const RecordDescriptor& GetSessionRequest::Descriptor() {
  using R = GetSessionRequest;
  static const RecordDescriptor d{"GetSessionRequest",
                                  {
                                      Field<&R::session_id>("session_id"),
                                      Field<&R::tail>("tail", kOmitEmpty),
                                      Field<&R::before>("before", kOmitEmpty),
                                      Field<&R::limit>("limit", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& TranscriptToolSummary::Descriptor() {
  using R = TranscriptToolSummary;
  static const RecordDescriptor d{"TranscriptToolSummary",
                                  {
                                      Field<&R::tool_call_id>("tool_call_id"),
                                      Field<&R::tool_name>("tool_name"),
                                      Field<&R::status>("status"),
                                      Field<&R::args_json>("args_json", kOmitEmpty),
                                      Field<&R::result_text>("result_text", kOmitEmpty),
                                      Field<&R::error>("error", kOmitEmpty),
                                      Field<&R::receipt_json>("receipt_json", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& TranscriptAttachment::Descriptor() {
  using R = TranscriptAttachment;
  static const RecordDescriptor d{"TranscriptAttachment",
                                  {
                                      Field<&R::id>("id"),
                                      Field<&R::path>("path", kOmitEmpty),
                                      Field<&R::name>("name"),
                                      Field<&R::mime>("mime"),
                                      Field<&R::size_bytes>("size_bytes"),
                                      Field<&R::source>("source"),
                                      Field<&R::read_status>("read_status", kOmitEmpty),
                                      Field<&R::read_reason>("read_reason", kOmitEmpty),
                                      Field<&R::extracted_chars>("extracted_chars", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& TranscriptMessage::Descriptor() {
  using R = TranscriptMessage;
  static const RecordDescriptor d{"TranscriptMessage",
                                  {
                                      Field<&R::id>("id", kOmitEmpty),
                                      Field<&R::role>("role"),
                                      Field<&R::text>("text"),
                                      Field<&R::timestamp>("timestamp"),
                                      Field<&R::model>("model", kOmitEmpty),
                                      Field<&R::final_reply>("final_reply", kOmitEmpty),
                                      Field<&R::answer_segment>("answer_segment", kOmitEmpty),
                                      Field<&R::custom_type>("custom_type", kOmitEmpty),
                                      Field<&R::details>("details", kOmitEmpty),
                                      Field<&R::tool>("tool", kOmitEmpty),
                                      Field<&R::attachments>("attachments", kOmitEmpty),
                                      Field<&R::source>("source", kOmitEmpty),
                                      Field<&R::sender_name>("sender_name", kOmitEmpty),
                                      Field<&R::sender_open_id>("sender_open_id", kOmitEmpty),
                                      Field<&R::chat_name>("chat_name", kOmitEmpty),
                                      Field<&R::chat_id>("chat_id", kOmitEmpty),
                                      Field<&R::sent_at>("sent_at", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& TimelineEvent::Descriptor() {
  using R = TimelineEvent;
  static const RecordDescriptor d{"TimelineEvent",
                                  {
                                      Field<&R::ts>("ts"),
                                      Field<&R::session_id>("session_id"),
                                      Field<&R::turn_id>("turn_id"),
                                      Field<&R::category>("category"),
                                      Field<&R::phase>("phase"),
                                      Field<&R::tool_name>("tool_name", kOmitEmpty),
                                      Field<&R::duration_ms>("duration_ms", kOmitEmpty),
                                      Field<&R::is_error>("is_error", kOmitEmpty),
                                      Field<&R::model>("model", kOmitEmpty),
                                      Field<&R::details>("details"),
                                  }};
  return d;
}

const RecordDescriptor& ObservabilityTurn::Descriptor() {
  using R = ObservabilityTurn;
  static const RecordDescriptor d{"ObservabilityTurn",
                                  {
                                      Field<&R::turn_id>("turn_id"),
                                      Field<&R::started_at>("started_at"),
                                      Field<&R::last_event_at>("last_event_at"),
                                      Field<&R::duration_ms>("duration_ms", kOmitEmpty),
                                      Field<&R::event_count>("event_count"),
                                      Field<&R::tool_calls>("tool_calls"),
                                      Field<&R::llm_requests>("llm_requests"),
                                      Field<&R::errors>("errors"),
                                      Field<&R::events>("events"),
                                  }};
  return d;
}

const RecordDescriptor& PhaseInputMeta::Descriptor() {
  using R = PhaseInputMeta;
  static const RecordDescriptor d{"PhaseInputMeta",
                                  {
                                      Field<&R::projection>("projection"),
                                      Field<&R::bytes>("bytes"),
                                      Field<&R::messages>("messages", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SessionPhase::Descriptor() {
  using R = SessionPhase;
  static const RecordDescriptor d{"SessionPhase",
                                  {
                                      Field<&R::phase_id>("phase_id"),
                                      Field<&R::turn_id>("turn_id"),
                                      Field<&R::session_id>("session_id"),
                                      Field<&R::kind>("kind"),
                                      Field<&R::label>("label"),
                                      Field<&R::started_at>("started_at"),
                                      Field<&R::ended_at>("ended_at"),
                                      Field<&R::duration_ms>("duration_ms", kOmitEmpty),
                                      Field<&R::status>("status"),
                                      Field<&R::error>("error"),
                                      Field<&R::input>("input"),
                                      Field<&R::input_meta>("input_meta", kOmitEmpty),
                                      Field<&R::output>("output"),
                                      Field<&R::param>("param"),
                                      Field<&R::code>("code"),
                                      Field<&R::extras>("extras"),
                                  }};
  return d;
}

const RecordDescriptor& SessionReadResponse::Descriptor() {
  using R = SessionReadResponse;
  static const RecordDescriptor d{"SessionReadResponse",
                                  {
                                      Field<&R::session_id>("session_id"),
                                      Field<&R::cwd>("cwd", kOmitEmpty),
                                      Field<&R::model>("model", kOmitEmpty),
                                      Field<&R::messages>("messages"),
                                      Field<&R::started_at>("started_at"),
                                      Field<&R::last_event_at>("last_event_at"),
                                      Field<&R::event_count>("event_count"),
                                      Field<&R::turns>("turns"),
                                      Field<&R::unassociated>("unassociated"),
                                      Field<&R::truncated>("truncated"),
                                      Field<&R::phases>("phases"),
                                      Field<&R::messages_cursor>("messages_cursor", kOmitEmpty),
                                      Field<&R::has_more_messages>("has_more_messages"),
                                      Field<&R::total_messages>("total_messages"),
                                  }};
  return d;
}

const RecordDescriptor& SessionStorageBucket::Descriptor() {
  using R = SessionStorageBucket;
  static const RecordDescriptor d{"SessionStorageBucket",
                                  {
                                      Field<&R::older_than_days>("olderThanDays"),
                                      Field<&R::count>("count"),
                                      Field<&R::bytes>("bytes"),
                                  }};
  return d;
}

const RecordDescriptor& SessionStorageGroup::Descriptor() {
  using R = SessionStorageGroup;
  static const RecordDescriptor d{"SessionStorageGroup",
                                  {
                                      Field<&R::count>("count"),
                                      Field<&R::bytes>("bytes"),
                                      Field<&R::buckets>("buckets"),
                                  }};
  return d;
}

const RecordDescriptor& SessionStorageSummary::Descriptor() {
  using R = SessionStorageSummary;
  static const RecordDescriptor d{"SessionStorageSummary",
                                  {
                                      Field<&R::active>("active"),
                                      Field<&R::trash>("trash"),
                                  }};
  return d;
}

const RecordDescriptor& ListSessionRowsRequest::Descriptor() {
  using R = ListSessionRowsRequest;
  static const RecordDescriptor d{"ListSessionRowsRequest",
                                  {
                                      Field<&R::surface>("surface"),
                                      Field<&R::sort>("sort"),
                                      Field<&R::group>("group", kOmitEmpty),
                                      Field<&R::archived>("archived", kOmitEmpty),
                                      Field<&R::limit>("limit", kOmitEmpty),
                                      Field<&R::cursor>("cursor", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SessionRow::Descriptor() {
  using R = SessionRow;
  static const RecordDescriptor d{"SessionRow",
                                  {
                                      Field<&R::id>("id"),
                                      Field<&R::title>("title"),
                                      Field<&R::updated_at>("updated_at"),
                                      Field<&R::last_reply_at>("last_reply_at"),
                                      Field<&R::message_count>("message_count"),
                                      Field<&R::branch>("branch"),
                                      Field<&R::unread>("unread"),
                                      Field<&R::in_flight>("in_flight"),
                                      Field<&R::channel>("channel"),
                                      Field<&R::surface>("surface"),
                                      Field<&R::icon>("icon"),
                                      Field<&R::first_message>("first_message"),
                                      Field<&R::last_message>("last_message"),
                                      Field<&R::workspace_ref>("workspace_ref"),
                                      Field<&R::workspace_label>("workspace_label"),
                                  }};
  return d;
}

const RecordDescriptor& SessionRowSection::Descriptor() {
  using R = SessionRowSection;
  static const RecordDescriptor d{"SessionRowSection",
                                  {
                                      Field<&R::kind>("kind"),
                                      Field<&R::workspace_ref>("workspace_ref", kOmitEmpty),
                                      Field<&R::workspace_label>("workspace_label", kOmitEmpty),
                                      Field<&R::pinned>("pinned", kOmitEmpty),
                                      Field<&R::channel>("channel", kOmitEmpty),
                                      Field<&R::icon>("icon", kOmitEmpty),
                                      Field<&R::rows>("rows"),
                                  }};
  return d;
}

const RecordDescriptor& SessionRowsPage::Descriptor() {
  using R = SessionRowsPage;
  static const RecordDescriptor d{"SessionRowsPage",
                                  {
                                      Field<&R::sections>("sections"),
                                      Field<&R::available_groups>("available_groups"),
                                      Field<&R::next_cursor>("next_cursor"),
                                  }};
  return d;
}

const RecordDescriptor& ListSessionTrashRequest::Descriptor() {
  using R = ListSessionTrashRequest;
  static const RecordDescriptor d{"ListSessionTrashRequest",
                                  {
                                      Field<&R::limit>("limit", kOmitEmpty),
                                      Field<&R::offset>("offset", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SessionTrashEntry::Descriptor() {
  using R = SessionTrashEntry;
  static const RecordDescriptor d{"SessionTrashEntry",
                                  {
                                      Field<&R::trash_id>("trashId"),
                                      Field<&R::deleted_iso>("deletedIso", kOmitEmpty),
                                      Field<&R::bytes>("bytes", kOmitEmpty),
                                      Field<&R::session>("session", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SessionTrashPage::Descriptor() {
  using R = SessionTrashPage;
  static const RecordDescriptor d{"SessionTrashPage",
                                  {
                                      Field<&R::entries>("entries"),
                                      Field<&R::total>("total"),
                                  }};
  return d;
}

const RecordDescriptor& ListSessionsRequest::Descriptor() {
  using R = ListSessionsRequest;
  static const RecordDescriptor d{"ListSessionsRequest",
                                  {
                                      Field<&R::limit>("limit", kOmitEmpty),
                                      Field<&R::etag>("etag", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SessionListResponse::Descriptor() {
  using R = SessionListResponse;
  static const RecordDescriptor d{"SessionListResponse",
                                  {
                                      Field<&R::sessions>("sessions"),
                                      Field<&R::limit>("limit"),
                                      Field<&R::not_modified>("not_modified"),
                                      Field<&R::etag>("etag", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& ListStaleSessionsRequest::Descriptor() {
  using R = ListStaleSessionsRequest;
  static const RecordDescriptor d{"ListStaleSessionsRequest",
                                  {
                                      Field<&R::older_than_days>("olderThanDays", kOmitEmpty),
                                      Field<&R::limit>("limit", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& StaleSessionPage::Descriptor() {
  using R = StaleSessionPage;
  static const RecordDescriptor d{"StaleSessionPage",
                                  {
                                      Field<&R::sessions>("sessions"),
                                      Field<&R::total>("total"),
                                  }};
  return d;
}

const RecordDescriptor& SessionPatchResponse::Descriptor() {
  using R = SessionPatchResponse;
  static const RecordDescriptor d{"SessionPatchResponse",
                                  {
                                      Field<&R::id>("id"),
                                      Field<&R::name>("name"),
                                      Field<&R::previous_name>("previous_name", kOmitEmpty),
                                      Field<&R::previous_name_availability>("previous_name_availability", kOmitEmpty),
                                      Field<&R::name_availability>("name_availability", kOmitEmpty),
                                      Field<&R::upstream_result>("upstream_result", kOmitEmpty),
                                      Field<&R::replayed>("replayed", kOmitEmpty),
                                      Field<&R::current_name>("current_name", kOmitEmpty),
                                      Field<&R::current_name_availability>("current_name_availability", kOmitEmpty),
                                      Field<&R::operation_id>("operation_id", kOmitEmpty),
                                      Field<&R::local_mirror_pending>("localMirrorPending", kOmitEmpty),
                                      Field<&R::local_mirror_error>("localMirrorError", kOmitEmpty),
                                      Field<&R::current_title_availability>("current_title_availability", kOmitEmpty),
                                      Field<&R::title_transition_availability>("title_transition_availability", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& PinnedSessionOrderRequest::Descriptor() {
  using R = PinnedSessionOrderRequest;
  static const RecordDescriptor d{"PinnedSessionOrderRequest",
                                  {
                                      Field<&R::ids>("ids"),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& PinnedSessionOrderResult::Descriptor() {
  using R = PinnedSessionOrderResult;
  static const RecordDescriptor d{"PinnedSessionOrderResult",
                                  {
                                      Field<&R::ids>("ids"),
                                  }};
  return d;
}

const RecordDescriptor& WorkspacePinnedOrderRequest::Descriptor() {
  using R = WorkspacePinnedOrderRequest;
  static const RecordDescriptor d{"WorkspacePinnedOrderRequest",
                                  {
                                      Field<&R::refs>("refs"),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& WorkspacePinnedOrderResult::Descriptor() {
  using R = WorkspacePinnedOrderResult;
  static const RecordDescriptor d{"WorkspacePinnedOrderResult",
                                  {
                                      Field<&R::refs>("refs"),
                                  }};
  return d;
}

const RecordDescriptor& SessionTrashRestore::Descriptor() {
  using R = SessionTrashRestore;
  static const RecordDescriptor d{"SessionTrashRestore",
                                  {
                                      Field<&R::session_id>("sessionId"),
                                  }};
  return d;
}

const RecordDescriptor& SearchSessionsRequest::Descriptor() {
  using R = SearchSessionsRequest;
  static const RecordDescriptor d{"SearchSessionsRequest",
                                  {
                                      Field<&R::query>("query"),
                                      Field<&R::limit>("limit", kOmitEmpty),
                                      Field<&R::cursor>("cursor", kOmitEmpty),
                                      Field<&R::include_session_ids>("include_session_ids", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SessionSearchResult::Descriptor() {
  using R = SessionSearchResult;
  static const RecordDescriptor d{"SessionSearchResult",
                                  {
                                      Field<&R::session>("session"),
                                      Field<&R::match_kind>("match_kind"),
                                      Field<&R::snippet>("snippet", kOmitEmpty),
                                      Field<&R::role>("role", kOmitEmpty),
                                      Field<&R::message_id>("message_id", kOmitEmpty),
                                      Field<&R::message_timestamp>("message_timestamp", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SessionSearchPage::Descriptor() {
  using R = SessionSearchPage;
  static const RecordDescriptor d{"SessionSearchPage",
                                  {
                                      Field<&R::results>("results"),
                                      Field<&R::next_cursor>("next_cursor", kOmitEmpty),
                                      Field<&R::has_more>("has_more"),
                                      Field<&R::complete>("complete"),
                                      Field<&R::skipped_sessions>("skipped_sessions"),
                                      Field<&R::mode>("mode"),
                                  }};
  return d;
}

const RecordDescriptor& SetSessionSurfaceRequest::Descriptor() {
  using R = SetSessionSurfaceRequest;
  static const RecordDescriptor d{"SetSessionSurfaceRequest",
                                  {
                                      Field<&R::session_id>("session_id"),
                                      Field<&R::surface>("surface"),
                                      Field<&R::reason>("reason", kOmitEmpty),
                                      Field<&R::cwd>("cwd", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SessionSolidifyResult::Descriptor() {
  using R = SessionSolidifyResult;
  static const RecordDescriptor d{"SessionSolidifyResult",
                                  {
                                      Field<&R::gene_id>("gene_id"),
                                  }};
  return d;
}

const RecordDescriptor& OpenSessionRequest::Descriptor() {
  using R = OpenSessionRequest;
  static const RecordDescriptor d{"OpenSessionRequest",
                                  {
                                      Field<&R::session_id>("session_id"),
                                      Field<&R::mode>("mode", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                      Field<&R::human_action_cards>("human_action_cards", kOmitEmpty),
                                      Field<&R::surface>("surface", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& OpenSourceWatermark::Descriptor() {
  using R = OpenSourceWatermark;
  static const RecordDescriptor d{"OpenSourceWatermark",
                                  {
                                      Field<&R::offset>("offset"),
                                      Field<&R::size>("size"),
                                      Field<&R::line>("line", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& OpenJoinToken::Descriptor() {
  using R = OpenJoinToken;
  static const RecordDescriptor d{"OpenJoinToken",
                                  {
                                      Field<&R::epoch>("epoch"),
                                      Field<&R::seq>("seq"),
                                  }};
  return d;
}

const RecordDescriptor& DurableBashBackground::Descriptor() {
  using R = DurableBashBackground;
  static const RecordDescriptor d{"DurableBashBackground",
                                  {
                                      Field<&R::background_task_id>("backgroundTaskId"),
                                      Field<&R::background_state>("backgroundState"),
                                      Field<&R::pid>("pid", kOmitEmpty),
                                      Field<&R::output_path>("outputPath", kOmitEmpty),
                                      Field<&R::exit_code>("exitCode", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SessionEventSource::Descriptor() {
  using R = SessionEventSource;
  static const RecordDescriptor d{"SessionEventSource",
                                  {
                                      Field<&R::entry_id>("entryId"),
                                      Field<&R::line>("line", kOmitEmpty),
                                      Field<&R::offset>("offset", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SessionTimelineEvent::Descriptor() {
  using R = SessionTimelineEvent;
  static const RecordDescriptor d{"SessionTimelineEvent",
                                  {
                                      Field<&R::schema_version>("schemaVersion"),
                                      Field<&R::session_id>("sessionId"),
                                      Field<&R::epoch>("epoch"),
                                      Field<&R::seq>("seq"),
                                      Field<&R::event_id>("eventId"),
                                      Field<&R::kind>("kind"),
                                      Field<&R::turn_id>("turnId", kOmitEmpty),
                                      Field<&R::message_id>("messageId", kOmitEmpty),
                                      Field<&R::part_id>("partId", kOmitEmpty),
                                      Field<&R::part_index>("partIndex", kOmitEmpty),
                                      Field<&R::tool_call_id>("toolCallId", kOmitEmpty),
                                      Field<&R::tool_name>("toolName", kOmitEmpty),
                                      Field<&R::role>("role", kOmitEmpty),
                                      Field<&R::part_kind>("partKind", kOmitEmpty),
                                      Field<&R::custom_type>("customType", kOmitEmpty),
                                      Field<&R::is_error>("isError"),
                                      Field<&R::answer_segment>("answerSegment", kOmitEmpty),
                                      Field<&R::body>("body", kOmitEmpty),
                                      Field<&R::bash_background>("bashBackground", kOmitEmpty),
                                      Field<&R::aborted>("aborted", kOmitEmpty),
                                      Field<&R::created_at>("createdAt"),
                                      Field<&R::source>("source"),
                                  }};
  return d;
}

const RecordDescriptor& SnapshotAttemptSummary::Descriptor() {
  using R = SnapshotAttemptSummary;
  static const RecordDescriptor d{"SnapshotAttemptSummary",
                                  {
                                      Field<&R::id>("id"),
                                      Field<&R::ordinal>("ordinal"),
                                      Field<&R::status>("status"),
                                  }};
  return d;
}

const RecordDescriptor& SnapshotTurnSummary::Descriptor() {
  using R = SnapshotTurnSummary;
  static const RecordDescriptor d{"SnapshotTurnSummary",
                                  {
                                      Field<&R::id>("id"),
                                      Field<&R::ordinal>("ordinal"),
                                      Field<&R::attempts>("attempts"),
                                  }};
  return d;
}

const RecordDescriptor& SessionSnapshot::Descriptor() {
  using R = SessionSnapshot;
  static const RecordDescriptor d{"SessionSnapshot",
                                  {
                                      Field<&R::schema_version>("schemaVersion"),
                                      Field<&R::session_id>("sessionId"),
                                      Field<&R::epoch>("epoch"),
                                      Field<&R::newest_seq>("newestSeq"),
                                      Field<&R::oldest_seq>("oldestSeq"),
                                      Field<&R::has_more>("hasMore"),
                                      Field<&R::total_turns>("totalTurns"),
                                      Field<&R::events>("events"),
                                      Field<&R::turns>("turns", kOmitEmpty),
                                      Field<&R::partial_turn>("partialTurn"),
                                      Field<&R::next_cursor>("nextCursor"),
                                      Field<&R::max_events_applied>("maxEventsApplied", kOmitEmpty),
                                      Field<&R::projection_status>("projectionStatus", kOmitEmpty),
                                      Field<&R::source_watermark>("sourceWatermark", kOmitEmpty),
                                      Field<&R::stale_since>("staleSince", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& OpenError::Descriptor() {
  using R = OpenError;
  static const RecordDescriptor d{"OpenError",
                                  {
                                      Field<&R::code>("code"),
                                      Field<&R::message>("message"),
                                      Field<&R::retryable>("retryable"),
                                  }};
  return d;
}

const RecordDescriptor& OpenLastError::Descriptor() {
  using R = OpenLastError;
  static const RecordDescriptor d{"OpenLastError",
                                  {
                                      Field<&R::code>("code"),
                                      Field<&R::stage>("stage", kOmitEmpty),
                                      Field<&R::line>("line", kOmitEmpty),
                                      Field<&R::offset>("offset", kOmitEmpty),
                                      Field<&R::retryable>("retryable"),
                                      Field<&R::message>("message"),
                                  }};
  return d;
}

const RecordDescriptor& StreamPosition::Descriptor() {
  using R = StreamPosition;
  static const RecordDescriptor d{"StreamPosition",
                                  {
                                      Field<&R::stream_id>("streamId"),
                                      Field<&R::generation>("generation"),
                                      Field<&R::seq>("seq"),
                                  }};
  return d;
}

const RecordDescriptor& SessionCursor::Descriptor() {
  using R = SessionCursor;
  static const RecordDescriptor d{"SessionCursor",
                                  {
                                      Field<&R::epoch>("epoch"),
                                      Field<&R::seq>("seq"),
                                  }};
  return d;
}

const RecordDescriptor& OpenLiveTurn::Descriptor() {
  using R = OpenLiveTurn;
  static const RecordDescriptor d{"OpenLiveTurn",
                                  {
                                      Field<&R::turn_id>("turnId"),
                                      Field<&R::prompt_id>("promptId", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SessionOpenResult::Descriptor() {
  using R = SessionOpenResult;
  static const RecordDescriptor d{"SessionOpenResult",
                                  {
                                      Field<&R::open_id>("openId"),
                                      Field<&R::mode>("mode"),
                                      Field<&R::epoch>("epoch"),
                                      Field<&R::runtime_ready>("runtimeReady"),
                                      Field<&R::history_available>("historyAvailable"),
                                      Field<&R::projection_status>("projectionStatus"),
                                      Field<&R::source_watermark>("sourceWatermark"),
                                      Field<&R::join_token>("joinToken"),
                                      Field<&R::history>("history"),
                                      Field<&R::error>("error", kOmitEmpty),
                                      Field<&R::retryable>("retryable"),
                                      Field<&R::operation_id>("operationId", kOmitEmpty),
                                      Field<&R::status>("status", kOmitEmpty),
                                      Field<&R::progress>("progress", kOmitEmpty),
                                      Field<&R::last_error>("lastError", kOmitEmpty),
                                      Field<&R::stream_position>("streamPosition", kOmitEmpty),
                                      Field<&R::session_cursor>("sessionCursor", kOmitEmpty),
                                      Field<&R::session_key>("sessionKey", kOmitEmpty),
                                      Field<&R::pending_interactions>("pendingInteractions", kOmitEmpty),
                                      Field<&R::live_turn>("liveTurn", kOmitEmpty),
                                      Field<&R::capabilities>("capabilities", kOmitEmpty),
                                      Field<&R::initial>("initial", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SessionEventsRequest::Descriptor() {
  using R = SessionEventsRequest;
  static const RecordDescriptor d{"SessionEventsRequest",
                                  {
                                      Field<&R::session_id>("session_id"),
                                      Field<&R::after>("after"),
                                      Field<&R::limit>("limit"),
                                      Field<&R::until_seq>("untilSeq", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SessionTerminalEvidence::Descriptor() {
  using R = SessionTerminalEvidence;
  static const RecordDescriptor d{"SessionTerminalEvidence",
                                  {
                                      Field<&R::kind>("kind"),
                                      Field<&R::turn_id>("turnId"),
                                      Field<&R::at>("at"),
                                      Field<&R::exit>("exit"),
                                      Field<&R::last_stop_reason>("lastStopReason", kOmitEmpty),
                                      Field<&R::stop_cause>("stopCause", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SessionEventsPage::Descriptor() {
  using R = SessionEventsPage;
  static const RecordDescriptor d{"SessionEventsPage",
                                  {
                                      Field<&R::schema_version>("schemaVersion"),
                                      Field<&R::session_id>("sessionId"),
                                      Field<&R::epoch>("epoch"),
                                      Field<&R::events>("events"),
                                      Field<&R::next_seq>("nextSeq"),
                                      Field<&R::has_more>("hasMore"),
                                      Field<&R::partial_turn>("partialTurn"),
                                      Field<&R::next_cursor>("nextCursor"),
                                      Field<&R::at_head>("atHead", kOmitEmpty),
                                      Field<&R::terminal_evidence>("terminalEvidence", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SessionHistoryRequest::Descriptor() {
  using R = SessionHistoryRequest;
  static const RecordDescriptor d{"SessionHistoryRequest",
                                  {
                                      Field<&R::session_id>("session_id"),
                                      Field<&R::before>("before"),
                                      Field<&R::limit>("limit", kOmitEmpty),
                                      Field<&R::turns>("turns", kOmitEmpty),
                                      Field<&R::max_events>("maxEvents", kOmitEmpty),
                                      Field<&R::until_seq>("untilSeq", kOmitEmpty),
                                      Field<&R::page_mode>("pageMode", kOmitEmpty),
                                      Field<&R::include_terminal>("includeTerminal", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SessionSnapshotRequest::Descriptor() {
  using R = SessionSnapshotRequest;
  static const RecordDescriptor d{"SessionSnapshotRequest",
                                  {
                                      Field<&R::session_id>("session_id"),
                                      Field<&R::tail>("tail", kOmitEmpty),
                                      Field<&R::turns>("turns", kOmitEmpty),
                                      Field<&R::max_events>("maxEvents", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& ListSessionImportCandidatesRequest::Descriptor() {
  using R = ListSessionImportCandidatesRequest;
  static const RecordDescriptor d{"ListSessionImportCandidatesRequest",
                                  {
                                      Field<&R::limit>("limit", kOmitEmpty),
                                      Field<&R::cursor>("cursor", kOmitEmpty),
                                      Field<&R::sources>("sources", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SessionImportDetectedApp::Descriptor() {
  using R = SessionImportDetectedApp;
  static const RecordDescriptor d{"SessionImportDetectedApp",
                                  {
                                      Field<&R::id>("id"),
                                      Field<&R::forms>("forms"),
                                  }};
  return d;
}

const RecordDescriptor& SessionImportErrorParams::Descriptor() {
  using R = SessionImportErrorParams;
  static const RecordDescriptor d{"SessionImportErrorParams",
                                  {
                                      Field<&R::reason>("reason", kOmitEmpty),
                                      Field<&R::source>("source", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SessionImportWarning::Descriptor() {
  using R = SessionImportWarning;
  static const RecordDescriptor d{"SessionImportWarning",
                                  {
                                      Field<&R::code>("code"),
                                      Field<&R::params>("params", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SessionImportSourceSummary::Descriptor() {
  using R = SessionImportSourceSummary;
  static const RecordDescriptor d{"SessionImportSourceSummary",
                                  {
                                      Field<&R::source>("source"),
                                      Field<&R::available>("available"),
                                      Field<&R::candidate_count>("candidate_count"),
                                      Field<&R::available_candidate_count>("available_candidate_count"),
                                      Field<&R::warnings>("warnings", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SessionImportCandidate::Descriptor() {
  using R = SessionImportCandidate;
  static const RecordDescriptor d{"SessionImportCandidate",
                                  {
                                      Field<&R::candidate_id>("candidate_id"),
                                      Field<&R::source>("source"),
                                      Field<&R::source_session_id>("source_session_id"),
                                      Field<&R::title>("title", kOmitEmpty),
                                      Field<&R::workspace_label>("workspace_label", kOmitEmpty),
                                      Field<&R::workspace_path>("workspace_path", kOmitEmpty),
                                      Field<&R::source_project_status>("source_project_status"),
                                      Field<&R::source_project>("source_project", kOmitEmpty),
                                      Field<&R::started_at>("started_at", kOmitEmpty),
                                      Field<&R::updated_at>("updated_at", kOmitEmpty),
                                      Field<&R::message_count>("message_count"),
                                      Field<&R::state>("state"),
                                      Field<&R::error_code>("error_code", kOmitEmpty),
                                      Field<&R::error_params>("error_params", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SessionImportCandidatesResponse::Descriptor() {
  using R = SessionImportCandidatesResponse;
  static const RecordDescriptor d{"SessionImportCandidatesResponse",
                                  {
                                      Field<&R::detected_apps>("detected_apps", kOmitEmpty),
                                      Field<&R::sources>("sources"),
                                      Field<&R::candidates>("candidates"),
                                      Field<&R::next_cursor>("next_cursor", kOmitEmpty),
                                      Field<&R::truncated>("truncated"),
                                      Field<&R::warnings>("warnings", kOmitEmpty),
                                      Field<&R::supported_sources>("supported_sources"),
                                  }};
  return d;
}

const RecordDescriptor& ReconcileSessionImportsRequest::Descriptor() {
  using R = ReconcileSessionImportsRequest;
  static const RecordDescriptor d{"ReconcileSessionImportsRequest",
                                  {
                                      Field<&R::publication_ids>("publication_ids"),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SessionImportReconcileResult::Descriptor() {
  using R = SessionImportReconcileResult;
  static const RecordDescriptor d{"SessionImportReconcileResult",
                                  {
                                      Field<&R::publication_id>("publication_id"),
                                      Field<&R::publication_state>("publication_state"),
                                      Field<&R::audit_state>("audit_state"),
                                      Field<&R::error_code>("error_code"),
                                  }};
  return d;
}

const RecordDescriptor& SessionImportReconcileResponse::Descriptor() {
  using R = SessionImportReconcileResponse;
  static const RecordDescriptor d{"SessionImportReconcileResponse",
                                  {
                                      Field<&R::results>("results"),
                                  }};
  return d;
}

const RecordDescriptor& StartSessionImportRequest::Descriptor() {
  using R = StartSessionImportRequest;
  static const RecordDescriptor d{"StartSessionImportRequest",
                                  {
                                      Field<&R::candidate_ids>("candidate_ids"),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SessionImportItemResult::Descriptor() {
  using R = SessionImportItemResult;
  static const RecordDescriptor d{"SessionImportItemResult",
                                  {
                                      Field<&R::publication_id>("publication_id", kOmitEmpty),
                                      Field<&R::publication_state>("publication_state", kOmitEmpty),
                                      Field<&R::audit_state>("audit_state", kOmitEmpty),
                                      Field<&R::candidate_id>("candidate_id"),
                                      Field<&R::status>("status"),
                                      Field<&R::session_id>("session_id", kOmitEmpty),
                                      Field<&R::error_code>("error_code", kOmitEmpty),
                                      Field<&R::error_params>("error_params", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SessionImportSummary::Descriptor() {
  using R = SessionImportSummary;
  static const RecordDescriptor d{"SessionImportSummary",
                                  {
                                      Field<&R::imported>("imported"),
                                      Field<&R::already_imported>("already_imported"),
                                      Field<&R::failed>("failed"),
                                  }};
  return d;
}

const RecordDescriptor& SessionImportResponse::Descriptor() {
  using R = SessionImportResponse;
  static const RecordDescriptor d{"SessionImportResponse",
                                  {
                                      Field<&R::results>("results"),
                                      Field<&R::summary>("summary"),
                                  }};
  return d;
}
}  // namespace zolt::integration
