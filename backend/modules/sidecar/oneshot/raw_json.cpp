#include "backend/modules/sidecar/oneshot/raw_json.h"

#include <cstddef>

namespace zolt::sidecar::oneshot {
namespace {

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t SkipSpace(std::string_view text, std::size_t at) {
  while (at < text.size() && Space(text[at])) ++at;
  return at;
}

// The end of the string that starts at `at` (its opening quote), just past
// its closing quote; npos when it does not end.
std::size_t StringEnd(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the value that starts at `at`; npos when it does not end.
std::size_t ValueEnd(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::string_view::npos;
  if (text[at] == '"') return StringEnd(text, at);
  if (text[at] == '{' || text[at] == '[') {
    int depth = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        i = StringEnd(text, i);
        if (i == std::string_view::npos) return i;
        --i;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  std::size_t i = at;
  while (i < text.size() && !Space(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
  return i;
}

}  // namespace

std::optional<std::string_view> RawMember(std::string_view object, std::string_view key) {
  std::size_t at = SkipSpace(object, 0);
  if (at >= object.size() || object[at] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  at = SkipSpace(object, at + 1);
  while (at < object.size() && object[at] == '"') {
    const std::size_t key_end = StringEnd(object, at);
    if (key_end == std::string_view::npos) return std::nullopt;
    const std::string_view name = object.substr(at + 1, key_end - at - 2);
    at = SkipSpace(object, key_end);
    if (at >= object.size() || object[at] != ':') return std::nullopt;
    at = SkipSpace(object, at + 1);
    const std::size_t value_end = ValueEnd(object, at);
    if (value_end == std::string_view::npos) return std::nullopt;
    if (name == key) found = object.substr(at, value_end - at);
    at = SkipSpace(object, value_end);
    if (at < object.size() && object[at] == ',') at = SkipSpace(object, at + 1);
  }
  return found;
}

std::optional<std::vector<std::string_view>> RawElements(std::string_view array) {
  std::size_t at = SkipSpace(array, 0);
  if (at >= array.size() || array[at] != '[') return std::nullopt;
  std::vector<std::string_view> out;
  at = SkipSpace(array, at + 1);
  while (at < array.size() && array[at] != ']') {
    const std::size_t end = ValueEnd(array, at);
    if (end == std::string_view::npos) return std::nullopt;
    out.push_back(array.substr(at, end - at));
    at = SkipSpace(array, end);
    if (at < array.size() && array[at] == ',') at = SkipSpace(array, at + 1);
  }
  return out;
}

}  // namespace zolt::sidecar::oneshot
