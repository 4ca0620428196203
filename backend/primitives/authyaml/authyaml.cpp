#include "backend/primitives/authyaml/authyaml.h"

#include <set>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

namespace zolt::authyaml {
namespace {

constexpr std::string_view kInstances = ".instances.";

struct Entries {
  std::vector<std::string> keys;
  std::size_t instances = 0;
};

std::size_t Count(const Entries& entries) { return KeyCount(entries.keys) + entries.instances; }

Result<Entries> FromYAML(const YAML::Node& root) {
  Entries out;
  if (!root || root.IsNull()) return out;
  if (!root.IsMap()) return Fail("auth entries: the document is not a mapping");
  for (const auto& item : root) {
    if (!item.first.IsScalar()) return Fail("auth entries: a key is not a text");
    const YAML::Node& entry = item.second;
    if (!entry.IsNull() && !entry.IsMap()) {
      return Fail("auth entries: entry " + item.first.Scalar() + " is not a mapping");
    }
    if (entry.IsMap()) {
      const YAML::Node instances = entry["instances"];
      if (instances && !instances.IsNull()) {
        if (!instances.IsMap()) return Fail("auth entries: instances of " + item.first.Scalar() + " is not a mapping");
        out.instances += instances.size();
      }
    }
    out.keys.push_back(item.first.Scalar());
  }
  return out;
}

Result<Entries> FromJSON(const nlohmann::json& root) {
  Entries out;
  if (root.is_null()) return out;
  if (!root.is_object()) return Fail("auth entries: the document is not an object");
  for (const auto& [key, entry] : root.items()) {
    if (!entry.is_null() && !entry.is_object()) return Fail("auth entries: entry " + key + " is not an object");
    if (entry.is_object()) {
      const auto it = entry.find("instances");
      if (it != entry.end() && !it->is_null()) {
        if (!it->is_object()) return Fail("auth entries: instances of " + key + " is not an object");
        out.instances += it->size();
      }
    }
    out.keys.push_back(key);
  }
  return out;
}

}  // namespace

std::optional<std::string_view> SplitInstanceKey(std::string_view key) {
  const std::size_t at = key.find(kInstances);
  if (at == std::string_view::npos || at == 0 || at + kInstances.size() == key.size()) return std::nullopt;
  return key.substr(0, at);
}

std::size_t KeyCount(const std::vector<std::string>& keys) {
  std::set<std::string_view> bases;
  std::size_t instance_keys = 0;
  for (const std::string& key : keys) {
    if (const auto base = SplitInstanceKey(key)) {
      ++instance_keys;
      bases.insert(*base);
    } else {
      bases.insert(key);
    }
  }
  return instance_keys + bases.size();
}

Result<std::size_t> EntryCountYAML(std::string_view bytes) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(bytes));
  } catch (const YAML::Exception& e) {
    return Fail(std::string("auth entries: ") + e.what());
  }
  return Count(TRY(FromYAML(root)));
}

Result<std::size_t> EntryCountJSON(std::string_view bytes) {
  nlohmann::json root = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) return Fail("auth entries: the text is not valid JSON");
  return Count(TRY(FromJSON(root)));
}

}  // namespace zolt::authyaml
