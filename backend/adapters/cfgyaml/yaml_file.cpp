#include "backend/adapters/cfgyaml/yaml_file.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstdlib>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/adapters/cfgyaml/internal.h"
#include "backend/adapters/fsio/budgets.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/boundedread/boundedread.h"

namespace zolt::cfgyaml {
namespace {

using Json = nlohmann::json;

// Aliases are expanded as the tree is converted, so a few hundred bytes can
// name billions of values, or copy one long scalar millions of times. A file
// without aliases holds fewer values than bytes, and its scalars and keys
// together are shorter than the file; these leave ample room for ordinary
// anchors and refuse the rest.
std::size_t MaxValues(std::size_t text_bytes) { return 10'000 + 16 * text_bytes; }
std::size_t MaxExpandedBytes(std::size_t text_bytes) { return 64 * 1024 + 16 * text_bytes; }

// The parser registers an anchor before its children, so an alias inside its
// own anchor makes a cycle; nesting is bounded as well, which also keeps the
// converter's recursion off the end of the stack.
constexpr std::size_t kMaxDepth = 256;

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";

bool AnyOf(std::string_view text, std::initializer_list<std::string_view> options) {
  for (const std::string_view option : options) {
    if (text == option) return true;
  }
  return false;
}

std::optional<double> ParseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.starts_with("0x")) {
    base = 16;
  } else if (text.starts_with("0o")) {
    base = 8;
  } else if (text.starts_with("0b")) {
    base = 2;
  }
  if (base != 10) text.remove_prefix(2);
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    if (base != 10) return std::nullopt;
    // Too large for an integer: the value still reads as a number.
    const double value = std::strtod(std::string(text).c_str(), nullptr);
    return negative ? -value : value;
  }
  if (ec != std::errc()) return std::nullopt;
  const double value = static_cast<double>(magnitude);
  return negative ? -value : value;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
std::optional<double> ParseFloat(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  std::size_t digits = 0;
  while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    std::size_t exponent = 0;
    while (i < text.size() && IsDigit(text[i])) ++i, ++exponent;
    if (exponent == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  return std::strtod(std::string(text).c_str(), nullptr);
}

// A plain scalar by its form: null, boolean, number or text.
Json ResolvePlain(const std::string& text) {
  if (AnyOf(text, {"", "~", "null", "Null", "NULL"})) return nullptr;
  if (AnyOf(text, {"true", "True", "TRUE"})) return true;
  if (AnyOf(text, {"false", "False", "FALSE"})) return false;
  if (AnyOf(text, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) return std::numeric_limits<double>::infinity();
  if (AnyOf(text, {"-.inf", "-.Inf", "-.INF"})) return -std::numeric_limits<double>::infinity();
  if (AnyOf(text, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
  if (const auto n = ParseInteger(text)) return *n;
  if (const auto x = ParseFloat(text)) return *x;
  return text;
}

class Converter {
 public:
  Converter(std::size_t max_values, std::size_t max_bytes) : max_values_(max_values), max_bytes_(max_bytes) {}

  Result<Json> Convert(const YAML::Node& node) {
    if (++values_ > max_values_) return Fail("yaml: too many values");
    switch (node.Type()) {
      case YAML::NodeType::Null:
        return Json(nullptr);
      case YAML::NodeType::Scalar: {
        TRY(Charge(node.Scalar()));
        const std::string& tag = node.Tag();
        if (tag == "!" || tag == kStrTag) return Json(node.Scalar());
        if (tag == kNullTag) return Json(nullptr);
        return ResolvePlain(node.Scalar());
      }
      case YAML::NodeType::Sequence: {
        TRY(Enter(node));
        Json list = Json::array();
        for (const YAML::Node& item : node) list.push_back(TRY(Convert(item)));
        open_.pop_back();
        return list;
      }
      case YAML::NodeType::Map: {
        TRY(Enter(node));
        Json object = Json::object();
        for (const auto& entry : node) {
          const YAML::Node& key = entry.first;
          if (!key.IsScalar() && !key.IsNull()) return Fail("yaml: a mapping key is not a text");
          const std::string name = key.IsScalar() ? key.Scalar() : std::string();
          TRY(Charge(name));
          if (object.contains(name)) return Fail("yaml: mapping key defined twice");
          object[name] = TRY(Convert(entry.second));
        }
        open_.pop_back();
        return object;
      }
      case YAML::NodeType::Undefined:
        break;
    }
    return Fail("yaml: undefined value");
  }

 private:
  // Every copy of a scalar or key costs its length, however many aliases
  // name it.
  Result<void> Charge(std::string_view text) {
    bytes_ += text.size();
    if (bytes_ > max_bytes_) return Fail("yaml: aliases expand past the byte budget");
    return Ok();
  }

  // Marks `node` open while its children are converted.
  Result<void> Enter(const YAML::Node& node) {
    if (open_.size() >= kMaxDepth) return Fail("yaml: nesting too deep");
    for (const YAML::Node& ancestor : open_) {
      if (ancestor.is(node)) return Fail("yaml: an alias refers to its own anchor");
    }
    open_.push_back(node);
    return Ok();
  }

  std::size_t max_values_;
  std::size_t max_bytes_;
  std::size_t values_ = 0;
  std::size_t bytes_ = 0;
  std::vector<YAML::Node> open_;  // The containers being converted, outermost first.
};

std::optional<Json> Decode(const std::string& text, const std::filesystem::path& path) {
  if (internal::Blank(text)) return std::nullopt;
  YAML::Node document;
  try {
    document = YAML::Load(text);
  } catch (const YAML::Exception&) {
    // The parser reports malformed input by throwing; here it is an ordinary
    // outcome: the file reads as absent.
    return std::nullopt;
  }
  if (!document.IsMap()) return std::nullopt;
  Converter converter(MaxValues(text.size()), MaxExpandedBytes(text.size()));
  auto mapping = converter.Convert(document);
  if (!mapping.has_value() || !mapping->is_object()) return std::nullopt;
  if (!fsio::ValidateConfigStoreEntries(path.native(), static_cast<std::int64_t>(mapping->size())).has_value()) {
    return std::nullopt;
  }
  return std::move(*mapping);
}

}  // namespace

std::optional<Json> ReadYAMLFile(const std::filesystem::path& path) {
  auto text = boundedread::ReadBoundedFile(path, internal::ByteBudget(), path.native());
  if (!text.has_value()) return std::nullopt;
  return Decode(*text, path);
}

std::optional<Json> ReadYAMLFileWith(const OpenFunc& open, const std::filesystem::path& path) {
  if (!open) return ReadYAMLFile(path);
  auto text = boundedread::ReadBoundedFileWith(open, path, internal::ByteBudget(), path.native());
  if (!text.has_value()) return std::nullopt;
  return Decode(*text, path);
}

const Json* YAMLMap(const Json& m, std::string_view key) {
  if (!m.is_object()) return nullptr;
  const auto it = m.find(key);
  if (it == m.end() || !it->is_object()) return nullptr;
  return &*it;
}

std::string YAMLString(const Json& m, std::string_view key) {
  if (!m.is_object()) return {};
  const auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return {};
  return std::string(ascii::TrimSpace(it->get_ref<const std::string&>()));
}

std::string YAMLNestedString(const Json& m, std::string_view section, std::string_view key) {
  const Json* object = YAMLMap(m, section);
  return object == nullptr ? std::string() : YAMLString(*object, key);
}

std::string YAMLInstanceField(const Json& m, std::string_view section, std::string_view instance,
                              std::string_view field) {
  const Json* object = YAMLMap(m, section);
  const Json* instances = object == nullptr ? nullptr : YAMLMap(*object, "instances");
  const Json* entry = instances == nullptr ? nullptr : YAMLMap(*instances, instance);
  return entry == nullptr ? std::string() : YAMLString(*entry, field);
}

}  // namespace zolt::cfgyaml
