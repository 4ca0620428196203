#include "backend/adapters/mcpregistry/client/stance.h"

#include "backend/primitives/ascii/ascii.h"

namespace zolt::mcpregistry {
namespace {

std::string TrimmedText(const nlohmann::json& config, const char* key) {
  if (!config.is_object() || !config.contains(key) || !config[key].is_string()) return "";
  return std::string(ascii::TrimSpace(config[key].get<std::string>()));
}

}  // namespace

DisabledStance DisabledStanceOf(const nlohmann::json& config) {
  DisabledStance stance;
  if (config.is_object() && config.contains("disabled") && config["disabled"].is_boolean()) {
    stance.disabled = config["disabled"].get<bool>();
  }
  stance.source = TrimmedText(config, "disabledSource");
  return stance;
}

bool DisabledIsUnstated(const nlohmann::json& config, bool blocked) {
  const DisabledStance stance = DisabledStanceOf(config);
  if (!stance.disabled) return false;
  return stance.source.empty() || (stance.source == "policy" && !blocked);
}

bool IsStdioShape(const nlohmann::json& config) {
  return !TrimmedText(config, "command").empty() && TrimmedText(config, "url").empty();
}

void ClearDisabled(nlohmann::json& config) {
  if (!config.is_object()) return;
  config.erase("disabled");
  config.erase("disabledSource");
}

}  // namespace zolt::mcpregistry

namespace zolt::mcpregistry {

std::string TextOf(const nlohmann::json& object, const char* key) {
  return object.is_object() && object.contains(key) && object[key].is_string() ? object[key].get<std::string>() : "";
}

std::vector<std::string> TextsOf(const nlohmann::json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const nlohmann::json& item : value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace zolt::mcpregistry
