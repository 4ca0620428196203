#pragma once
// The assistant-work contract as the engine's private assistant route carries
// it: the typed control request, the typed reply, and the refusal the broker
// gets instead of a reply. Fields keep the engine's JSON keys (given beside
// each); how they are written and read is codec.h's business.
//
// Thread-safety: plain values.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/contract/errors/error.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::sidecar::assistantwork {

struct Budget {
  std::string unit{};                 // unit
  std::uint64_t limit = 0;          // limit
  std::uint64_t per_run_limit = 0;  // per_run_limit
};

// Every member but `kind` is left out when empty.
struct Schedule {
  std::string kind{};
  std::string expr{};
  std::string tz{};
  std::uint64_t seconds = 0;
  std::string at{};
  std::string path{};
  std::string secret_hash{};
};

struct QuietHours {
  std::string start{};
  std::string end{};
  std::string tz{};
};

struct Definition {
  std::string title{};
  std::string goal{};
  Schedule schedule{};
  std::vector<std::string> source_refs{};
  std::string output_ref{};
  Budget budget{};
  std::optional<QuietHours> quiet_hours{};  // Left out when absent.
};

struct TriggerRef {
  std::string trigger_id{};
  std::string revision{};
};

struct Grant {
  std::vector<std::string> allowed_actions{};
  std::string scope{};
  Budget budget_ceiling{};
  std::string grant_id{};
  std::uint64_t revision = 0;
  std::vector<std::string> source_refs{};
  std::string output_ref{};
  std::string valid_from{};
  std::string valid_until{};
  std::optional<std::string> revoked_at{};  // null when absent.
};

struct Command {
  std::string kind{};
  std::string duty_id{};                             // Left out when empty.
  std::optional<std::uint64_t> expected_revision{};  // Left out when absent.
  std::optional<Definition> definition{};            // Left out when absent.
  std::optional<Grant> grant{};                      // Left out when absent.
  std::optional<TriggerRef> trigger_ref{};           // Left out when absent.
};

struct CommandRequest {
  std::string operation_id{};
  Command command{};
};

struct DutyQuery {
  std::string q{};
  std::string status{};                      // Left out when empty.
  std::uint32_t limit = 0;
  std::optional<std::string> page_cursor{};  // Left out when absent.

  // `q` valid UTF-8 of at most 256 characters without control characters,
  // `limit` 1 to 100, `status` empty or a duty status, a cursor of 1 to 1024
  // bytes when present.
  [[nodiscard]] bool Valid() const;
};

struct TransferIdentity {
  std::uint64_t authority_epoch = 0;
  std::string transfer_operation_id{};
  std::string target_attempt_id{};
  std::string writer_stamp{};
};

// What the broker expects of the profile it talks to; never sent.
struct ProfileExpectation {
  std::string scope{};
  std::uint64_t authority_epoch = 0;
  std::string archive_ref{};
};

// Every member but `kind` is left out when empty, zero or absent.
struct ControlRequest {
  std::string kind{};
  std::string scope{};
  std::string archive_ref{};
  std::uint64_t authority_epoch = 0;
  std::uint64_t activation_revision = 0;
  std::optional<CommandRequest> request{};
  std::string operation_id{};
  std::optional<std::vector<std::string>> source_ids{};
  std::optional<DutyQuery> query{};
  std::string duty_id{};
  std::optional<std::string> page_cursor{};
  std::string attempt_id{};
  std::string run_id{};
  std::optional<std::uint64_t> expected_revision{};
  std::optional<TransferIdentity> transfer{};
  std::string writer_stamp{};
  std::optional<ProfileExpectation> expected_profile{};  // Not sent.
};

// Records of the engine's replies. Members that may be null are optional.

struct DutyReceipt {
  std::string duty_id{};
  std::uint64_t resource_revision = 0;
};

struct Duty {
  std::string duty_id{};
  std::string scope{};
  std::uint64_t authority_epoch = 0;
  std::uint64_t revision = 0;
  std::string status{};
  std::optional<std::string> blocked_reason{};
  Definition definition{};
  std::optional<Grant> grant{};
  std::optional<TriggerRef> trigger_ref{};
  std::uint64_t spent = 0;
  std::uint64_t reserved = 0;
  std::uint64_t fence = 0;
  std::string created_at{};
  std::string updated_at{};
};

struct Operation {
  std::string operation_id{};
  std::string scope{};
  std::uint64_t authority_epoch = 0;
  std::string canonical_payload_hash{};
  std::string committed_at{};
  DutyReceipt result{};
};

struct CommandOutcome {
  Operation operation{};
  Duty result{};
};

struct UnknownAttempt {
  std::string attempt_id{};
  std::string occurrence_id{};
  std::string duty_id{};
  std::uint64_t reservation = 0;
  std::string lease_until{};
};

struct TriggerWorkflowNodeProjection {
  std::string step_id{};
  std::string attempt_id{};
  std::string state{};
  std::optional<std::vector<std::string>> blocked_by{};
  std::optional<std::string> error_code{};
  std::optional<std::string> retry_of{};
};

struct TriggerWorkflowRunProjection {
  std::string workflow_run_id{};
  std::string trigger_id{};
  std::string occurrence_id{};
  std::string graph_revision{};
  std::string status{};
  std::vector<TriggerWorkflowNodeProjection> nodes{};
  std::map<std::string, std::vector<std::string>> deps{};
};

struct TriggerRunProjection {
  std::string run_id{};
  std::string trigger_id{};
  std::optional<std::string> revision_id{};
  std::string source{};
  std::string status{};
  std::string started_at{};
  std::optional<std::string> finished_at{};
  std::optional<std::string> error{};
  std::optional<std::string> result_session_id{};
  std::optional<TriggerWorkflowRunProjection> workflow{};
  std::optional<std::string> rating{};
  std::optional<std::uint32_t> missed_while_down{};
  std::optional<std::uint32_t> merged_occurrence_count{};
  std::optional<bool> result_changed{};
};

struct CloudWakeWindow {
  std::string from{};
  std::string to{};
};
struct CloudWakeETA {
  std::uint32_t min_minutes = 0;
  std::uint32_t max_minutes = 0;
};
struct CloudWakeQueue {
  std::string occurrence_id{};
  std::string state{};
  std::string ready_at{};
  std::string expires_at{};
  std::optional<CloudWakeWindow> window{};
  std::optional<std::uint32_t> position{};
  bool busy = false;
  std::optional<CloudWakeETA> eta{};
  std::string reason{};
  bool retry_available = false;
};
struct CloudLastRun {
  std::string state{};
  std::string at{};
};
struct CloudWake {
  bool exact = false;
  std::uint32_t stagger_window_seconds = 0;
  std::optional<CloudWakeQueue> queue{};
  std::optional<CloudLastRun> last_run{};
};

struct DutyProjection {
  std::vector<UnknownAttempt> unknown_attempts{};
  bool execution_ready = false;
  Duty duty{};
  std::optional<TriggerRef> reference{};
  std::optional<std::string> trigger_status{};
  std::optional<std::string> next_run_at{};
  // Absent (null or missing) is told apart from an empty list: the rules ask
  // for a present one.
  std::optional<std::vector<TriggerRunProjection>> runs{};
  std::optional<CloudWake> cloud_wake{};
  bool cloud_conversation = false;
};

struct SourceReference {
  std::string source_ref{};
  std::string attachment_id{};
  std::string name{};
  std::string mime{};
  std::uint64_t size_bytes = 0;
};

struct ExportedRun {
  std::string run_id{};
  std::string status{};
  std::string source{};
  std::string started_at{};
  std::optional<std::string> finished_at{};
  std::optional<std::string> error{};
  std::optional<std::string> result_session_id{};
  std::optional<std::uint32_t> missed_while_down{};
  std::optional<bool> result_changed{};
};

struct ExportedDuty {
  std::string duty_id{};
  std::string title{};
  std::vector<ExportedRun> runs{};
};

// Read from the top level of the reply.
struct RunDataReply {
  std::string format{};
  std::string exported_at{};
  std::int64_t retained_run_days = 0;
  std::optional<std::int64_t> total_runs{};
  std::vector<ExportedDuty> exported_duties{};
  std::string operation_id{};
  std::vector<std::string> duty_ids{};
  std::optional<std::int64_t> erased_runs{};
  std::optional<std::string> erased_through{};
  std::string committed_at{};
  bool replayed = false;
};

// Filled by the broker from a trigger reply; never read from the engine.
struct TriggerPublication {
  std::optional<Operation> operation{};
  std::optional<TriggerRef> reference{};
  std::optional<std::string> status{};
};

// Lists and records that may be null or missing are optional, so that the
// rules can tell a present empty list from an absent one.
struct ControlReply {
  std::string kind{};
  std::uint32_t contract_version = 0;
  bool enabled = false;
  bool commands_ready = false;
  bool execution_ready = false;
  bool cloud_ready = false;
  std::vector<std::string> features{};
  std::optional<DutyProjection> row{};
  std::optional<std::vector<TriggerRunProjection>> runs{};
  std::uint32_t retained_run_limit = 0;
  std::optional<std::vector<DutyProjection>> rows{};
  std::string snapshot_id{};
  std::optional<std::string> page_cursor{};
  std::optional<std::vector<Duty>> duties{};
  std::optional<CommandOutcome> outcome{};
  std::optional<Operation> operation{};
  std::string archive_ref{};
  std::optional<std::vector<SourceReference>> sources{};
  std::optional<TriggerRef> reference{};
  std::optional<std::string> status{};
  std::uint64_t generation = 0;
  bool committed = false;
  std::uint64_t len = 0;
  std::string sha256{};
  std::optional<TriggerPublication> trigger{};  // Not read.
  RunDataReply run_data{};                     // Keys at the top level.
};

// The error of an exchange that did not give a reply. Text: "<code>: <message>".
struct Refusal final : ErrorNode {
  Refusal(std::string code, std::string message, std::optional<std::string> mutation_id = std::nullopt)
      : code(std::move(code)), message(std::move(message)), mutation_id(std::move(mutation_id)) {}
  std::string code{};
  std::string message{};
  std::optional<std::string> mutation_id;  // The operation the caller should inspect.
  std::string Text() const override { return code + ": " + message; }
};

[[nodiscard]] Error MakeRefusal(std::string code, std::string message,
                                std::optional<std::string> mutation_id = std::nullopt);

// What the assistant-work broker calls for every engine-bound request. The
// context carries the broker's operation admission for every kind but
// "close". On failure the error is a Refusal or a plain error, and there is
// no reply. Implemented by the engine supervisor.
class Host {
 public:
  virtual ~Host() = default;
  [[nodiscard]] virtual Result<ControlReply> AssistantWorkExchange(const ctx::Context& context,
                                                                   const ControlRequest& request) = 0;
};

// A page of duties answers its query: at most `limit` rows, a snapshot id of
// 64 lower-case hexadecimal digits, and a cursor only after at least one row
// (1 to 1024 bytes).
[[nodiscard]] bool ValidDutyPage(const DutyQuery& query, const ControlReply& reply);

// A duty id of 1 to 128 bytes of valid UTF-8 without control characters, and a
// cursor of 1 to 1024 bytes when present.
[[nodiscard]] bool ValidRunHistoryRequest(const std::string& duty_id, const std::optional<std::string>& page_cursor);

// A page of one duty's run history (the duty, its runs, their trigger, the
// retention limit, the snapshot id and the cursor).
[[nodiscard]] bool ValidRunHistoryPage(const std::string& duty_id, const ControlReply& reply);

// The engine's refusal in a reply body, or none when the body is not one.
[[nodiscard]] std::optional<Refusal> ParseControlRefusal(std::string_view body);

}  // namespace zolt::sidecar::assistantwork
