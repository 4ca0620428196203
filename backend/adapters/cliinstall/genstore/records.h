#pragma once
// The record files of a generation store: a generation's metadata.json,
// receipt.json and runtime.json, and the two pointers active.json and
// candidate.json. Their encoding is fixed byte for byte, because a
// generation's fingerprint is a digest of the records' compact encoding:
// the key order, the omission rules and the value formats below are part of
// that contract.
//
// Thread-safety: plain values and pure functions; any thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/primitives/timetext/timetext.h"

namespace zolt::cliinstall::genstore {

// A timestamp as the records keep it: the instant and the zone offset it was
// written in, so that a decoded record encodes again to the same text. Unset
// `time` is the zero time, written as "0001-01-01T00:00:00Z".
struct RecordTime {
  std::optional<timetext::TimePoint> time{};
  std::chrono::minutes offset{0};

  bool IsZero() const { return !time.has_value(); }
  bool operator==(const RecordTime&) const = default;
};

inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// A UTC timestamp of `time`.
RecordTime UTCTime(timetext::TimePoint time);
// RFC 3339 in the record's own offset ("Z" for UTC), up to nine fraction
// digits with trailing zeros dropped; the zero time as kZeroTimeText.
std::string FormatRecordTime(const RecordTime& time);
// The inverse of FormatRecordTime for any RFC 3339 text. Errors: timetext's.
Result<RecordTime> ParseRecordTime(std::string_view text);

// metadata.json.
struct GenerationMetadata {
  int64_t schema = 0;                      // Always 2 once prepared.
  std::string profile_id{};                // Not empty.
  std::string generation_id{};             // Equals the directory name.
  std::string version{};                   // Not empty.
  std::string relative_binary{};           // Entry point inside payload, "/" separators.
  std::string source_used{};               // Omitted when empty.
  std::map<std::string, std::string> env{};  // Omitted when empty; keys sorted.
  RecordTime created_at{};

  bool operator==(const GenerationMetadata&) const = default;
};

inline constexpr std::string_view kKindDir = "dir";
inline constexpr std::string_view kKindFile = "file";

// One directory or file of a directory payload's tree receipt.
struct GenerationTreeEntry {
  std::string path{};    // Relative to the tree root, "/" separators.
  std::string kind{};    // "dir" or "file".
  std::string sha256{};  // Files: 64 hex digits; omitted when empty.
  int64_t size = 0;      // Files: length in bytes; omitted when 0.
  int64_t mode = 0;      // Permission bits, 0..0777.

  bool operator==(const GenerationTreeEntry&) const = default;
};

using TreeEntries = std::vector<GenerationTreeEntry>;

// receipt.json.
struct GenerationReceipt {
  int64_t schema = 0;
  std::string artifact_sha256{};
  int64_t artifact_size = 0;  // -1 when unknown.
  std::string payload_sha256{};
  int64_t payload_size = 0;
  // The tree of a directory payload; unset (absent or null in the file) for a
  // single-file payload. An empty list is present and therefore invalid.
  std::optional<TreeEntries> tree{};

  bool operator==(const GenerationReceipt&) const = default;
};

inline constexpr std::string_view kRuntimeNotProvisioned = "not_provisioned";
inline constexpr std::string_view kRuntimeProvisioned = "provisioned";

// runtime.json.
struct GenerationRuntime {
  int64_t schema = 0;
  std::string state{};
  // Unset is absent or null: written as an empty list, but invalid when read.
  std::optional<std::vector<std::string>> paths{};

  bool operator==(const GenerationRuntime&) const = default;
};

// active.json and candidate.json.
struct ActiveGeneration {
  int64_t schema = 0;
  std::string generation_id{};
  std::string fingerprint{};
  std::string previous_id{};           // Omitted when empty.
  std::string previous_fingerprint{};  // Omitted when empty.
  RecordTime activated_at{};
  int64_t placement_seq = 0;

  bool operator==(const ActiveGeneration&) const = default;
};

// The three records of one generation.
struct GenerationRecords {
  GenerationMetadata metadata{};
  GenerationReceipt receipt{};
  GenerationRuntime runtime{};

  bool operator==(const GenerationRecords&) const = default;
};

// Two-space indented JSON without a trailing newline: the file form. Keys in
// the order of the fields above, members marked "omitted" left out when empty,
// map keys sorted by bytes, `<` `>` `&` U+2028 U+2029 escaped.
Result<std::string> EncodeMetadataFile(const GenerationMetadata& metadata);
Result<std::string> EncodeReceiptFile(const GenerationReceipt& receipt);
Result<std::string> EncodeRuntimeFile(const GenerationRuntime& runtime);
Result<std::string> EncodePointerFile(const ActiveGeneration& pointer);

// The same, compact: the form the fingerprint covers.
Result<std::string> EncodeMetadataCompact(const GenerationMetadata& metadata);
Result<std::string> EncodeReceiptCompact(const GenerationReceipt& receipt);
Result<std::string> EncodeRuntimeCompact(const GenerationRuntime& runtime);

// Decoders: by key, unknown keys ignored, null taken as absent. Errors: the
// JSON decoder's, and "json: value of the wrong kind" wrapped with the key for a
// value of the wrong type (a fraction or an out-of-range number where an
// integer belongs included).
Result<GenerationMetadata> DecodeMetadata(std::string_view text);
Result<GenerationReceipt> DecodeReceipt(std::string_view text);
Result<GenerationRuntime> DecodeRuntime(std::string_view text);
Result<ActiveGeneration> DecodePointer(std::string_view text);

// The generation fingerprint: lower-case hex SHA-256 of the compact metadata,
// a zero byte, the compact receipt, a zero byte, the compact runtime, a zero
// byte, the receipt's payload_sha256 as written, a zero byte. Computed from
// decoded records, so white space, key order and unknown keys of the files do
// not change it.
Result<std::string> FingerprintRecords(const GenerationMetadata& metadata,
                                       const GenerationReceipt& receipt,
                                       const GenerationRuntime& runtime);

}  // namespace zolt::cliinstall::genstore
