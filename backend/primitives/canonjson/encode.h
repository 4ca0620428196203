#pragma once
// The one canonical JSON encoder. Whatever a digest, checksum, signature or
// fingerprint covers, and every byte-exact JSON output, is written here, so the
// same value always gives the same bytes.
//
// Output form:
//  - compact (no white space) unless `indent` is set;
//  - object keys as the value stores them, or sorted by their bytes;
//  - strings: `\"` `\\` `\b` `\f` `\n` `\r` `\t`; other characters below U+0020
//    as `\u00xx` (lower-case hex); `<` `>` `&` as `\u003c` `\u003e` `\u0026` and
//    U+2028 U+2029 as `\u2028` `\u2029` while the options ask for it (both do by
//    default); each byte that is not part of valid UTF-8 as `\ufffd`; everything
//    else (DEL and non-ASCII included) as its own UTF-8 bytes;
//  - integers in decimal; floating-point numbers in the shortest text that reads
//    back to the same double, plain decimal for magnitudes in [1e-6, 1e21) and
//    exponent form outside it (1e+21, 1e-7, 1.5e-10); negative zero as 0 (the
//    decoder reads "-0" as the integer 0, so this keeps decode, encode,
//    decode stable);
//  - raw numbers (RawNumber, or decoding with kept literals) exactly as written.
//
// Thread-safety: all functions are pure; any thread.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "backend/contract/errors/result.h"

namespace zolt::canonjson {

enum class KeyOrder {
  // The order the object holds: insertion order for ordered_json, byte order
  // for json (its map is already sorted).
  kAsStored,
  // Ascending byte order (unsigned bytes, a prefix first) at every depth.
  kSorted,
};

// Line layout of indented output: each element on its own line, starting with
// `prefix` and then `unit` once per depth; ": " after keys; empty objects and
// arrays stay `{}` and `[]`. The first line carries no prefix.
struct Indent {
  std::string_view prefix;
  std::string_view unit = "  ";
};

struct EncodeOptions {
  KeyOrder key_order = KeyOrder::kAsStored;
  bool escape_html = true;             // `<` `>` `&` as \u003c \u003e \u0026.
  bool escape_line_separators = true;  // U+2028 U+2029 as \u2028 \u2029.
  std::optional<Indent> indent = {};   // Unset: compact.
};

// Errors: ErrNotFinite for a NaN or an infinity anywhere in the value (they have
// no JSON form); ErrUnsupportedValue for a binary value that is not a raw number.
[[nodiscard]] Result<std::string> Encode(const nlohmann::ordered_json& value,
                                         const EncodeOptions& options = {});
[[nodiscard]] Result<std::string> Encode(const nlohmann::json& value,
                                         const EncodeOptions& options = {});

// `text` as one JSON string literal, quotes included (the string rules above);
// never fails. For callers that lay out a document themselves.
std::string QuoteString(std::string_view text, const EncodeOptions& options = {});

// A number node carrying `literal` unchanged through Encode (for amounts whose
// written form matters, such as 1.50 or -0 or integers beyond 64 bits). It is a
// binary node of a private subtype: is_number() is false on it; read it back
// with RawNumberText. Fails with ErrInvalidNumber unless `literal` is a JSON
// number (e.g. "+1", "01", "1.", ".5", "NaN" are refused).
[[nodiscard]] Result<nlohmann::ordered_json> RawNumber(std::string_view literal);

// The literal of a RawNumber node; nullopt for any other value. The view lives
// as long as the node is unchanged.
std::optional<std::string_view> RawNumberText(const nlohmann::ordered_json& value);
std::optional<std::string_view> RawNumberText(const nlohmann::json& value);

extern const Error ErrNotFinite;         // "json: unsupported value: non-finite number"
extern const Error ErrUnsupportedValue;  // "json: unsupported value: binary data"
extern const Error ErrInvalidNumber;     // "json: invalid number literal"

}  // namespace zolt::canonjson
