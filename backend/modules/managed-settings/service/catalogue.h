#pragma once
// The policy catalogue: every top-level key that the administrator's managed
// settings file and the organisation's enforced layer may set to govern a
// feature, with its category, the kind of value it takes and the default
// reported when nothing governs it. Fixed at build time; any thread.

#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zolt::managedsettings {

// The kind of JSON value a key takes. A whole number must be whole and at
// least 1 to be used (ResolvePositiveWhole).
enum class Kind { kBool, kText, kTextList, kObject, kWhole };

struct PolicyDef {
  std::string_view key;
  std::string_view category;
  Kind kind;
  std::string_view default_json;  // The reported default, as JSON ("null" for none).
  bool enforced;                  // The program acts on the key.
  bool governance_rungs_only;     // A value from the enterprise defaults alone is inert.
  std::string_view desc;
  // The feature the running engine advertises when it reads the key itself
  // (empty for all keys but one), the descriptions used while it does, and
  // the test of whether the engine can apply a value.
  std::string_view kernel_read_feature;
  std::string_view desc_while_kernel_reads;
  std::string_view desc_while_kernel_ignores;
  bool (*kernel_read_value)(const nlohmann::json& value);
  std::string_view direction;  // "deny" for every key.

  nlohmann::json Default() const { return nlohmann::json::parse(default_json); }
};

// The 99 governed keys in catalogue order (the governance digest walks them
// in this order).
std::span<const PolicyDef> PolicyCatalogue();
// The entry of `key` (compared exactly), or null for a key the catalogue does
// not know.
const PolicyDef* FindPolicyDef(std::string_view key);
// Categories in report order; "other" holds keys the catalogue does not know.
std::span<const std::string_view> PolicyCategories();

// True when `value` is text naming an embedder the engine can pin: trimmed,
// ASCII only, and lower-cased one of auto, local, hash, gemini, openai, vertex,
// hub.
bool KernelReadsMemoryEmbedder(const nlohmann::json& value);

}  // namespace zolt::managedsettings
