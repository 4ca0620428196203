#include "backend/modules/egress/allowlist/scope_node.h"


#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/boundedread/boundedread.h"
#include "backend/primitives/datafile/datafile.h"

namespace zolt::egress {
namespace {

using Json = nlohmann::json;

const Json* MemberFold(const Json& object, std::string_view name) {
  if (auto it = object.find(name); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (ascii::EqualFold(it.key(), name)) return &*it;
  return nullptr;
}

ManagedFileBytes ReadPlain(const std::filesystem::path& path) {
  ManagedFileBytes out;
  auto bytes = boundedread::ReadBoundedFile(path, kSettingsFileLimit, path.filename().string());
  if (bytes) {
    out.bytes = std::move(*bytes);
  } else if (errors::Is(bytes.error(), errors::ErrNotExist)) {
    out.missing = true;
  } else if (errors::Is(bytes.error(), datafile::ErrNotDataFile)) {
    out.error = "not a regular file";
  } else if (errors::As<boundedread::TooLargeError>(bytes.error()) != nullptr) {
    out.error = fmt::format("file exceeds {} bytes", kSettingsFileLimit);
  } else {
    out.error = bytes.error().Text();
  }
  return out;
}

ScopeNode ParseNode(const ManagedFileBytes& file) {
  ScopeNode node;
  node.refusal = file.refusal;
  node.error = file.error;
  if (!file.bytes) return node;
  if (file.bytes->size() > static_cast<std::size_t>(kSettingsFileLimit)) {
    node.error = fmt::format("file exceeds {} bytes", kSettingsFileLimit);
    return node;
  }
  Json doc;
  try {
    doc = Json::parse(*file.bytes);
  } catch (const Json::exception& e) {
    node.error = fmt::format("invalid JSON: {}", e.what());
    return node;
  }
  if (!doc.is_object()) {
    node.error = "invalid JSON: the settings file is not an object";
    return node;
  }
  const auto it = doc.find("egressPolicy");
  if (it == doc.end()) return node;
  node.present = true;
  const Json& value = *it;
  if (value.is_null()) return node;
  if (!value.is_object()) {
    node.error = fmt::format("egressPolicy is not an object: value is {}", value.type_name());
    return node;
  }
  const Json* enabled = MemberFold(value, "enabled");
  const Json* domains = MemberFold(value, "allowedDomains");
  if ((enabled != nullptr && !enabled->is_null() && !enabled->is_boolean()) ||
      (domains != nullptr && !domains->is_null() && !domains->is_array())) {
    node.error = "egressPolicy is not an object: a member has the wrong type";
    return node;
  }
  if (enabled != nullptr && !enabled->is_null()) {
    node.enabled = enabled->get<bool>();
    node.enabled_set = true;
  }
  if (domains != nullptr && domains->is_array()) {
    for (const Json& entry : *domains) {
      if (entry.is_string()) {
        node.allowed_domains.push_back(entry.get<std::string>());
      } else if (node.error.empty()) {
        node.error = "egressPolicy.allowedDomains contains a non-string entry";
      }
    }
  }
  return node;
}

}  // namespace

ScopeNode ReadScopeNode(const std::filesystem::path& path) { return ParseNode(ReadPlain(path)); }

ScopeNode ReadManagedScopeNode(const std::filesystem::path& path, const ManagedReader& reader) {
  return ParseNode(reader ? reader(path) : ReadPlain(path));
}

}  // namespace zolt::egress
