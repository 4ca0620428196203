#pragma once
// Building the engine routes the relay services call: identifiers escaped as
// one path segment, and query parameters sent only under their own rule.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zolt::sidecar::sessionrelay {

// `text` escaped so that it stays one URL path segment: every byte but the
// unreserved ones and "$&+,:;=@" as %XX ("a/b c" -> "a%2Fb%20c").
std::string PathSegment(std::string_view text);

// A query text: keys and values form-escaped, pairs sorted by key whatever
// the order they were added in, so that the same request always reads the same.
class Query {
 public:
  // Adds key=value when `value` is not empty.
  Query& Text(std::string_view key, std::string_view value);
  // Adds key=value, also key= for an empty value.
  Query& Always(std::string_view key, std::string_view value);
  // Adds key=value when `value` is greater than 0.
  Query& Number(std::string_view key, std::int64_t value);
  // Adds key=value whatever the number, 0 and negative ones too.
  Query& AnyNumber(std::string_view key, std::int64_t value);
  // `path` followed by "?" and the query, or `path` alone when nothing was added.
  std::string On(std::string_view path) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

}  // namespace zolt::sidecar::sessionrelay
