#pragma once
// What the canned management, memory and evolution routes share: the canned
// answer and the reading of names and query values from a request.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "standins/engine/routes.h"

namespace zolt::standin::engine {

// 200 with `record` and the member "standin":"canned", which no record of the
// desktop lists.
Reply Canned(nlohmann::ordered_json record);

// A path segment as the sender meant it; a broken escape stays as it came.
std::string PercentDecode(std::string_view text);

// The route parameter `name`, percent-decoded.
std::string Param(const Request& request, const char* name);

// The percent-decoded value of query key `key`; none when absent.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key);

// The request body as JSON; discarded (not an object) when it is no JSON.
nlohmann::ordered_json Body(const Request& request);

}  // namespace zolt::standin::engine
