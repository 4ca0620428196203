#pragma once
// How an entry's configuration says it is switched off, whether that mark
// still has a standing reason, and the reading of its text keys. Plain
// functions; any thread.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zolt::mcpregistry {

struct DisabledStance {
  bool disabled = false;  // False when absent or not a boolean.
  std::string source{};   // "disabledSource", trimmed.
};
DisabledStance DisabledStanceOf(const nlohmann::json& config);

// Disabled with an empty source, or with source "policy" while the server
// block (`blocked`) no longer applies.
bool DisabledIsUnstated(const nlohmann::json& config, bool blocked);

// A "command" that is non-blank text and no "url" text that is non-blank.
bool IsStdioShape(const nlohmann::json& config);

// Removes "disabled" and "disabledSource".
void ClearDisabled(nlohmann::json& config);

// The text under `key` of an object; "" when absent or not text.
std::string TextOf(const nlohmann::json& object, const char* key);
// The texts of a list, other items skipped; empty when not a list.
std::vector<std::string> TextsOf(const nlohmann::json& value);

}  // namespace zolt::mcpregistry
