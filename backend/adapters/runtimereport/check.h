#pragma once
// One finding of the runtime report: what was examined, how it stands, and
// what the user can do about it. A plain value; any thread.

#include <map>
#include <string>

namespace zolt::runtimereport {

struct Check {
  // Default member initializers let callers leave any field out of a designated
  // initializer without -Wmissing-field-initializers.
  std::string id{};        // Dotted, beginning with "runtime." ("runtime.hub.effective").
  std::string title{};
  std::string severity{};  // "pass", "info", "warn" or "fail".
  std::string detail{};    // The finding in full sentences.
  std::string suggestion{};  // Recovery advice; may be empty.
  std::string copy_key{};    // Stable key of the finding's user-facing copy; may be empty.
  std::map<std::string, std::string> values{};  // The finding's parameters (hosts, sources).

  bool operator==(const Check&) const = default;
};

// The check as compact JSON: "id", "title", "severity", "detail", then
// "suggestion", "copyKey" and "values" each only when not empty, in that order.
// To embed a check in a larger document use ToJSON (check_json.h).
std::string EncodeCheck(const Check& check);

}  // namespace zolt::runtimereport
