#pragma once
// How an entry's configuration says it is switched off, and whether that
// mark still has a standing reason. Plain functions; any thread.

#include <string>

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

}  // namespace zolt::mcpregistry
