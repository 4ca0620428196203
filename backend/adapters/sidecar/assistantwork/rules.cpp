#include "backend/adapters/sidecar/assistantwork/rules.h"

#include <algorithm>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/primitives/timetext/timetext.h"

namespace zolt::sidecar::assistantwork {
namespace {

// 1 to 256 bytes, none of them a path separator or a line break.
bool SafeReference(std::string_view text) {
  return !text.empty() && text.size() <= 256 && text.find_first_of(std::string_view("/\\\0\r\n", 5)) == std::string_view::npos;
}
bool IdOfAtMost128(std::string_view text) { return !text.empty() && text.size() <= 128; }
bool LowerHex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
std::string TriggerIdOf(std::string_view duty_id) { return "assistant-duty-" + std::string(duty_id); }
bool TriggerStatus(std::string_view status) {
  return status == "active" || status == "disabled" || status == "skipped_target_missing" || status == "soft_deleted";
}

// RFC 3339 with at most nine digits of fraction.
bool DateTime(std::string_view text) {
  if (!timetext::ParseRFC3339(text)) return false;
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return true;
  const std::size_t digits = text.find_first_not_of("0123456789", dot + 1) - (dot + 1);
  return digits <= 9;
}

// The raw reply as an object, for the rules that ask whether a key is there.
nlohmann::json Body(std::string_view body) {
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  return parsed.is_object() ? parsed : nlohmann::json::object();
}

// Base of most kinds: an activated profile, no command, no scope, no epoch,
// no operation id.
bool Base(const ControlRequest& r) {
  return r.activation_revision != 0 && !r.request && r.scope.empty() && r.authority_epoch == 0 &&
         r.operation_id.empty();
}

bool ValidSourceIds(const std::vector<std::string>& ids) {
  if (ids.empty() || ids.size() > 64) return false;
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (id.empty() || id.size() > 256 || id.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
      return false;
    }
    if (!seen.insert(id).second) return false;
  }
  return true;
}

bool ValidSources(const ControlRequest& request, const ControlReply& reply) {
  std::set<std::string> wanted(request.source_ids->begin(), request.source_ids->end());
  for (const SourceReference& source : *reply.sources) {
    const auto it = wanted.find(source.attachment_id);
    if (it == wanted.end()) return false;
    const std::string prefix = "attachment:" + source.attachment_id + ":sha256:";
    if (!source.source_ref.starts_with(prefix) || !LowerHex(std::string_view(source.source_ref).substr(prefix.size()), 64)) {
      return false;
    }
    if (source.name.size() > 1024 || source.mime.size() > 256) return false;
    wanted.erase(it);
  }
  return wanted.empty();
}

bool ValidTrigger(const nlohmann::json& body, const ControlRequest& request, const ControlReply& reply) {
  if (reply.kind != "trigger" || !request.request || !reply.operation) return false;
  const Operation& operation = *reply.operation;
  if (operation.operation_id != request.request->operation_id) return false;
  if (operation.result.duty_id.empty() || operation.result.resource_revision == 0) return false;
  if (!body.contains("reference") || !body.contains("status")) return false;
  if (!reply.reference) {
    const std::string& command = request.request->command.kind;
    return !reply.status && (command == "pause" || command == "revoke" || command == "end");
  }
  return reply.status && reply.reference->trigger_id == TriggerIdOf(operation.result.duty_id) &&
         IdOfAtMost128(reply.reference->revision) && TriggerStatus(*reply.status);
}

bool ValidCommand(const ControlRequest& request, const ControlReply& reply) {
  if (reply.kind != "command" || !reply.outcome || !request.request) return false;
  const CommandOutcome& outcome = *reply.outcome;
  return outcome.operation.operation_id == request.request->operation_id &&
         !outcome.result.duty_id.empty() && outcome.operation.result.duty_id == outcome.result.duty_id &&
         outcome.operation.result.resource_revision != 0 &&
         outcome.operation.result.resource_revision <= outcome.result.revision;
}

bool ValidSnapshotRows(const std::string& archive_ref, const std::vector<DutyProjection>& rows) {
  std::set<std::string_view> seen;
  for (const DutyProjection& row : rows) {
    const Duty& duty = row.duty;
    if (duty.duty_id.empty() || !seen.insert(duty.duty_id).second) return false;
    if (duty.revision == 0) return false;
    if (duty.definition.output_ref != archive_ref) return false;
    if (!row.runs || row.runs->size() > 3) return false;
    const std::string trigger_id = TriggerIdOf(duty.duty_id);
    if (row.reference.has_value() != row.trigger_status.has_value()) return false;
    if (row.reference) {
      if (row.reference->trigger_id != trigger_id || row.reference->revision.empty() ||
          !TriggerStatus(*row.trigger_status)) {
        return false;
      }
    }
    if (row.next_run_at && (row.trigger_status != "active" || !DateTime(*row.next_run_at))) return false;
    for (const TriggerRunProjection& run : *row.runs) {
      if (run.run_id.empty() || run.trigger_id != trigger_id) return false;
    }
  }
  return true;
}

}  // namespace

bool ValidAssistantCancelRun(const ControlRequest& r) {
  return r.kind == "cancel_run" && r.activation_revision != 0 && IdOfAtMost128(r.operation_id) &&
         IdOfAtMost128(r.duty_id) && IdOfAtMost128(r.run_id) && r.expected_revision && *r.expected_revision != 0 &&
         !r.request && !r.source_ids && !r.query && !r.page_cursor && !r.transfer && r.scope.empty() &&
         r.archive_ref.empty() && r.writer_stamp.empty() && r.attempt_id.empty() && r.authority_epoch == 0;
}

bool ValidAssistantTransferRequest(const ControlRequest& r) {
  if (!r.transfer || !SafeReference(r.archive_ref)) return false;
  if (r.request || r.source_ids || r.query || r.page_cursor || !r.operation_id.empty() || !r.duty_id.empty()) {
    return false;
  }
  if (r.kind == "freeze_archive") {
    return r.activation_revision != 0 && !r.scope.empty() && r.scope.size() <= 512 && r.authority_epoch == 0 &&
           r.writer_stamp.empty();
  }
  if (r.kind == "checkpoint_archive") {
    return r.activation_revision == 0 && r.scope.empty() && r.authority_epoch == 0 && r.writer_stamp.empty();
  }
  if (r.kind == "restore_archive") {
    return r.activation_revision == 0 && r.scope.empty() && r.transfer->authority_epoch < r.authority_epoch &&
           !r.writer_stamp.empty();
  }
  return false;
}

bool ValidAssistantWorkRequest(const ControlRequest& r) {
  if (r.kind == "cancel_run") return ValidAssistantCancelRun(r);
  if (!r.run_id.empty() || r.expected_revision) return false;
  if (r.kind != "run_history" && (!r.duty_id.empty() || r.page_cursor)) return false;
  if (r.query && (r.kind != "snapshot" || !r.query->Valid())) return false;
  if (r.kind != "sources" && r.source_ids) return false;
  if (r.kind == "freeze_archive" || r.kind == "checkpoint_archive" || r.kind == "restore_archive") {
    return ValidAssistantTransferRequest(r);
  }
  if (r.kind != "activate" && !r.archive_ref.empty()) return false;
  if (r.transfer || !r.writer_stamp.empty()) return false;
  if (r.kind != "resolve_unknown_run" && !r.attempt_id.empty()) return false;

  const bool bare = !r.request && r.scope.empty() && r.authority_epoch == 0;
  if (r.kind == "list" || r.kind == "close" || r.kind == "snapshot") return Base(r);
  if (r.kind == "command" || r.kind == "trigger") {
    return r.activation_revision != 0 && r.request && r.scope.empty() && r.authority_epoch == 0 &&
           r.operation_id.empty();
  }
  if (r.kind == "sources") return Base(r) && r.source_ids && ValidSourceIds(*r.source_ids);
  if (r.kind == "activate") {
    return r.activation_revision != 0 && !r.scope.empty() && r.scope.size() <= 512 && SafeReference(r.archive_ref) &&
           r.authority_epoch != 0 && !r.request && r.operation_id.empty();
  }
  if (r.kind == "describe") return r.activation_revision == 0 && bare && r.operation_id.empty();
  if (r.kind == "operation") return r.activation_revision != 0 && bare && IdOfAtMost128(r.operation_id);
  if (r.kind == "run_history") return Base(r) && ValidRunHistoryRequest(r.duty_id, r.page_cursor);
  if (r.kind == "resolve_unknown_run") {
    return r.activation_revision != 0 && bare && IdOfAtMost128(r.operation_id) && IdOfAtMost128(r.attempt_id);
  }
  return false;
}

bool ValidAssistantWorkSnapshot(const ControlReply& reply) {
  return reply.kind == "snapshot" && SafeReference(reply.archive_ref) && reply.rows &&
         ValidSnapshotRows(reply.archive_ref, *reply.rows);
}

bool ValidAssistantDutyPage(const ControlRequest& request, const ControlReply& reply) {
  return request.query && ValidDutyPage(*request.query, reply);
}

bool ValidAssistantRunHistory(std::string_view raw, const ControlRequest& request, const ControlReply& reply) {
  const nlohmann::json body = Body(raw);
  if (!body.contains("page_cursor")) return false;
  const auto row = body.find("row");
  if (row == body.end() || !row->is_object() || !row->contains("execution_ready") ||
      !(*row)["execution_ready"].is_boolean()) {
    return false;
  }
  if (!ValidRunHistoryPage(request.duty_id, reply)) return false;
  // The page's one row must read as a snapshot of its archive would.
  return reply.row && ValidSnapshotRows(reply.archive_ref, {*reply.row});
}

bool ValidAssistantTransferReply(const ControlRequest& request, const ControlReply& reply) {
  if (reply.archive_ref != request.archive_ref || reply.generation == 0) return false;
  if (request.kind == "freeze_archive") return reply.kind == "archive_frozen";
  if (request.kind == "restore_archive") return reply.kind == "archive_restored";
  if (request.kind == "checkpoint_archive") return reply.kind == "archive_checkpoint" && LowerHex(reply.sha256, 64);
  return false;
}

bool ValidAssistantWorkReply(std::string_view raw, const ControlRequest& request, const ControlReply& reply) {
  const std::string& kind = request.kind;
  if (kind == "freeze_archive" || kind == "checkpoint_archive" || kind == "restore_archive") {
    return ValidAssistantTransferReply(request, reply);
  }
  if (kind == "list") return reply.kind == "duties" && reply.duties.has_value();
  if (kind == "close") return reply.kind == "closed";
  if (kind == "sources") {
    return reply.kind == "sources" && SafeReference(reply.archive_ref) && reply.sources && request.source_ids &&
           reply.sources->size() == request.source_ids->size() && ValidSources(request, reply);
  }
  if (kind == "trigger") return ValidTrigger(Body(raw), request, reply);
  if (kind == "command") return ValidCommand(request, reply);
  if (kind == "activate") {
    return reply.kind == "description" && reply.contract_version == 2 && reply.commands_ready && reply.enabled;
  }
  if (kind == "describe") return reply.kind == "description" && reply.contract_version == 2 && reply.commands_ready;
  if (kind == "snapshot") {
    if (!ValidAssistantWorkSnapshot(reply)) return false;
    return !request.query || (Body(raw).contains("page_cursor") && ValidAssistantDutyPage(request, reply));
  }
  if (kind == "operation") {
    if (!Body(raw).contains("operation") || reply.kind != "operation") return false;
    return !reply.operation || reply.operation->operation_id == request.operation_id;
  }
  if (kind == "cancel_run") {
    return reply.kind == "command" && reply.outcome && reply.outcome->operation.operation_id == request.operation_id &&
           reply.outcome->result.duty_id == request.duty_id &&
           reply.outcome->operation.result.duty_id == request.duty_id;
  }
  if (kind == "run_history") return ValidAssistantRunHistory(raw, request, reply);
  if (kind == "resolve_unknown_run") {
    return reply.kind == "command" && reply.outcome && reply.outcome->operation.operation_id == request.operation_id &&
           !reply.outcome->result.duty_id.empty() &&
           reply.outcome->result.duty_id == reply.outcome->operation.result.duty_id;
  }
  return false;
}

Error AssistantWorkUnverified(const Error& cause, const ControlRequest& request) {
  std::optional<std::string> mutation;
  if (request.request) mutation = request.request->operation_id;
  return MakeRefusal("operation_unverified", "Inspect the operation or retry the same request: " + cause.Text(),
                     std::move(mutation));
}

}  // namespace zolt::sidecar::assistantwork
