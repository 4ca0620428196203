#pragma once
// The records of the extensions, MCP and skills services: the engine's
// add-ons as it lists, reads, changes and runs them. Members are listed in
// the order they are written; see codec.h for the member types. Texts whose
// values the engine defines (statuses, kinds, install modes, transports,
// lifecycle states) pass unchanged; so do the free JSON members (settings
// schemas and values, server configurations, tool arguments and schemas, raw
// manifests), null lists inside them included.

#include <cstdint>
#include <optional>
#include <string>

#include "backend/contract/integration/codec.h"

namespace zolt::integration {

// Extensions.

struct ExtensionsReadRequest {
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct ExtensionBulkFailure {
  std::string name{};
  std::string error{};
  static const RecordDescriptor& Descriptor();
};

struct ExtensionBulkDisableResponse {
  bool ok = false;
  std::optional<std::string> error{};  // Left out when absent.
  List<std::string> changed{};  // Null when absent.
  List<std::string> unchanged{};  // Null when absent.
  List<ExtensionBulkFailure> failed{};  // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct ExtensionNameRequest {
  std::string name{};
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct ExtensionMutationResponse {
  bool ok = false;
  std::string name{};
  std::optional<std::string> error{};  // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct ExtensionSettingsDoc {
  std::string name{};
  JsonValue schema{};
  JsonObject defaults{};
  JsonObject values{};  // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct ExtensionSettingsResponse {
  bool ok = false;
  std::string name{};
  std::optional<ExtensionSettingsDoc> doc{};  // Left out when absent.
  std::optional<std::string> error{};  // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct ExtensionRow {
  std::string name{};
  bool enabled = false;
  std::optional<std::string> status{};  // Left out when absent.
  std::optional<std::string> entry_kind{};  // Left out when absent.
  std::optional<std::string> source{};  // Null when absent.
  std::string install_mode{};
  bool has_settings = false;  // Left out when false.
  JsonValue pack_manifest{};  // Left out when null or empty.
  static const RecordDescriptor& Descriptor();
};

struct ExtensionsListResponse {
  List<ExtensionRow> extensions{};  // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct ExtensionSettingsUpdateRequest {
  std::string name{};
  JsonObject values{};  // Null when absent.
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct ExtensionSettingsUpdateResponse {
  bool ok = false;
  std::string name{};
  JsonObject merged{};  // Left out when null or empty.
  std::optional<std::string> error{};  // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct ExtensionReloadOutcome {
  std::string name{};
  std::string version{};
  std::string source_path{};
  std::string previous_loaded_at{};
  std::string current_loaded_at{};
  static const RecordDescriptor& Descriptor();
};

struct ExtensionReloadResponse {
  bool ok = false;
  std::string name{};
  std::optional<ExtensionReloadOutcome> outcome{};  // Left out when absent.
  std::optional<std::string> error{};  // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct ExtensionToggleRequest {
  std::string name{};
  bool enabled = false;
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct ExtensionToggleResponse {
  bool ok = false;
  std::string name{};
  std::optional<bool> enabled{};  // Left out when absent.
  std::optional<std::string> error{};  // Left out when absent.
  static const RecordDescriptor& Descriptor();
};


// MCP servers.

struct McpToolCallRequest {
  std::string name{};
  std::string tool{};
  JsonObject arguments{};  // Null when absent.
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct McpToolCallResult {
  bool ok = false;
  std::optional<std::string> result{};  // Left out when absent.
  std::optional<std::int64_t> latency_ms{};  // Left out when absent.
  std::optional<std::string> error{};  // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct McpServerRequest {
  std::string name{};
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct McpMutationResponse {
  bool ok = false;
  std::optional<std::string> error{};  // Left out when absent.
  std::optional<std::string> code{};  // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct McpReadRequest {
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct McpEnterpriseServer {
  std::string entry_id{};
  std::string display_name{};
  std::string status{};
  std::optional<std::string> error{};  // Null when absent.
  std::int64_t tool_count = 0;
  List<std::string> tool_names{};  // Null when absent.
  List<std::string> tool_original_names{};  // Null when absent.
  List<std::string> tool_descriptions{};  // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct McpEnterpriseStatusResponse {
  List<McpEnterpriseServer> servers{};  // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct McpTestResult {
  bool ok = false;
  std::optional<std::int64_t> latency_ms{};  // Left out when absent.
  std::optional<std::int64_t> tools_count{};  // Left out when absent.
  std::optional<std::string> error{};  // Left out when absent.
  std::optional<std::string> stderr_tail{};  // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct McpServerSummary {
  std::string name{};
  std::optional<std::string> command{};  // Left out when absent.
  List<std::string> args{};  // Null when absent.
  std::string transport{};
  bool disabled = false;
  std::string status{};
  std::optional<McpTestResult> last_test{};  // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct McpDetailTool {
  std::string name{};
  std::optional<std::string> description{};  // Left out when absent.
  JsonValue input_schema{};  // Left out when null or empty.
  static const RecordDescriptor& Descriptor();
};

struct McpDetailResource {
  std::string uri{};
  std::optional<std::string> name{};  // Left out when absent.
  std::optional<std::string> mime_type{};  // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct McpDetailPrompt {
  std::string name{};
  std::optional<std::string> description{};  // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct McpServerDetail {
  McpServerSummary summary{};
  JsonObject env{};
  List<McpDetailTool> tools{};  // Null when absent.
  List<McpDetailResource> resources{};  // Null when absent.
  List<McpDetailPrompt> prompts{};  // Null when absent.
  std::optional<std::string> error{};  // Left out when absent.
  JsonValue raw{};
  static const RecordDescriptor& Descriptor();
};

struct McpToolSpec {
  std::string name{};
  std::optional<std::string> description{};  // Left out when absent.
  JsonValue input_schema{};  // Left out when null or empty.
  JsonValue inputSchema{};  // Left out when null or empty.
  static const RecordDescriptor& Descriptor();
};

struct McpToolsResponse {
  bool ok = false;
  List<McpToolSpec> tools{};  // Null when absent.
  std::optional<std::string> error{};  // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct McpListResponse {
  List<McpServerSummary> servers{};  // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct McpReloadResponse {
  bool ok = false;
  std::optional<std::int64_t> connected{};  // Left out when absent.
  std::optional<std::int64_t> tools{};  // Left out when absent.
  List<std::string> pending{};  // Left out when absent or empty.
  std::optional<std::string> error{};  // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct McpUpsertRequest {
  std::string name{};
  JsonObject config{};  // Null when absent.
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};


// Skills.

struct SkillDetailRequest {
  std::string id{};
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct SkillMutationResponse {
  bool ok = false;
  std::optional<std::string> error{};  // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct SkillCapabilities {
  bool allow_bash = false;
  bool allow_filesystem_write = false;
  bool allow_web_fetch = false;
  bool allow_web_search = false;
  List<std::string> allowed_domains{};  // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct SkillLoadProblem {
  std::string code{};
  std::string message{};
  std::optional<std::string> field{};  // Left out when absent.
  std::optional<std::string> current_value{};  // Left out when absent.
  std::optional<std::string> suggested_value{};  // Left out when absent.
  bool blocking = false;
  static const RecordDescriptor& Descriptor();
};

struct SkillSummary {
  std::string id{};
  std::string version{};
  std::string description{};
  List<std::string> authors{};  // Null when absent.
  List<std::string> keywords{};  // Null when absent.
  SkillCapabilities capabilities{};
  std::string lifecycle_status{};
  List<SkillLoadProblem> load_problems{};  // Left out when absent or empty.
  static const RecordDescriptor& Descriptor();
};

struct SkillDetail {
  SkillSummary summary{};
  std::string body{};
  std::string source_dir{};
  JsonValue manifest_raw{};
  static const RecordDescriptor& Descriptor();
};

struct SkillsReadRequest {
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct SkillListResponse {
  List<SkillSummary> skills{};  // Null when absent.
  static const RecordDescriptor& Descriptor();
};

struct SkillUpsertRequest {
  std::string id{};
  std::string version{};
  std::string description{};
  List<std::string> authors{};  // Null when absent.
  List<std::string> keywords{};  // Null when absent.
  SkillCapabilities capabilities{};
  std::string body{};
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

}  // namespace zolt::integration
