#include "backend/contract/integration/addon_records.h"

#include "backend/contract/integration/describe.h"

namespace zolt::integration {

using describe::Field;
using describe::kOmitEmpty;

const RecordDescriptor& ExtensionsReadRequest::Descriptor() {
  using R = ExtensionsReadRequest;
  static const RecordDescriptor d{"ExtensionsReadRequest",
                                  {
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& ExtensionBulkFailure::Descriptor() {
  using R = ExtensionBulkFailure;
  static const RecordDescriptor d{"ExtensionBulkFailure",
                                  {
                                      Field<&R::name>("name"),
                                      Field<&R::error>("error"),
                                  }};
  return d;
}

const RecordDescriptor& ExtensionBulkDisableResponse::Descriptor() {
  using R = ExtensionBulkDisableResponse;
  static const RecordDescriptor d{"ExtensionBulkDisableResponse",
                                  {
                                      Field<&R::ok>("ok"),
                                      Field<&R::error>("error", kOmitEmpty),
                                      Field<&R::changed>("changed"),
                                      Field<&R::unchanged>("unchanged"),
                                      Field<&R::failed>("failed"),
                                  }};
  return d;
}

const RecordDescriptor& ExtensionNameRequest::Descriptor() {
  using R = ExtensionNameRequest;
  static const RecordDescriptor d{"ExtensionNameRequest",
                                  {
                                      Field<&R::name>("name"),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& ExtensionMutationResponse::Descriptor() {
  using R = ExtensionMutationResponse;
  static const RecordDescriptor d{"ExtensionMutationResponse",
                                  {
                                      Field<&R::ok>("ok"),
                                      Field<&R::name>("name"),
                                      Field<&R::error>("error", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& ExtensionSettingsDoc::Descriptor() {
  using R = ExtensionSettingsDoc;
  static const RecordDescriptor d{"ExtensionSettingsDoc",
                                  {
                                      Field<&R::name>("name"),
                                      Field<&R::schema>("schema"),
                                      Field<&R::defaults>("defaults"),
                                      Field<&R::values>("values"),
                                  }};
  return d;
}

const RecordDescriptor& ExtensionSettingsResponse::Descriptor() {
  using R = ExtensionSettingsResponse;
  static const RecordDescriptor d{"ExtensionSettingsResponse",
                                  {
                                      Field<&R::ok>("ok"),
                                      Field<&R::name>("name"),
                                      Field<&R::doc>("doc", kOmitEmpty),
                                      Field<&R::error>("error", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& ExtensionRow::Descriptor() {
  using R = ExtensionRow;
  static const RecordDescriptor d{"ExtensionRow",
                                  {
                                      Field<&R::name>("name"),
                                      Field<&R::enabled>("enabled"),
                                      Field<&R::status>("status", kOmitEmpty),
                                      Field<&R::entry_kind>("entry_kind", kOmitEmpty),
                                      Field<&R::source>("source"),
                                      Field<&R::install_mode>("install_mode"),
                                      Field<&R::has_settings>("has_settings", kOmitEmpty),
                                      Field<&R::pack_manifest>("pack_manifest", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& ExtensionsListResponse::Descriptor() {
  using R = ExtensionsListResponse;
  static const RecordDescriptor d{"ExtensionsListResponse",
                                  {
                                      Field<&R::extensions>("extensions"),
                                  }};
  return d;
}

const RecordDescriptor& ExtensionSettingsUpdateRequest::Descriptor() {
  using R = ExtensionSettingsUpdateRequest;
  static const RecordDescriptor d{"ExtensionSettingsUpdateRequest",
                                  {
                                      Field<&R::name>("name"),
                                      Field<&R::values>("values"),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& ExtensionSettingsUpdateResponse::Descriptor() {
  using R = ExtensionSettingsUpdateResponse;
  static const RecordDescriptor d{"ExtensionSettingsUpdateResponse",
                                  {
                                      Field<&R::ok>("ok"),
                                      Field<&R::name>("name"),
                                      Field<&R::merged>("merged", kOmitEmpty),
                                      Field<&R::error>("error", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& ExtensionReloadOutcome::Descriptor() {
  using R = ExtensionReloadOutcome;
  static const RecordDescriptor d{"ExtensionReloadOutcome",
                                  {
                                      Field<&R::name>("name"),
                                      Field<&R::version>("version"),
                                      Field<&R::source_path>("source_path"),
                                      Field<&R::previous_loaded_at>("previous_loaded_at"),
                                      Field<&R::current_loaded_at>("current_loaded_at"),
                                  }};
  return d;
}

const RecordDescriptor& ExtensionReloadResponse::Descriptor() {
  using R = ExtensionReloadResponse;
  static const RecordDescriptor d{"ExtensionReloadResponse",
                                  {
                                      Field<&R::ok>("ok"),
                                      Field<&R::name>("name"),
                                      Field<&R::outcome>("outcome", kOmitEmpty),
                                      Field<&R::error>("error", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& ExtensionToggleRequest::Descriptor() {
  using R = ExtensionToggleRequest;
  static const RecordDescriptor d{"ExtensionToggleRequest",
                                  {
                                      Field<&R::name>("name"),
                                      Field<&R::enabled>("enabled"),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& ExtensionToggleResponse::Descriptor() {
  using R = ExtensionToggleResponse;
  static const RecordDescriptor d{"ExtensionToggleResponse",
                                  {
                                      Field<&R::ok>("ok"),
                                      Field<&R::name>("name"),
                                      Field<&R::enabled>("enabled", kOmitEmpty),
                                      Field<&R::error>("error", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& McpToolCallRequest::Descriptor() {
  using R = McpToolCallRequest;
  static const RecordDescriptor d{"McpToolCallRequest",
                                  {
                                      Field<&R::name>("name"),
                                      Field<&R::tool>("tool"),
                                      Field<&R::arguments>("arguments"),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& McpToolCallResult::Descriptor() {
  using R = McpToolCallResult;
  static const RecordDescriptor d{"McpToolCallResult",
                                  {
                                      Field<&R::ok>("ok"),
                                      Field<&R::result>("result", kOmitEmpty),
                                      Field<&R::latency_ms>("latency_ms", kOmitEmpty),
                                      Field<&R::error>("error", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& McpServerRequest::Descriptor() {
  using R = McpServerRequest;
  static const RecordDescriptor d{"McpServerRequest",
                                  {
                                      Field<&R::name>("name"),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& McpMutationResponse::Descriptor() {
  using R = McpMutationResponse;
  static const RecordDescriptor d{"McpMutationResponse",
                                  {
                                      Field<&R::ok>("ok"),
                                      Field<&R::error>("error", kOmitEmpty),
                                      Field<&R::code>("code", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& McpReadRequest::Descriptor() {
  using R = McpReadRequest;
  static const RecordDescriptor d{"McpReadRequest",
                                  {
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& McpEnterpriseServer::Descriptor() {
  using R = McpEnterpriseServer;
  static const RecordDescriptor d{"McpEnterpriseServer",
                                  {
                                      Field<&R::entry_id>("entry_id"),
                                      Field<&R::display_name>("display_name"),
                                      Field<&R::status>("status"),
                                      Field<&R::error>("error"),
                                      Field<&R::tool_count>("tool_count"),
                                      Field<&R::tool_names>("tool_names"),
                                      Field<&R::tool_original_names>("tool_original_names"),
                                      Field<&R::tool_descriptions>("tool_descriptions"),
                                  }};
  return d;
}

const RecordDescriptor& McpEnterpriseStatusResponse::Descriptor() {
  using R = McpEnterpriseStatusResponse;
  static const RecordDescriptor d{"McpEnterpriseStatusResponse",
                                  {
                                      Field<&R::servers>("servers"),
                                  }};
  return d;
}

const RecordDescriptor& McpTestResult::Descriptor() {
  using R = McpTestResult;
  static const RecordDescriptor d{"McpTestResult",
                                  {
                                      Field<&R::ok>("ok"),
                                      Field<&R::latency_ms>("latency_ms", kOmitEmpty),
                                      Field<&R::tools_count>("tools_count", kOmitEmpty),
                                      Field<&R::error>("error", kOmitEmpty),
                                      Field<&R::stderr_tail>("stderr_tail", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& McpServerSummary::Descriptor() {
  using R = McpServerSummary;
  static const RecordDescriptor d{"McpServerSummary",
                                  {
                                      Field<&R::name>("name"),
                                      Field<&R::command>("command", kOmitEmpty),
                                      Field<&R::args>("args"),
                                      Field<&R::transport>("transport"),
                                      Field<&R::disabled>("disabled"),
                                      Field<&R::status>("status"),
                                      Field<&R::last_test>("last_test", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& McpDetailTool::Descriptor() {
  using R = McpDetailTool;
  static const RecordDescriptor d{"McpDetailTool",
                                  {
                                      Field<&R::name>("name"),
                                      Field<&R::description>("description", kOmitEmpty),
                                      Field<&R::input_schema>("input_schema", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& McpDetailResource::Descriptor() {
  using R = McpDetailResource;
  static const RecordDescriptor d{"McpDetailResource",
                                  {
                                      Field<&R::uri>("uri"),
                                      Field<&R::name>("name", kOmitEmpty),
                                      Field<&R::mime_type>("mime_type", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& McpDetailPrompt::Descriptor() {
  using R = McpDetailPrompt;
  static const RecordDescriptor d{"McpDetailPrompt",
                                  {
                                      Field<&R::name>("name"),
                                      Field<&R::description>("description", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& McpServerDetail::Descriptor() {
  using R = McpServerDetail;
  static const RecordDescriptor d{"McpServerDetail",
                                  {
                                      Field<&R::summary>("summary"),
                                      Field<&R::env>("env"),
                                      Field<&R::tools>("tools"),
                                      Field<&R::resources>("resources"),
                                      Field<&R::prompts>("prompts"),
                                      Field<&R::error>("error", kOmitEmpty),
                                      Field<&R::raw>("raw"),
                                  }};
  return d;
}

const RecordDescriptor& McpToolSpec::Descriptor() {
  using R = McpToolSpec;
  static const RecordDescriptor d{"McpToolSpec",
                                  {
                                      Field<&R::name>("name"),
                                      Field<&R::description>("description", kOmitEmpty),
                                      Field<&R::input_schema>("input_schema", kOmitEmpty),
                                      Field<&R::inputSchema>("inputSchema", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& McpToolsResponse::Descriptor() {
  using R = McpToolsResponse;
  static const RecordDescriptor d{"McpToolsResponse",
                                  {
                                      Field<&R::ok>("ok"),
                                      Field<&R::tools>("tools"),
                                      Field<&R::error>("error", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& McpListResponse::Descriptor() {
  using R = McpListResponse;
  static const RecordDescriptor d{"McpListResponse",
                                  {
                                      Field<&R::servers>("servers"),
                                  }};
  return d;
}

const RecordDescriptor& McpReloadResponse::Descriptor() {
  using R = McpReloadResponse;
  static const RecordDescriptor d{"McpReloadResponse",
                                  {
                                      Field<&R::ok>("ok"),
                                      Field<&R::connected>("connected", kOmitEmpty),
                                      Field<&R::tools>("tools", kOmitEmpty),
                                      Field<&R::pending>("pending", kOmitEmpty),
                                      Field<&R::error>("error", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& McpUpsertRequest::Descriptor() {
  using R = McpUpsertRequest;
  static const RecordDescriptor d{"McpUpsertRequest",
                                  {
                                      Field<&R::name>("name"),
                                      Field<&R::config>("config"),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SkillDetailRequest::Descriptor() {
  using R = SkillDetailRequest;
  static const RecordDescriptor d{"SkillDetailRequest",
                                  {
                                      Field<&R::id>("id"),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SkillMutationResponse::Descriptor() {
  using R = SkillMutationResponse;
  static const RecordDescriptor d{"SkillMutationResponse",
                                  {
                                      Field<&R::ok>("ok"),
                                      Field<&R::error>("error", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SkillCapabilities::Descriptor() {
  using R = SkillCapabilities;
  static const RecordDescriptor d{"SkillCapabilities",
                                  {
                                      Field<&R::allow_bash>("allow_bash"),
                                      Field<&R::allow_filesystem_write>("allow_filesystem_write"),
                                      Field<&R::allow_web_fetch>("allow_web_fetch"),
                                      Field<&R::allow_web_search>("allow_web_search"),
                                      Field<&R::allowed_domains>("allowed_domains"),
                                  }};
  return d;
}

const RecordDescriptor& SkillLoadProblem::Descriptor() {
  using R = SkillLoadProblem;
  static const RecordDescriptor d{"SkillLoadProblem",
                                  {
                                      Field<&R::code>("code"),
                                      Field<&R::message>("message"),
                                      Field<&R::field>("field", kOmitEmpty),
                                      Field<&R::current_value>("current_value", kOmitEmpty),
                                      Field<&R::suggested_value>("suggested_value", kOmitEmpty),
                                      Field<&R::blocking>("blocking"),
                                  }};
  return d;
}

const RecordDescriptor& SkillSummary::Descriptor() {
  using R = SkillSummary;
  static const RecordDescriptor d{"SkillSummary",
                                  {
                                      Field<&R::id>("id"),
                                      Field<&R::version>("version"),
                                      Field<&R::description>("description"),
                                      Field<&R::authors>("authors"),
                                      Field<&R::keywords>("keywords"),
                                      Field<&R::capabilities>("capabilities"),
                                      Field<&R::lifecycle_status>("lifecycle_status"),
                                      Field<&R::load_problems>("load_problems", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SkillDetail::Descriptor() {
  using R = SkillDetail;
  static const RecordDescriptor d{"SkillDetail",
                                  {
                                      Field<&R::summary>("summary"),
                                      Field<&R::body>("body"),
                                      Field<&R::source_dir>("source_dir"),
                                      Field<&R::manifest_raw>("manifest_raw"),
                                  }};
  return d;
}

const RecordDescriptor& SkillsReadRequest::Descriptor() {
  using R = SkillsReadRequest;
  static const RecordDescriptor d{"SkillsReadRequest",
                                  {
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SkillListResponse::Descriptor() {
  using R = SkillListResponse;
  static const RecordDescriptor d{"SkillListResponse",
                                  {
                                      Field<&R::skills>("skills"),
                                  }};
  return d;
}

const RecordDescriptor& SkillUpsertRequest::Descriptor() {
  using R = SkillUpsertRequest;
  static const RecordDescriptor d{"SkillUpsertRequest",
                                  {
                                      Field<&R::id>("id"),
                                      Field<&R::version>("version"),
                                      Field<&R::description>("description"),
                                      Field<&R::authors>("authors"),
                                      Field<&R::keywords>("keywords"),
                                      Field<&R::capabilities>("capabilities"),
                                      Field<&R::body>("body"),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}
}  // namespace zolt::integration
