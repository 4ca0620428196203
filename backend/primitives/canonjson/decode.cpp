#include "backend/primitives/canonjson/decode.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "backend/contract/errors/panic.h"
#include "backend/primitives/canonjson/encode.h"
#include "backend/primitives/canonjson/internal.h"

namespace zolt::canonjson {

const Error ErrSyntax = errors::New("json: syntax error");
const Error ErrTrailingData = errors::New("json: trailing data after the value");
const Error ErrInvalidUTF8 = errors::New("json: invalid UTF-8");
const Error ErrDuplicateKey = errors::New("json: duplicate key");
const Error ErrUnknownKey = errors::New("json: unknown key");
const Error ErrWrongKind = errors::New("json: value of the wrong kind");
const Error ErrNullValue = errors::New("json: null value");

struct Schema::Node {
  enum class Kind { kObject, kMap, kArray };
  Kind kind;
  std::map<std::string, Schema, std::less<>> fields;  // kObject.
  Schema inner;                                       // kMap values, kArray elements.
};

class SchemaAccess {
 public:
  static const Schema::Node* NodeOf(const Schema& schema) { return schema.node_.get(); }
  static Schema Make(Schema::Node node) {
    return Schema(std::make_shared<const Schema::Node>(std::move(node)));
  }
};

Schema::Schema() = default;

Schema Schema::Object(std::vector<SchemaField> fields) {
  Node node{.kind = Node::Kind::kObject, .fields = {}, .inner = {}};
  for (SchemaField& field : fields) {
    const bool inserted = node.fields.emplace(std::move(field.key), std::move(field.value)).second;
    ZOLT_CHECK(inserted);
  }
  return SchemaAccess::Make(std::move(node));
}

Schema Schema::Map(Schema value) {
  return SchemaAccess::Make(Node{.kind = Node::Kind::kMap, .fields = {}, .inner = std::move(value)});
}

Schema Schema::Array(Schema element) {
  return SchemaAccess::Make(
      Node{.kind = Node::Kind::kArray, .fields = {}, .inner = std::move(element)});
}

namespace {

using Json = nlohmann::ordered_json;
using Kind = Schema::Node::Kind;

// Deep enough for any document we write, shallow enough that a caller's
// recursive walk over the result cannot run out of stack.
constexpr std::size_t kMaxDepth = 10000;

// `text` quoted for an error message; key names only, so no document content
// beyond them reaches logs.
std::string Quoted(std::string_view text) { return QuoteString(text, {.escape_html = false}); }

Error SyntaxError(std::size_t offset, std::string_view what) {
  return errors::WrapText(fmt::format("json: syntax error at offset {}: {}", offset, what), ErrSyntax);
}

// Where the first JSON value of `text` ends. Only called on text whose first
// value the parser accepted, so a plain bracket count outside strings is enough.
std::size_t EndOfFirstValue(std::string_view text) {
  std::size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return text.size();
  std::size_t depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '{':
      case '[': ++depth; break;
      case '}':
      case ']':
        if (--depth == 0) return i + 1;
        break;
      default:
        if (depth == 0) {
          switch (c) {
            case 't': return i + 4;  // true
            case 'f': return i + 5;  // false
            case 'n': return i + 4;  // null
            default: return i + internal::NumberLiteralLength(text.substr(i));
          }
        }
    }
  }
  return text.size();
}

// Builds the document while the parser reads it, refusing duplicate and
// unknown keys as they come, before the rest of the text is even read.
class Builder {
 public:
  Builder(std::string_view text, const DecodeOptions& options) : text_(text), options_(options) {}

  // nlohmann's SAX interface.
  bool null() { return Scalar(Json(nullptr)); }
  bool boolean(bool value) { return Scalar(Json(value)); }
  bool number_integer(std::int64_t value) {
    if (!options_.keep_number_literals) return Scalar(Json(value));
    // The parser reads literals without a minus as unsigned, so a signed zero
    // here was written "-0".
    return Scalar(internal::RawNumberNode(value == 0 ? "-0" : std::to_string(value)));
  }
  bool number_unsigned(std::uint64_t value) {
    if (!options_.keep_number_literals) return Scalar(Json(value));
    return Scalar(internal::RawNumberNode(std::to_string(value)));
  }
  bool number_float(double value, const std::string& literal) {
    if (!options_.keep_number_literals) return Scalar(Json(value));
    return Scalar(internal::RawNumberNode(literal));
  }
  bool string(std::string& value) { return Scalar(Json(std::move(value))); }
  bool binary(Json::binary_t& /*value*/) { return Scalar(Json(nullptr)); }  // Not in JSON text.

  bool start_object(std::size_t /*size*/) { return Open(Json::object(), Kind::kObject); }
  bool end_object() { return Close(); }
  bool start_array(std::size_t /*size*/) { return Open(Json::array(), Kind::kArray); }
  bool end_array() { return Close(); }

  bool key(std::string& key) {
    Frame& frame = stack_.back();
    if (!frame.keys.insert(key).second) {
      return Refuse(errors::WrapText(
          fmt::format("json: duplicate key {} in object at {}", Quoted(key), Path()), ErrDuplicateKey));
    }
    const Schema::Node* node = SchemaAccess::NodeOf(frame.schema);
    if (node != nullptr && node->kind == Kind::kObject && !node->fields.contains(key)) {
      return Refuse(errors::WrapText(
          fmt::format("json: unknown key {} in object at {}", Quoted(key), Path()), ErrUnknownKey));
    }
    frame.key = std::move(key);
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    if (root_done_) {
      const std::size_t end = EndOfFirstValue(text_);
      const std::size_t offset = std::min(text_.find_first_not_of(" \t\r\n", end), text_.size());
      error_ = errors::WrapText(
          fmt::format("json: trailing data after the value at offset {}", offset), ErrTrailingData);
      return false;
    }
    // nlohmann's text: "[json.exception.parse_error.101] parse error at line 1,
    // column 4: syntax error ... - invalid literal; last read: '<token>'; ...".
    // Its prefix is noise here, and the token may be part of a secret string.
    std::string what = ex.what();
    if (const auto p = what.find("] "); p != std::string::npos) what.erase(0, p + 2);
    if (what.starts_with("parse error")) {
      if (const auto p = what.find(": "); p != std::string::npos) what.erase(0, p + 2);
    }
    const std::string echoed = "; last read: '" + last_token + "'";
    if (const auto p = what.find(echoed); p != std::string::npos) what.erase(p, echoed.size());
    // "syntax error while parsing value - unexpected ']'" reads better as
    // "... while parsing value: unexpected ']'" after our own "syntax error".
    std::string context;
    if (what.starts_with("syntax error ")) what.erase(0, 13);
    if (what.starts_with("- ")) {
      what.erase(0, 2);
    } else if (const auto dash = what.find(" - "); what.starts_with("while parsing ") && dash != std::string::npos) {
      context = " " + what.substr(0, dash);
      what.erase(0, dash + 3);
    }
    // The parser counts the byte that failed as read: it sits one before.
    const std::size_t offset = position == 0 ? 0 : position - 1;
    error_ = errors::WrapText(fmt::format("json: syntax error at offset {}{}: {}", offset, context, what),
                              ErrSyntax);
    return false;
  }

  Json TakeRoot() { return std::move(root_); }
  const std::optional<Error>& error() const { return error_; }

 private:
  struct Frame {
    Json* container;
    Schema schema;
    std::unordered_set<std::string> keys;  // Objects: every key seen so far.
    std::string key;                       // Objects: key of the value being read.
  };

  bool Refuse(Error err) {
    error_ = std::move(err);
    return false;
  }

  // "$", then ".key" or "[index]" per level down to the current container.
  std::string Path() const {
    std::string path = "$";
    for (std::size_t i = 0; i + 1 < stack_.size(); ++i) AppendStep(path, stack_[i]);
    return path;
  }
  // The step into the element read last (`next`: into the one about to come).
  static void AppendStep(std::string& path, const Frame& frame, bool next = false) {
    if (frame.container->is_array()) {
      path += fmt::format("[{}]", frame.container->size() - (next ? 0 : 1));
    } else {
      path += '.';
      path += frame.key;
    }
  }

  // The schema of the value about to be placed.
  Schema SchemaHere() const {
    if (stack_.empty()) return options_.schema;
    const Frame& frame = stack_.back();
    const Schema::Node* node = SchemaAccess::NodeOf(frame.schema);
    if (node == nullptr) return Schema();
    if (node->kind == Kind::kObject) return node->fields.find(frame.key)->second;
    return node->inner;
  }

  // Places `value` in the current container; returns where it now lives.
  Json* Place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& frame = stack_.back();
    if (frame.container->is_array()) {
      frame.container->push_back(std::move(value));
      return &frame.container->back();
    }
    // The key is known to be new: append without the map's linear lookup.
    auto& members = frame.container->get_ref<Json::object_t&>();
    members.emplace_back(frame.key, std::move(value));
    return &members.back().second;
  }

  bool CheckKind(const Schema& schema, std::string_view found) {
    const Schema::Node* node = SchemaAccess::NodeOf(schema);
    if (found == "null" && options_.refuse_null) {
      std::string path = Path();
      if (!stack_.empty()) AppendStep(path, stack_.back(), /*next=*/true);
      if (node == nullptr) return Refuse(errors::WrapText(fmt::format("json: null value at {}", path), ErrNullValue));
      return Refuse(errors::WrapText(fmt::format("json: expected {} at {}, found null",
                                                 node->kind == Kind::kArray ? "an array" : "an object", path),
                                     ErrWrongKind));
    }
    if (node == nullptr || found == "null") return true;
    const bool wants_array = node->kind == Kind::kArray;
    if (found == (wants_array ? "array" : "object")) return true;
    std::string path = Path();
    if (!stack_.empty()) AppendStep(path, stack_.back(), /*next=*/true);
    return Refuse(errors::WrapText(fmt::format("json: expected {} at {}, found {}",
                                               wants_array ? "an array" : "an object", path, found),
                                   ErrWrongKind));
  }
  bool Scalar(Json value) {
    // A kept number literal is a binary node, but it was read as a number.
    if (!CheckKind(SchemaHere(), value.is_binary() ? "number" : value.type_name())) return false;
    Place(std::move(value));
    if (stack_.empty()) root_done_ = true;
    return true;
  }

  bool Open(Json empty, Kind kind) {
    if (stack_.size() >= kMaxDepth) {
      return Refuse(errors::WrapText(
          fmt::format("json: syntax error: nesting deeper than {} levels", kMaxDepth), ErrSyntax));
    }
    Schema schema = SchemaHere();
    if (!CheckKind(schema, kind == Kind::kArray ? "array" : "object")) return false;
    Json* container = Place(std::move(empty));
    stack_.push_back(Frame{.container = container, .schema = std::move(schema), .keys = {}, .key = {}});
    return true;
  }

  bool Close() {
    stack_.pop_back();
    if (stack_.empty()) root_done_ = true;
    return true;
  }

  std::string_view text_;
  const DecodeOptions& options_;
  Json root_;
  std::vector<Frame> stack_;  // Open containers, outermost first.
  bool root_done_ = false;
  std::optional<Error> error_;
};

}  // namespace

Result<nlohmann::ordered_json> DecodeStrict(std::string_view text, const DecodeOptions& options) {
  // Checked up front over the whole text so the offset is exact and bytes
  // outside strings are covered too.
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = internal::Utf8SequenceLength(text, i);
    if (length == 0) {
      return Fail(errors::WrapText(fmt::format("json: invalid UTF-8 at offset {}", i), ErrInvalidUTF8));
    }
    i += length;
  }
  // nlohmann skips a leading byte order mark; JSON text has none.
  if (text.starts_with("\xEF\xBB\xBF")) return Fail(SyntaxError(0, "byte order mark before the value"));

  Builder builder(text, options);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (const auto& err = builder.error()) return Fail(*err);
  ZOLT_CHECK(ok);
  return builder.TakeRoot();
}

}  // namespace zolt::canonjson
