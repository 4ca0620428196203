#include "backend/contract/integration/codec.h"

#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/contract/integration/describe.h"

namespace zolt::integration {
namespace {

const Json& NullJson() {
  static const Json null_value;
  return null_value;
}

std::string_view KindName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a text";
    case Json::value_t::array: return "a list";
    case Json::value_t::object: return "an object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a number";
    default: return "an unknown value";
  }
}

// Builds the tree like nlohmann's own DOM parser, and refuses an object that
// names a key twice (nlohmann would keep the last one silently).
class StrictBuilder {
 public:
  explicit StrictBuilder(Json& root) : root_(root) {}

  bool null() { return Put(Json(nullptr)); }
  bool boolean(bool v) { return Put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return Put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return Put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return Put(Json(v)); }
  bool string(std::string& v) { return Put(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return Fault("binary values are not JSON"); }
  bool start_object(std::size_t) {
    Json* placed = Place(Json::object());
    if (!placed) return false;
    stack_.push_back(placed);
    return true;
  }
  bool key(std::string& k) {
    Json& object = *stack_.back();
    if (object.contains(k)) return Fault(fmt::format("duplicate key \"{}\"", k));
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    Json* placed = Place(Json::array());
    if (!placed) return false;
    stack_.push_back(placed);
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    return Fault(ex.what());
  }

  const std::optional<std::string>& fault() const { return fault_; }

 private:
  bool Put(Json value) { return Place(std::move(value)) != nullptr; }

  Json* Place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    auto& members = parent.get_ref<Json::object_t&>();
    members.Container::emplace_back(std::move(pending_key_), std::move(value));
    return &members.Container::back().second;
  }

  bool Fault(std::string message) {
    if (!fault_) fault_ = std::move(message);
    return false;
  }

  Json& root_;
  std::vector<Json*> stack_{};
  std::string pending_key_{};
  std::optional<std::string> fault_{};
};

}  // namespace

JsonValue::JsonValue(Json value) {
  if (!value.is_null()) value_ = std::make_shared<const Json>(std::move(value));
}

bool JsonValue::IsNull() const { return value_ == nullptr; }

const Json& JsonValue::Get() const { return value_ ? *value_ : NullJson(); }

JsonObject::JsonObject(Json value) : value_(std::move(value)) {}

bool JsonObject::IsEmpty() const { return value_.IsNull() || value_.Get().empty(); }

RecordDescriptor::RecordDescriptor(std::string_view name, std::vector<FieldDescriptor> fields)
    : name(name), fields(std::move(fields)) {
  for (std::size_t i = 0; i < this->fields.size(); ++i) index.emplace(this->fields[i].key, i);
}

Result<Json> ParseJson(std::string_view text) {
  Json root;
  StrictBuilder builder(root);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  if (!ok || builder.fault()) return Fail(builder.fault().value_or("invalid JSON"));
  return root;
}

std::string DumpJson(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void EncodeRecord(const RecordDescriptor& descriptor, const void* record, Json& out) {
  out = Json::object();
  out.get_ref<Json::object_t&>().reserve(descriptor.fields.size());
  for (const FieldDescriptor& field : descriptor.fields) field.encode(record, field, out);
}

Result<void> DecodeRecord(const RecordDescriptor& descriptor, void* record, const Json& value) {
  if (value.is_null()) return Ok();
  if (!value.is_object()) {
    return Fail(describe::TypeMismatch({.record = descriptor.name, .key = ""}, "an object", value));
  }
  for (const auto& [key, member] : value.items()) {
    const auto hit = descriptor.index.find(key);
    if (hit == descriptor.index.end()) continue;  // Not part of the record: dropped.
    const FieldDescriptor& field = descriptor.fields[hit->second];
    TRY(field.decode(record, member, {.record = descriptor.name, .key = field.key}));
  }
  return Ok();
}

void FillListsRecord(const RecordDescriptor& descriptor, void* record) {
  for (const FieldDescriptor& field : descriptor.fields) field.fill_lists(record);
}

std::string EncodeText(const RecordDescriptor& descriptor, const void* record) {
  Json out;
  EncodeRecord(descriptor, record, out);
  return DumpJson(out);
}

Result<void> DecodeText(const RecordDescriptor& descriptor, void* record, std::string_view text) {
  const Json value = TRY(ParseJson(text));
  return DecodeRecord(descriptor, record, value);
}

namespace describe {

Error TypeMismatch(const Where& where, std::string_view expected, const Json& got) {
  if (where.key.empty()) return Error(fmt::format("cannot decode {}: expected {}, got {}", where.record, expected, KindName(got)));
  return Error(fmt::format("cannot decode {}.{}: expected {}, got {}", where.record, where.key, expected, KindName(got)));
}

void AppendMember(Json& object, std::string_view key, Json value) {
  object.get_ref<Json::object_t&>().Container::emplace_back(std::string(key), std::move(value));
}

}  // namespace describe
}  // namespace zolt::integration
