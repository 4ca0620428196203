#include "backend/adapters/cliinstall/genstore/records.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "backend/primitives/canonjson/decode.h"
#include "backend/primitives/canonjson/encode.h"
#include "backend/primitives/sha256/sha256.h"

namespace zolt::cliinstall::genstore {

namespace {

using Json = nlohmann::ordered_json;

const canonjson::EncodeOptions kCompact{};
const canonjson::EncodeOptions kIndented{.indent = canonjson::Indent{.prefix = "", .unit = "  "}};

Json MetadataJson(const GenerationMetadata& m) {
  Json out = Json::object();
  out["schema"] = m.schema;
  out["profile_id"] = m.profile_id;
  out["generation_id"] = m.generation_id;
  out["version"] = m.version;
  out["relative_binary"] = m.relative_binary;
  if (!m.source_used.empty()) out["source_used"] = m.source_used;
  if (!m.env.empty()) {
    Json env = Json::object();
    for (const auto& [key, value] : m.env) env[key] = value;  // std::map: byte order.
    out["env"] = std::move(env);
  }
  out["created_at"] = FormatRecordTime(m.created_at);
  return out;
}

Json TreeEntryJson(const GenerationTreeEntry& e) {
  Json out = Json::object();
  out["path"] = e.path;
  out["kind"] = e.kind;
  if (!e.sha256.empty()) out["sha256"] = e.sha256;
  if (e.size != 0) out["size"] = e.size;
  out["mode"] = e.mode;
  return out;
}

Json ReceiptJson(const GenerationReceipt& r) {
  Json out = Json::object();
  out["schema"] = r.schema;
  out["artifact_sha256"] = r.artifact_sha256;
  out["artifact_size"] = r.artifact_size;
  out["payload_sha256"] = r.payload_sha256;
  out["payload_size"] = r.payload_size;
  if (r.tree && !r.tree->empty()) {
    Json tree = Json::array();
    for (const auto& entry : *r.tree) tree.push_back(TreeEntryJson(entry));
    out["tree"] = std::move(tree);
  }
  return out;
}

Json RuntimeJson(const GenerationRuntime& r) {
  Json out = Json::object();
  out["schema"] = r.schema;
  out["state"] = r.state.empty() ? std::string(kRuntimeNotProvisioned) : r.state;
  Json paths = Json::array();
  if (r.paths) {
    for (const auto& path : *r.paths) paths.push_back(path);
  }
  out["paths"] = std::move(paths);
  return out;
}

Json PointerJson(const ActiveGeneration& p) {
  Json out = Json::object();
  out["schema"] = p.schema;
  out["generation_id"] = p.generation_id;
  out["fingerprint"] = p.fingerprint;
  if (!p.previous_id.empty()) out["previous_id"] = p.previous_id;
  if (!p.previous_fingerprint.empty()) out["previous_fingerprint"] = p.previous_fingerprint;
  out["activated_at"] = FormatRecordTime(p.activated_at);
  out["placement_seq"] = p.placement_seq;
  return out;
}

// --- Decoding ------------------------------------------------------------

Error WrongKind(std::string_view key) {
  return errors::WrapText(fmt::format("json: value of the wrong kind for key \"{}\"", key),
                          canonjson::ErrWrongKind);
}

// Looks up `key`; null and absent are both "not there".
const Json* Member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<void> ReadInt(const Json& object, std::string_view key, int64_t& out) {
  const Json* value = Member(object, key);
  if (value == nullptr) return Ok();
  if (value->is_number_integer() && !value->is_number_unsigned()) {
    out = value->get<int64_t>();
    return Ok();
  }
  if (value->is_number_unsigned()) {
    const auto u = value->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return Ok();
    }
  }
  return Fail(WrongKind(key));
}

Result<void> ReadText(const Json& object, std::string_view key, std::string& out) {
  const Json* value = Member(object, key);
  if (value == nullptr) return Ok();
  if (!value->is_string()) return Fail(WrongKind(key));
  out = value->get<std::string>();
  return Ok();
}

Result<void> ReadTime(const Json& object, std::string_view key, RecordTime& out) {
  const Json* value = Member(object, key);
  if (value == nullptr) return Ok();
  if (!value->is_string()) return Fail(WrongKind(key));
  out = TRY(ParseRecordTime(value->get<std::string>()));
  return Ok();
}

Result<Json> DecodeObject(std::string_view text) {
  Json value = TRY(canonjson::DecodeStrict(text));
  if (!value.is_object()) return Fail(WrongKind("$"));
  return value;
}

Result<std::string> EncodeWith(const Json& value, const canonjson::EncodeOptions& options) {
  return canonjson::Encode(value, options);
}

}  // namespace

RecordTime UTCTime(timetext::TimePoint time) { return RecordTime{.time = time, .offset = {}}; }

std::string FormatRecordTime(const RecordTime& time) {
  if (!time.time) return std::string(kZeroTimeText);
  return timetext::FormatRFC3339(*time.time, timetext::Precision::kTrimmed, time.offset);
}

Result<RecordTime> ParseRecordTime(std::string_view text) {
  if (text == kZeroTimeText) return RecordTime{};
  const timetext::ParsedTime parsed = TRY(timetext::ParseRFC3339(text));
  return RecordTime{.time = parsed.time, .offset = parsed.offset};
}

Result<std::string> EncodeMetadataFile(const GenerationMetadata& m) { return EncodeWith(MetadataJson(m), kIndented); }
Result<std::string> EncodeReceiptFile(const GenerationReceipt& r) { return EncodeWith(ReceiptJson(r), kIndented); }
Result<std::string> EncodeRuntimeFile(const GenerationRuntime& r) { return EncodeWith(RuntimeJson(r), kIndented); }
Result<std::string> EncodePointerFile(const ActiveGeneration& p) { return EncodeWith(PointerJson(p), kIndented); }

Result<std::string> EncodeMetadataCompact(const GenerationMetadata& m) { return EncodeWith(MetadataJson(m), kCompact); }
Result<std::string> EncodeReceiptCompact(const GenerationReceipt& r) { return EncodeWith(ReceiptJson(r), kCompact); }
Result<std::string> EncodeRuntimeCompact(const GenerationRuntime& r) { return EncodeWith(RuntimeJson(r), kCompact); }

Result<GenerationMetadata> DecodeMetadata(std::string_view text) {
  const Json doc = TRY(DecodeObject(text));
  GenerationMetadata m;
  TRY(ReadInt(doc, "schema", m.schema));
  TRY(ReadText(doc, "profile_id", m.profile_id));
  TRY(ReadText(doc, "generation_id", m.generation_id));
  TRY(ReadText(doc, "version", m.version));
  TRY(ReadText(doc, "relative_binary", m.relative_binary));
  TRY(ReadText(doc, "source_used", m.source_used));
  if (const Json* env = Member(doc, "env")) {
    if (!env->is_object()) return Fail(WrongKind("env"));
    for (const auto& [key, value] : env->items()) {
      if (value.is_null()) {
        m.env[key] = "";
        continue;
      }
      if (!value.is_string()) return Fail(WrongKind("env"));
      m.env[key] = value.get<std::string>();
    }
  }
  TRY(ReadTime(doc, "created_at", m.created_at));
  return m;
}

Result<GenerationReceipt> DecodeReceipt(std::string_view text) {
  const Json doc = TRY(DecodeObject(text));
  GenerationReceipt r;
  TRY(ReadInt(doc, "schema", r.schema));
  TRY(ReadText(doc, "artifact_sha256", r.artifact_sha256));
  TRY(ReadInt(doc, "artifact_size", r.artifact_size));
  TRY(ReadText(doc, "payload_sha256", r.payload_sha256));
  TRY(ReadInt(doc, "payload_size", r.payload_size));
  if (const Json* tree = Member(doc, "tree")) {
    if (!tree->is_array()) return Fail(WrongKind("tree"));
    TreeEntries entries;
    entries.reserve(tree->size());
    for (const Json& item : *tree) {
      GenerationTreeEntry entry;
      if (!item.is_null()) {
        if (!item.is_object()) return Fail(WrongKind("tree"));
        TRY(ReadText(item, "path", entry.path));
        TRY(ReadText(item, "kind", entry.kind));
        TRY(ReadText(item, "sha256", entry.sha256));
        TRY(ReadInt(item, "size", entry.size));
        TRY(ReadInt(item, "mode", entry.mode));
      }
      entries.push_back(std::move(entry));
    }
    r.tree = std::move(entries);
  }
  return r;
}

Result<GenerationRuntime> DecodeRuntime(std::string_view text) {
  const Json doc = TRY(DecodeObject(text));
  GenerationRuntime r;
  TRY(ReadInt(doc, "schema", r.schema));
  TRY(ReadText(doc, "state", r.state));
  if (const Json* paths = Member(doc, "paths")) {
    if (!paths->is_array()) return Fail(WrongKind("paths"));
    std::vector<std::string> list;
    for (const Json& item : *paths) {
      if (item.is_null()) {
        list.emplace_back();
        continue;
      }
      if (!item.is_string()) return Fail(WrongKind("paths"));
      list.push_back(item.get<std::string>());
    }
    r.paths = std::move(list);
  }
  return r;
}

Result<ActiveGeneration> DecodePointer(std::string_view text) {
  const Json doc = TRY(DecodeObject(text));
  ActiveGeneration p;
  TRY(ReadInt(doc, "schema", p.schema));
  TRY(ReadText(doc, "generation_id", p.generation_id));
  TRY(ReadText(doc, "fingerprint", p.fingerprint));
  TRY(ReadText(doc, "previous_id", p.previous_id));
  TRY(ReadText(doc, "previous_fingerprint", p.previous_fingerprint));
  TRY(ReadTime(doc, "activated_at", p.activated_at));
  TRY(ReadInt(doc, "placement_seq", p.placement_seq));
  return p;
}

Result<std::string> FingerprintRecords(const GenerationMetadata& metadata,
                                       const GenerationReceipt& receipt,
                                       const GenerationRuntime& runtime) {
  std::string covered;
  covered += TRY(EncodeMetadataCompact(metadata));
  covered.push_back('\0');
  covered += TRY(EncodeReceiptCompact(receipt));
  covered.push_back('\0');
  covered += TRY(EncodeRuntimeCompact(runtime));
  covered.push_back('\0');
  covered += receipt.payload_sha256;
  covered.push_back('\0');
  return sha256::Sha256Hex(covered);
}

}  // namespace zolt::cliinstall::genstore
