#include "backend/adapters/sidecar/assistantwork/codec.h"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/primitives/canonjson/decode.h"
#include "backend/primitives/canonjson/encode.h"

namespace zolt::sidecar::assistantwork {
namespace {

using Json = nlohmann::ordered_json;

// ---- Writing ---------------------------------------------------------------

void PutText(Json& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}
void PutNumber(Json& out, const char* key, std::uint64_t value) {
  if (value != 0) out[key] = value;
}

Json ToJson(const Budget& b) {
  return Json{{"unit", b.unit}, {"limit", b.limit}, {"per_run_limit", b.per_run_limit}};
}

Json ToJson(const Schedule& s) {
  Json out = Json::object();
  out["kind"] = s.kind;
  PutText(out, "expr", s.expr);
  PutText(out, "tz", s.tz);
  PutNumber(out, "seconds", s.seconds);
  PutText(out, "at", s.at);
  PutText(out, "path", s.path);
  PutText(out, "secret_hash", s.secret_hash);
  return out;
}

Json ToJson(const Definition& d) {
  Json out = Json{{"title", d.title},           {"goal", d.goal},
                  {"schedule", ToJson(d.schedule)}, {"source_refs", d.source_refs},
                  {"output_ref", d.output_ref}, {"budget", ToJson(d.budget)}};
  if (d.quiet_hours) {
    out["quiet_hours"] = Json{{"start", d.quiet_hours->start}, {"end", d.quiet_hours->end}, {"tz", d.quiet_hours->tz}};
  }
  return out;
}

Json ToJson(const TriggerRef& t) { return Json{{"trigger_id", t.trigger_id}, {"revision", t.revision}}; }

Json ToJson(const Grant& g) {
  Json out = Json{{"allowed_actions", g.allowed_actions},
                  {"scope", g.scope},
                  {"budget_ceiling", ToJson(g.budget_ceiling)},
                  {"grant_id", g.grant_id},
                  {"revision", g.revision},
                  {"source_refs", g.source_refs},
                  {"output_ref", g.output_ref},
                  {"valid_from", g.valid_from},
                  {"valid_until", g.valid_until}};
  out["revoked_at"] = g.revoked_at ? Json(*g.revoked_at) : Json(nullptr);
  return out;
}

Json ToJson(const Command& c) {
  Json out = Json::object();
  out["kind"] = c.kind;
  PutText(out, "duty_id", c.duty_id);
  if (c.expected_revision) out["expected_revision"] = *c.expected_revision;
  if (c.definition) out["definition"] = ToJson(*c.definition);
  if (c.grant) out["grant"] = ToJson(*c.grant);
  if (c.trigger_ref) out["trigger_ref"] = ToJson(*c.trigger_ref);
  return out;
}

Json ToJson(const DutyQuery& q) {
  Json out = Json::object();
  out["q"] = q.q;
  PutText(out, "status", q.status);
  out["limit"] = q.limit;
  if (q.page_cursor) out["page_cursor"] = *q.page_cursor;
  return out;
}

Json ToJson(const ControlRequest& r) {
  Json out = Json::object();
  out["kind"] = r.kind;
  PutText(out, "scope", r.scope);
  PutText(out, "archive_ref", r.archive_ref);
  PutNumber(out, "authority_epoch", r.authority_epoch);
  PutNumber(out, "activation_revision", r.activation_revision);
  if (r.request) out["request"] = Json{{"operation_id", r.request->operation_id}, {"command", ToJson(r.request->command)}};
  PutText(out, "operation_id", r.operation_id);
  if (r.source_ids) out["source_ids"] = *r.source_ids;
  if (r.query) out["query"] = ToJson(*r.query);
  PutText(out, "duty_id", r.duty_id);
  if (r.page_cursor) out["page_cursor"] = *r.page_cursor;
  PutText(out, "attempt_id", r.attempt_id);
  PutText(out, "run_id", r.run_id);
  if (r.expected_revision) out["expected_revision"] = *r.expected_revision;
  if (r.transfer) {
    out["transfer"] = Json{{"authority_epoch", r.transfer->authority_epoch},
                           {"transfer_operation_id", r.transfer->transfer_operation_id},
                           {"target_attempt_id", r.transfer->target_attempt_id},
                           {"writer_stamp", r.transfer->writer_stamp}};
  }
  PutText(out, "writer_stamp", r.writer_stamp);
  return out;
}

// ---- Reading ---------------------------------------------------------------
// A member that is null or missing leaves its field as it is; the first value
// of the wrong type is remembered and fails the whole reply.

struct Reader {
  std::optional<std::string> failure;
  void Wrong(const std::string& path, const char* want) {
    if (!failure) failure = path + ": " + want;
  }
};

void ReadValue(Reader& r, const Json& v, const std::string& path, std::string& out) {
  if (!v.is_string()) return r.Wrong(path, "text expected");
  out = v.get<std::string>();
}
void ReadValue(Reader& r, const Json& v, const std::string& path, bool& out) {
  if (!v.is_boolean()) return r.Wrong(path, "boolean expected");
  out = v.get<bool>();
}
void ReadValue(Reader& r, const Json& v, const std::string& path, std::uint64_t& out) {
  if (!v.is_number_unsigned()) return r.Wrong(path, "unsigned integer expected");
  out = v.get<std::uint64_t>();
}
void ReadValue(Reader& r, const Json& v, const std::string& path, std::uint32_t& out) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return r.Wrong(path, "unsigned 32-bit integer expected");
  }
  out = static_cast<std::uint32_t>(v.get<std::uint64_t>());
}
void ReadValue(Reader& r, const Json& v, const std::string& path, std::int64_t& out) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
    return r.Wrong(path, "signed 64-bit integer expected");
  }
  if (!v.is_number_integer()) return r.Wrong(path, "integer expected");
  out = v.get<std::int64_t>();
}

template <typename T>
void ReadValue(Reader& r, const Json& v, const std::string& path, std::optional<T>& out);
template <typename T>
void ReadValue(Reader& r, const Json& v, const std::string& path, std::vector<T>& out);
void ReadValue(Reader& r, const Json& v, const std::string& path, std::map<std::string, std::vector<std::string>>& out);

#define ZOLT_DECLARE_RECORD(T) void ReadValue(Reader& r, const Json& v, const std::string& path, T& out);
ZOLT_DECLARE_RECORD(Budget)
ZOLT_DECLARE_RECORD(Schedule)
ZOLT_DECLARE_RECORD(QuietHours)
ZOLT_DECLARE_RECORD(Definition)
ZOLT_DECLARE_RECORD(TriggerRef)
ZOLT_DECLARE_RECORD(Grant)
ZOLT_DECLARE_RECORD(DutyReceipt)
ZOLT_DECLARE_RECORD(Duty)
ZOLT_DECLARE_RECORD(Operation)
ZOLT_DECLARE_RECORD(CommandOutcome)
ZOLT_DECLARE_RECORD(UnknownAttempt)
ZOLT_DECLARE_RECORD(TriggerWorkflowNodeProjection)
ZOLT_DECLARE_RECORD(TriggerWorkflowRunProjection)
ZOLT_DECLARE_RECORD(TriggerRunProjection)
ZOLT_DECLARE_RECORD(CloudWakeWindow)
ZOLT_DECLARE_RECORD(CloudWakeETA)
ZOLT_DECLARE_RECORD(CloudWakeQueue)
ZOLT_DECLARE_RECORD(CloudLastRun)
ZOLT_DECLARE_RECORD(CloudWake)
ZOLT_DECLARE_RECORD(DutyProjection)
ZOLT_DECLARE_RECORD(SourceReference)
ZOLT_DECLARE_RECORD(ExportedRun)
ZOLT_DECLARE_RECORD(ExportedDuty)
#undef ZOLT_DECLARE_RECORD

// The member `key` of the object `obj` into `out`.
template <typename T>
void Field(Reader& r, const Json& obj, const char* key, const std::string& path, T& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  ReadValue(r, *it, path + "." + key, out);
}

template <typename T>
void ReadValue(Reader& r, const Json& v, const std::string& path, std::optional<T>& out) {
  out.emplace();
  ReadValue(r, v, path, *out);
}

template <typename T>
void ReadValue(Reader& r, const Json& v, const std::string& path, std::vector<T>& out) {
  if (!v.is_array()) return r.Wrong(path, "list expected");
  out.clear();
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    T& element = out.emplace_back();
    if (!v[i].is_null()) ReadValue(r, v[i], path + "[" + std::to_string(i) + "]", element);
  }
}

void ReadValue(Reader& r, const Json& v, const std::string& path, std::map<std::string, std::vector<std::string>>& out) {
  if (!v.is_object()) return r.Wrong(path, "object expected");
  out.clear();
  for (const auto& [key, value] : v.items()) {
    std::vector<std::string>& list = out[key];
    if (!value.is_null()) ReadValue(r, value, path + "." + key, list);
  }
}

// Opens a record: `v` must be an object.
#define ZOLT_RECORD(T)                                                             \
  void ReadValue(Reader& r, const Json& v, const std::string& path, T& out) {     \
    if (!v.is_object()) return r.Wrong(path, "object expected");
#define F(key) Field(r, v, #key, path, out.key)

ZOLT_RECORD(Budget) F(unit); F(limit); F(per_run_limit); }
ZOLT_RECORD(Schedule) F(kind); F(expr); F(tz); F(seconds); F(at); F(path); F(secret_hash); }
ZOLT_RECORD(QuietHours) F(start); F(end); F(tz); }
ZOLT_RECORD(Definition)
  F(title); F(goal); F(schedule); F(source_refs); F(output_ref); F(budget); F(quiet_hours);
}
ZOLT_RECORD(TriggerRef) F(trigger_id); F(revision); }
ZOLT_RECORD(Grant)
  F(allowed_actions); F(scope); F(budget_ceiling); F(grant_id); F(revision); F(source_refs); F(output_ref);
  F(valid_from); F(valid_until); F(revoked_at);
}
ZOLT_RECORD(DutyReceipt) F(duty_id); F(resource_revision); }
ZOLT_RECORD(Duty)
  F(duty_id); F(scope); F(authority_epoch); F(revision); F(status); F(blocked_reason); F(definition); F(grant);
  F(trigger_ref); F(spent); F(reserved); F(fence); F(created_at); F(updated_at);
}
ZOLT_RECORD(Operation)
  F(operation_id); F(scope); F(authority_epoch); F(canonical_payload_hash); F(committed_at); F(result);
}
ZOLT_RECORD(CommandOutcome) F(operation); F(result); }
ZOLT_RECORD(UnknownAttempt) F(attempt_id); F(occurrence_id); F(duty_id); F(reservation); F(lease_until); }
ZOLT_RECORD(TriggerWorkflowNodeProjection)
  F(step_id); F(attempt_id); F(state); F(blocked_by); F(error_code); F(retry_of);
}
ZOLT_RECORD(TriggerWorkflowRunProjection)
  F(workflow_run_id); F(trigger_id); F(occurrence_id); F(graph_revision); F(status); F(nodes); F(deps);
}
ZOLT_RECORD(TriggerRunProjection)
  F(run_id); F(trigger_id); F(revision_id); F(source); F(status); F(started_at); F(finished_at); F(error);
  F(result_session_id); F(workflow); F(rating); F(missed_while_down); F(merged_occurrence_count);
  F(result_changed);
}
ZOLT_RECORD(CloudWakeWindow) F(from); F(to); }
ZOLT_RECORD(CloudWakeETA) F(min_minutes); F(max_minutes); }
ZOLT_RECORD(CloudWakeQueue)
  F(occurrence_id); F(state); F(ready_at); F(expires_at); F(window); F(position); F(busy); F(eta); F(reason);
  F(retry_available);
}
ZOLT_RECORD(CloudLastRun) F(state); F(at); }
ZOLT_RECORD(CloudWake) F(exact); F(stagger_window_seconds); F(queue); F(last_run); }
ZOLT_RECORD(DutyProjection)
  F(unknown_attempts); F(execution_ready); F(duty); F(reference); F(trigger_status); F(next_run_at); F(runs);
  F(cloud_wake); F(cloud_conversation);
}
ZOLT_RECORD(SourceReference) F(source_ref); F(attachment_id); F(name); F(mime); F(size_bytes); }
ZOLT_RECORD(ExportedRun)
  F(run_id); F(status); F(source); F(started_at); F(finished_at); F(error); F(result_session_id);
  F(missed_while_down); F(result_changed);
}
ZOLT_RECORD(ExportedDuty) F(duty_id); F(title); F(runs); }

#undef F
#undef ZOLT_RECORD

void ReadReply(Reader& r, const Json& v, ControlReply& out) {
  const std::string path = "$";
#define F(key) Field(r, v, #key, path, out.key)
  F(kind); F(contract_version); F(enabled); F(commands_ready); F(execution_ready); F(cloud_ready); F(features);
  F(row); F(runs); F(retained_run_limit); F(rows); F(snapshot_id); F(page_cursor); F(duties); F(outcome);
  F(operation); F(archive_ref); F(sources); F(reference); F(status); F(generation); F(committed); F(len);
  F(sha256);
#undef F
#define F(key) Field(r, v, #key, path, out.run_data.key)
  F(format); F(exported_at); F(retained_run_days); F(total_runs); F(exported_duties); F(operation_id);
  F(duty_ids); F(erased_runs); F(erased_through); F(committed_at); F(replayed);
#undef F
}

}  // namespace

Result<std::string> EncodeControlRequest(const ControlRequest& request) {
  return canonjson::Encode(ToJson(request));
}

Result<ControlReply> DecodeControlReply(std::string_view body) {
  const Json document = TRY_CTX(canonjson::DecodeStrict(body), "assistant reply");
  if (!document.is_object()) return Fail("assistant reply: $: object expected");
  Reader reader;
  ControlReply reply;
  ReadReply(reader, document, reply);
  if (reader.failure) return Fail("assistant reply: " + *reader.failure);
  return reply;
}

}  // namespace zolt::sidecar::assistantwork
