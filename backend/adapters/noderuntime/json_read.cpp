#include "backend/adapters/noderuntime/json_read.h"

#include <fcntl.h>

#include <vector>

#include "backend/primitives/sys/file.h"

namespace zolt::noderuntime {

namespace fs = std::filesystem;
using nlohmann::json;

std::optional<std::string> ReadUpTo(const fs::path& path, std::size_t limit) {
  auto file = sys::Open(path, O_RDONLY);
  if (!file) return std::nullopt;
  std::string out;
  std::vector<char> buffer(64 * 1024);
  while (out.size() < limit + 1) {
    const std::size_t want = std::min(buffer.size(), limit + 1 - out.size());
    auto n = file->Read(std::span<char>(buffer.data(), want));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    out.append(buffer.data(), *n);
  }
  return out;
}

std::optional<json> ReadFirstValue(const fs::path& path, std::size_t limit) {
  auto text = ReadUpTo(path, limit);
  if (!text) return std::nullopt;
  if (text->size() > limit) text->resize(limit);
  // Not strict: the parse ends with the first complete value, as a streaming
  // decoder's would.
  json value;
  nlohmann::detail::json_sax_dom_parser<json> sax(value, /*allow_exceptions_=*/false);
  if (!json::sax_parse(text->begin(), text->end(), &sax, json::input_format_t::json, /*strict=*/false)) {
    return std::nullopt;
  }
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<json> DecodeWhole(const std::string& text) {
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<std::string> TextMember(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool IntegerMemberIs(const json& object, const char* key, std::int64_t value) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  return it != object.end() && it->is_number_integer() && it->get<std::int64_t>() == value;
}

}  // namespace zolt::noderuntime
