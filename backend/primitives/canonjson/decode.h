#pragma once
// The one strict JSON decoder. It refuses what a lenient parser lets through:
// duplicate keys (at any depth), keys the caller's schema does not allow,
// anything but white space after the value, bytes that are not valid UTF-8
// (anywhere in the text) and escaped lone surrogates, a byte order mark, and
// nesting deeper than 10,000 levels. Numbers outside the double range are
// refused too.
//
// Thread-safety: pure functions; a Schema is immutable and may be shared
// between threads.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/contract/errors/result.h"

namespace zolt::canonjson {

struct SchemaField;

// Which keys the objects of a document may hold. A schema constrains keys and
// which values are containers, not the types of scalars: those the caller
// checks when it reads the value. null is accepted wherever a schema expects
// an object or an array (it stands for an absent one).
class Schema {
 public:
  // Any value; objects inside it may hold any keys (duplicates are still refused).
  Schema();
  // An object (or null) that may hold only `fields`, each value following its
  // field's schema. Listing a key twice is a bug (panics).
  static Schema Object(std::vector<SchemaField> fields);
  // An object (or null) with any keys, each value following `value`.
  static Schema Map(Schema value);
  // An array (or null) whose elements each follow `element`.
  static Schema Array(Schema element);

  struct Node;  // Private to the decoder.

 private:
  explicit Schema(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  friend class SchemaAccess;
  std::shared_ptr<const Node> node_;  // Null: any value.
};

struct SchemaField {
  std::string key;
  Schema value = {};  // Default: any value.
};

struct DecodeOptions {
  Schema schema = {};  // Default: any keys.
  // Every number becomes a RawNumber node holding its literal as written
  // (1.50 stays 1.50, -0 stays -0), so Encode passes it through unchanged.
  bool keep_number_literals = false;
  // A null anywhere is refused: ErrWrongKind where the schema expects an
  // object or an array, ErrNullValue elsewhere. For documents whose absent
  // members must be left out rather than sent as null.
  bool refuse_null = false;
};

// Decodes exactly one JSON value (white space around it allowed), keeping
// object members in the order written. Errors name the offending key with the
// path of its object ("$", "$.a", "$.list[2]") or the byte offset in `text`,
// and match one of the sentinels below; their texts never quote string content
// of the document beyond key names.
[[nodiscard]] Result<nlohmann::ordered_json> DecodeStrict(std::string_view text,
                                                          const DecodeOptions& options = {});

extern const Error ErrSyntax;        // "json: syntax error": malformed, too deep, BOM, out of range.
extern const Error ErrTrailingData;  // "json: trailing data after the value"
extern const Error ErrInvalidUTF8;   // "json: invalid UTF-8"
extern const Error ErrDuplicateKey;  // "json: duplicate key"
extern const Error ErrUnknownKey;    // "json: unknown key"
extern const Error ErrWrongKind;     // "json: value of the wrong kind" (object/array expected)
extern const Error ErrNullValue;     // "json: null value" (refuse_null)

}  // namespace zolt::canonjson
