#pragma once
// The check record as a JSON value, for code that builds larger documents
// around it. Kept apart from check.h so that users of the record alone need
// not include nlohmann.

#include <nlohmann/json.hpp>

#include "backend/adapters/runtimereport/check.h"

namespace zolt::runtimereport {

// Keys in order "id", "title", "severity", "detail", then "suggestion",
// "copyKey" and "values" each only when not empty.
nlohmann::ordered_json ToJSON(const Check& check);

}  // namespace zolt::runtimereport
