#pragma once
// Small YAML files (config.yaml, auth.yaml, a tool's hosts.yml) read within
// the config store's byte budget, and getters for text values in them. A file
// reads as its top-level mapping as JSON values: mappings become objects with
// text keys, sequences lists, plain scalars null, booleans, numbers (as
// doubles) or texts by their form, and quoted scalars texts. The readers never
// fail: a missing, unreadable, over-budget, empty or malformed file, one that
// is not a mapping, or one with more top-level keys than the entry budget
// gives nothing. Any thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "backend/contract/errors/result.h"
#include "backend/primitives/sys/file.h"

namespace zolt::cfgyaml {

using OpenFunc = std::function<Result<sys::File>(const std::filesystem::path& path)>;

// Opens with the retried open, refusing anything but a regular file.
std::optional<nlohmann::json> ReadYAMLFile(const std::filesystem::path& path);
// Opens with `open`.
std::optional<nlohmann::json> ReadYAMLFileWith(const OpenFunc& open, const std::filesystem::path& path);

// The text at `key` of object `m`, trimmed of white space; empty text when `m`
// is not an object or the value is not a text (numbers and booleans too).
std::string YAMLString(const nlohmann::json& m, std::string_view key);
// YAMLString of m[section].
std::string YAMLNestedString(const nlohmann::json& m, std::string_view section, std::string_view key);
// YAMLString of m[section]["instances"][instance].
std::string YAMLInstanceField(const nlohmann::json& m, std::string_view section, std::string_view instance,
                              std::string_view field);
// The object at `key` of object `m`, or null.
const nlohmann::json* YAMLMap(const nlohmann::json& m, std::string_view key);

}  // namespace zolt::cfgyaml
