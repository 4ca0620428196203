#include "backend/modules/sessionmcp/catalogue/schema.h"

#include <array>
#include <map>

namespace zolt::sessionmcp::catalogue {

using nlohmann::json;

json ObjectSchema(json properties, const std::vector<std::string>& required) {
  json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = required;
  return schema;
}

json Property(std::string_view type, std::string_view description) {
  return {{"type", std::string(type)}, {"description", std::string(description)}};
}

json RootCommonProperties(const std::vector<json>& branches) {
  // Insertion order of first sight, so the provider list keeps branch order.
  std::vector<std::string> names;
  std::map<std::string, std::vector<const json*>> schemas;
  json providers = json::array();
  for (const json& branch : branches) {
    const auto properties = branch.find("properties");
    if (properties == branch.end() || !properties->is_object()) continue;
    for (const auto& [name, schema] : properties->items()) {
      if (!schema.is_object()) continue;
      if (!schemas.contains(name)) names.push_back(name);
      schemas[name].push_back(&schema);
      if (name == "provider") {
        if (const auto c = schema.find("const"); c != schema.end() && c->is_string()) providers.push_back(*c);
      }
    }
  }
  json common = json::object();
  static constexpr std::array<const char*, 3> kKeys = {"type", "description", "default"};
  for (const std::string& name : names) {
    const std::vector<const json*>& list = schemas[name];
    if (list.size() != branches.size()) continue;
    json shared = json::object();
    for (const char* key : kKeys) {
      const auto first = list.front()->find(key);
      if (first == list.front()->end()) continue;
      bool agreed = true;
      for (const json* other : list) {
        const auto it = other->find(key);
        agreed = agreed && it != other->end() && *it == *first;
      }
      if (agreed) shared[key] = *first;
    }
    common[name] = std::move(shared);
  }
  if (common.contains("provider") && !providers.empty()) common["provider"]["enum"] = providers;
  return common;
}

std::vector<json> DedupedBranches(const json& common, const std::vector<json>& branches) {
  std::vector<json> out;
  for (const json& branch : branches) {
    const auto properties = branch.find("properties");
    if (properties == branch.end() || !properties->is_object()) {
      out.push_back(branch);
      continue;
    }
    json copy = branch;
    json fresh = json::object();
    for (const auto& [name, schema] : properties->items()) {
      const auto shared = common.find(name);
      fresh[name] = shared != common.end() && *shared == schema ? json::object() : schema;
    }
    copy["properties"] = std::move(fresh);
    out.push_back(std::move(copy));
  }
  return out;
}

json RehydrateBranchProperties(const json& common, const json& properties) {
  json out = json::object();
  for (const auto& [name, schema] : properties.items()) {
    const auto shared = common.find(name);
    out[name] = schema.is_object() && schema.empty() && shared != common.end() ? *shared : schema;
  }
  return out;
}

json BranchedSchema(std::string_view key, const std::vector<json>& branches, const std::vector<std::string>& required) {
  if (branches.empty()) return ObjectSchema(json::object());
  if (branches.size() == 1) return branches.front();
  json common = RootCommonProperties(branches);
  json schema = {{"type", "object"}, {"properties", common}, {std::string(key), DedupedBranches(common, branches)}};
  if (!required.empty()) schema["required"] = required;
  return schema;
}

}  // namespace zolt::sessionmcp::catalogue
