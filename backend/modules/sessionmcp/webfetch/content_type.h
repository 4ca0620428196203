#pragma once
// Media types as answers declare them in Content-Type. Pure functions; any
// thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zolt::sessionmcp::webfetch {

struct MediaType {
  std::string type;  // "type/subtype", lower case.
  std::vector<std::pair<std::string, std::string>> parameters;  // Names lower case, values unquoted.

  // The value of parameter `name` (lower case), or nullopt.
  std::optional<std::string> Parameter(std::string_view name) const;
};

// Parses `value` as "type/subtype" followed by "; name=value" parameters
// (tokens or quoted strings, each name once). nullopt when it does not parse.
std::optional<MediaType> ParseMediaType(std::string_view value);

// Whether `value` parses and names text/html or application/xhtml+xml.
bool IsHTMLContentType(std::string_view value);

}  // namespace zolt::sessionmcp::webfetch
