#pragma once
// Builders of the JSON Schema objects that describe tool inputs. Tools that
// take several provider-specific argument shapes list them as branches under
// "oneOf" or "anyOf"; the properties every branch shares with the same type,
// description and default are lifted to the root (clients that ignore
// branches still see them) and blanked in the branches, and can be restored
// when one branch is picked out later.
//
// Pure functions; any thread. Objects keep their keys sorted.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zolt::sessionmcp::catalogue {

// {"type":"object","properties":...,"required":...}; "required" left out when empty.
nlohmann::json ObjectSchema(nlohmann::json properties, const std::vector<std::string>& required = {});
// A property {"type": type, "description": description}.
nlohmann::json Property(std::string_view type, std::string_view description);

// No branch: an empty object schema; one: that branch as it is; several: the
// common properties at the root and the deduplicated branches under `key`.
nlohmann::json BranchedSchema(std::string_view key, const std::vector<nlohmann::json>& branches,
                              const std::vector<std::string>& required = {});
// Property name -> the "type", "description" and "default" every branch agrees on.
nlohmann::json RootCommonProperties(const std::vector<nlohmann::json>& branches);
// The branches with each property equal to its common schema replaced by {}.
std::vector<nlohmann::json> DedupedBranches(const nlohmann::json& common, const std::vector<nlohmann::json>& branches);
// One branch's properties with every blanked ({}) common property restored.
nlohmann::json RehydrateBranchProperties(const nlohmann::json& common, const nlohmann::json& properties);

}  // namespace zolt::sessionmcp::catalogue
