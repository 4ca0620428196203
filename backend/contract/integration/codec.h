#pragma once
// One codec for every integration record. A record is a plain struct that
// describes itself once, member by member (JSON key, omitted when empty or
// always written; the kind and whether it may be null follow from the
// member's type), and this codec reads and writes every record from that
// description:
//
//   struct SessionTargetRequest {
//     std::string session_id{};
//     std::string request_id{};
//     static const RecordDescriptor& Descriptor();   // in the .cpp, see describe.h
//   };
//   SessionTargetRequest request = TRY(integration::Decode<SessionTargetRequest>(text));
//   std::string again = integration::Encode(request);
//
// Decoding keeps only the members a record lists (others are dropped, so they
// never pass through), takes the types the record fixes strictly (a number for
// a text member fails the whole record), refuses duplicate keys and trailing
// data, and leaves a member that is null or absent at its empty value. Members
// typed as free JSON (JsonValue, JsonObject) keep whatever JSON they hold,
// nulls and key order included.
//
// Member types: std::string, bool, std::int64_t, std::uint64_t, double,
// JsonValue, JsonObject, PatchText, a described record, std::vector of these,
// and std::optional of any of them (null when absent). A list is a
// List<T> (std::optional<std::vector<T>>): absent is written as null, an empty
// one as [].
//
// Encoding writes the members in the described order, never fails, and turns
// bytes of a text that are not valid UTF-8 into U+FFFD.
//
// Plain values and pure functions; any thread.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/contract/errors/result.h"

namespace zolt::integration {

// Order-keeping JSON tree; free JSON members hold one.
using Json = nlohmann::ordered_json;

template <typename T>
using List = std::optional<std::vector<T>>;

// Any JSON value, kept as decoded. Absent and null are the same value.
// Immutable; copies share the tree.
class JsonValue {
 public:
  JsonValue() = default;
  explicit JsonValue(Json value);
  // True when absent or null.
  bool IsNull() const;
  // The value; null when absent.
  const Json& Get() const;

 private:
  std::shared_ptr<const Json> value_{};
};

// A JSON object (or absent), kept as decoded; decoding any other kind fails.
class JsonObject {
 public:
  JsonObject() = default;
  // `value` must be an object.
  explicit JsonObject(Json value);
  bool IsAbsent() const { return value_.IsNull(); }
  // True when absent or without members.
  bool IsEmpty() const;
  // The object; null when absent.
  const Json& Get() const { return value_.Get(); }

 private:
  JsonValue value_{};
};

// A text member with three states: left out (not set), null, or a text.
// Decoding sets it when the member is present; null leaves no value; any
// other kind than a text fails the whole record.
struct PatchText {
  bool set = false;
  std::optional<std::string> value{};
  bool IsZero() const { return !set; }
};

struct FieldDescriptor;

// Names a member in decoding errors.
struct Where {
  std::string_view record;
  std::string_view key;
};

// A record's description: its name (used in decoding errors) and its members
// in the order they are written.
struct RecordDescriptor {
  RecordDescriptor(std::string_view name, std::vector<FieldDescriptor> fields);
  std::string_view name;
  std::vector<FieldDescriptor> fields;
  std::unordered_map<std::string_view, std::size_t> index;  // key -> position in fields
};

// One member: its JSON key, whether it is left out when empty (otherwise it is
// always written), whether it may be null, and the type-bound operations that
// describe.h generates for it.
struct FieldDescriptor {
  std::string_view key;
  bool omit_empty = false;
  bool nullable = false;
  // Appends the member to `object` unless it is left out.
  void (*encode)(const void* record, const FieldDescriptor& field, Json& object) = nullptr;
  // Reads the member from `value` (null included); `where` names it in errors.
  Result<void> (*decode)(void* record, const Json& value, const Where& where) = nullptr;
  // Replaces absent lists inside the member by empty ones (free JSON untouched).
  void (*fill_lists)(void* record) = nullptr;
};

// Type-erased halves of the templates below.
std::string EncodeText(const RecordDescriptor& descriptor, const void* record);
Result<void> DecodeText(const RecordDescriptor& descriptor, void* record, std::string_view text);
void EncodeRecord(const RecordDescriptor& descriptor, const void* record, Json& out);
Result<void> DecodeRecord(const RecordDescriptor& descriptor, void* record, const Json& value);
void FillListsRecord(const RecordDescriptor& descriptor, void* record);

// Parses `text` as one JSON value: duplicate keys in an object, trailing data
// and malformed JSON fail with the parser's message.
Result<Json> ParseJson(std::string_view text);
// Compact JSON text of `value`; bad UTF-8 becomes U+FFFD.
std::string DumpJson(const Json& value);

template <typename R>
std::string Encode(const R& record) {
  return EncodeText(R::Descriptor(), &record);
}

// A record from JSON text; `null` gives the empty record.
template <typename R>
Result<R> Decode(std::string_view text) {
  R record{};
  TRY(DecodeText(R::Descriptor(), &record, text));
  return record;
}

// Replaces every absent list in `record` and the records it holds by an empty
// list; absent records stay absent, free JSON stays as it is.
template <typename R>
void FillAbsentLists(R& record) {
  FillListsRecord(R::Descriptor(), &record);
}

}  // namespace zolt::integration
