#include "backend/adapters/runtimereport/check.h"

#include "backend/adapters/runtimereport/check_json.h"

namespace zolt::runtimereport {

nlohmann::ordered_json ToJSON(const Check& check) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = check.id;
  out["title"] = check.title;
  out["severity"] = check.severity;
  out["detail"] = check.detail;
  if (!check.suggestion.empty()) out["suggestion"] = check.suggestion;
  if (!check.copy_key.empty()) out["copyKey"] = check.copy_key;
  if (!check.values.empty()) {
    nlohmann::ordered_json values = nlohmann::ordered_json::object();
    for (const auto& [key, value] : check.values) values[key] = value;
    out["values"] = std::move(values);
  }
  return out;
}

std::string EncodeCheck(const Check& check) {
  // Replace invalid UTF-8 rather than throw: details quote outside text.
  return ToJSON(check).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zolt::runtimereport
