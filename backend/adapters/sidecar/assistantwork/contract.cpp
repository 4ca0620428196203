#include "backend/adapters/sidecar/assistantwork/contract.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "backend/primitives/canonjson/decode.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::sidecar::assistantwork {
namespace {

// Valid UTF-8 without C0 or C1 control characters (DEL included).
bool PlainText(std::string_view text) {
  while (!text.empty()) {
    const utf8::DecodedRune r = utf8::DecodeRune(text);
    if (!r.valid || r.rune < 0x20 || (r.rune >= 0x7F && r.rune <= 0x9F)) return false;
    text.remove_prefix(r.length);
  }
  return true;
}

bool Cursor(const std::optional<std::string>& cursor) {
  return !cursor || (!cursor->empty() && cursor->size() <= 1024);
}

bool SnapshotId(std::string_view id) {
  return id.size() == 64 &&
         std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A cursor follows only a page that has something on it.
bool PageCursor(const std::optional<std::string>& cursor, std::size_t entries) {
  return !cursor || (entries > 0 && Cursor(cursor));
}

std::string Trim(std::string_view text) { return std::string(utf8::TrimUnicodeSpace(text)); }

}  // namespace

Error MakeRefusal(std::string code, std::string message, std::optional<std::string> mutation_id) {
  return errors::Make<Refusal>(std::move(code), std::move(message), std::move(mutation_id));
}

bool DutyQuery::Valid() const {
  if (!PlainText(q) || utf8::CharCount(q) > 256) return false;
  if (limit < 1 || limit > 100) return false;
  if (!status.empty() && status != "draft" && status != "active" && status != "paused" && status != "ended") {
    return false;
  }
  return Cursor(page_cursor);
}

bool ValidDutyPage(const DutyQuery& query, const ControlReply& reply) {
  if (!query.Valid()) return false;
  const std::size_t rows = reply.rows ? reply.rows->size() : 0;
  return rows <= query.limit && SnapshotId(reply.snapshot_id) && PageCursor(reply.page_cursor, rows);
}

bool ValidRunHistoryRequest(const std::string& duty_id, const std::optional<std::string>& page_cursor) {
  return !duty_id.empty() && duty_id.size() <= 128 && PlainText(duty_id) && Cursor(page_cursor);
}

bool ValidRunHistoryPage(const std::string& duty_id, const ControlReply& reply) {
  if (reply.kind != "run_history") return false;
  const std::string& ref = reply.archive_ref;
  if (ref.empty() || ref.size() > 256 || ref.find_first_of(std::string_view("/\\\0\r\n", 5)) != std::string::npos) {
    return false;
  }
  if (!reply.row || reply.row->duty.duty_id != duty_id) return false;
  if (!reply.runs || reply.runs->size() > 20) return false;
  const std::string trigger_id = "assistant-duty-" + duty_id;
  std::set<std::string_view> seen;
  for (const TriggerRunProjection& run : *reply.runs) {
    if (run.run_id.empty() || !seen.insert(run.run_id).second || run.trigger_id != trigger_id) return false;
  }
  if (reply.retained_run_limit != 100 && reply.retained_run_limit != 20000) return false;
  return SnapshotId(reply.snapshot_id) && PageCursor(reply.page_cursor, reply.runs->size());
}

std::optional<Refusal> ParseControlRefusal(std::string_view body) {
  const auto decoded = canonjson::DecodeStrict(body);
  if (!decoded || !decoded->is_object()) return std::nullopt;
  const nlohmann::ordered_json& doc = *decoded;
  const auto text = [&](const char* key, std::string& out) {
    const auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  std::string code;
  std::string message;
  std::string mutation;
  if (!text("code", code) || !text("message", message) || !text("mutation_id", mutation)) return std::nullopt;
  const auto details = doc.find("details");
  if (details != doc.end() && !details->is_null() && !details->is_object()) return std::nullopt;
  if (code.empty()) return std::nullopt;
  // The engine's codes are the contract's own; a code the contract does not
  // know that comes from the engine's assistant namespace carries the older
  // code it replaces.
  if (code.starts_with("assistant.") && details != doc.end() && details->is_object()) {
    const auto legacy = details->find("legacyCode");
    if (legacy != details->end() && legacy->is_string()) {
      const std::string trimmed = Trim(legacy->get<std::string>());
      if (!trimmed.empty()) code = trimmed;
    }
  }
  std::optional<std::string> mutation_id;
  const auto m = doc.find("mutation_id");
  if (m != doc.end() && !m->is_null()) mutation_id = mutation;
  return Refusal(std::move(code), std::move(message), std::move(mutation_id));
}

}  // namespace zolt::sidecar::assistantwork
