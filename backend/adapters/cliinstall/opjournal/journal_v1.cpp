#include "backend/adapters/cliinstall/opjournal/journal_v1.h"

#include <nlohmann/json.hpp>

#include "backend/adapters/cliinstall/opjournal/internal.h"
#include "backend/adapters/cliinstall/oplocks/operation_key.h"
#include "backend/primitives/canonjson/decode.h"
#include "backend/primitives/canonjson/encode.h"

namespace zolt::cliinstall::opjournal {
namespace {

using Json = nlohmann::ordered_json;

// The record as the older writer encoded it, with the checksum empty.
std::string EncodeForChecksum(const JournalRecordV1& record, bool with_committed) {
  const JournalSnapshotV1& s = record.snapshot;
  Json snapshot = Json::object();
  snapshot["operation_id"] = s.operation_id;
  snapshot["seq"] = s.seq;
  snapshot["state"] = s.state;
  snapshot["stage"] = s.stage;
  snapshot["tier"] = s.tier;
  snapshot["percent"] = s.percent;
  snapshot["bytes"] = s.bytes;
  snapshot["total"] = s.total;
  snapshot["eta_ms"] = s.eta_ms;
  if (!s.code.empty()) snapshot["code"] = s.code;
  if (!s.source_used.empty()) snapshot["source_used"] = s.source_used;
  if (!s.version.empty()) snapshot["version"] = s.version;
  snapshot["rollback_restored"] = s.rollback_restored;
  if (with_committed) snapshot["committed"] = s.committed;
  snapshot["updated_at"] =
      s.updated_at ? timetext::FormatRFC3339(*s.updated_at, timetext::Precision::kTrimmed,
                                             s.updated_at_offset)
                   : std::string(installresult::kZeroTimeText);
  Json out = Json::object();
  out["schema"] = record.schema;
  out["key_hash"] = record.key_hash;
  out["snapshot"] = std::move(snapshot);
  out["checksum"] = "";
  // These values hold no non-finite number and no binary node, the only
  // inputs the encoder refuses.
  return canonjson::Encode(out).value();
}

}  // namespace

std::string JournalChecksumV1(const JournalRecordV1& record) {
  return oplocks::Sha256Hex(EncodeForChecksum(record, false));
}

std::string JournalChecksumV1Committed(const JournalRecordV1& record) {
  return oplocks::Sha256Hex(EncodeForChecksum(record, true));
}

OperationSnapshot ToSnapshot(const JournalSnapshotV1& v1) {
  OperationSnapshot out;
  out.operation_id = v1.operation_id;
  out.seq = v1.seq;
  out.state = v1.state;
  out.stage = v1.stage;
  out.tier = v1.tier;
  out.percent = v1.percent;
  out.bytes = v1.bytes;
  out.total = v1.total;
  out.eta_ms = v1.eta_ms;
  out.code = v1.code;
  out.source_used = v1.source_used;
  out.version = v1.version;
  out.rollback_restored = v1.rollback_restored;
  out.committed = v1.committed;
  out.updated_at = v1.updated_at;
  return out;
}

Result<OperationJournalRecord> DecodeOperationJournalLineV1(std::string_view line) {
  auto parsed = canonjson::DecodeStrict(line);
  if (!parsed || !parsed->is_object()) return Fail(internal::Corrupt("record is not a JSON object"));
  const Json& wire = *parsed;

  JournalRecordV1 record;
  const auto schema = wire.find("schema");
  if (schema == wire.end() || !schema->is_number_unsigned() || schema->get<uint64_t>() != 1) {
    return Fail(internal::Corrupt("schema is not 1"));
  }
  record.key_hash = TRY(internal::OptionalText(wire, "key_hash"));
  record.checksum = TRY(internal::OptionalText(wire, "checksum"));

  Json snapshot_json = Json::object();
  if (const auto it = wire.find("snapshot"); it != wire.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(internal::Corrupt("snapshot is not an object"));
    snapshot_json = *it;
  }
  // The field types are those of the current snapshot, so its decoder checks
  // them; the zone of updated_at is read here because the checksum needs it.
  auto snapshot_text = canonjson::Encode(snapshot_json);
  if (!snapshot_text) return Fail(internal::Corrupt("snapshot does not encode"));
  auto decoded = opsnapshot::DecodeOperationSnapshot(*snapshot_text);
  if (!decoded) return Fail(internal::Corrupt("snapshot: " + decoded.error().Text()));
  JournalSnapshotV1& s = record.snapshot;
  s.operation_id = decoded->operation_id;
  s.seq = decoded->seq;
  s.state = decoded->state;
  s.stage = decoded->stage;
  s.tier = decoded->tier;
  s.percent = decoded->percent;
  s.bytes = decoded->bytes;
  s.total = decoded->total;
  s.eta_ms = decoded->eta_ms;
  s.code = decoded->code;
  s.source_used = decoded->source_used;
  s.version = decoded->version;
  s.rollback_restored = decoded->rollback_restored;
  s.updated_at = decoded->updated_at;
  if (s.updated_at) {
    const std::string text = TRY(internal::OptionalText(snapshot_json, "updated_at"));
    auto time = timetext::ParseRFC3339(text);
    if (!time) return Fail(internal::Corrupt("updated_at"));
    s.updated_at_offset = time->offset;
  }

  if (JournalChecksumV1(record) != record.checksum) {
    s.committed = decoded->committed;
    if (JournalChecksumV1Committed(record) != record.checksum) {
      return Fail(internal::Corrupt("schema 1 checksum mismatch"));
    }
  }
  return OperationJournalRecord{.key_hash = record.key_hash, .snapshot = ToSnapshot(s), .journal_path = {}};
}

}  // namespace zolt::cliinstall::opjournal
