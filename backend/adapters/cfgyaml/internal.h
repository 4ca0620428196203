#pragma once
// Shared by this module's files; not for other modules.

#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/contract/errors/result.h"

namespace zolt::cfgyaml::internal {

// ZOLT_CONFIG_STORE_MAX_BYTES, default 1 MiB, read on every call.
std::int64_t ByteBudget();

bool Blank(std::string_view text);

// A settings root: empty or blank text and JSON null are an empty object;
// numbers become doubles. Errors: "invalid JSON: ..." wrapping ErrInvalidJSON
// (not JSON, or not an object).
Result<nlohmann::json> DecodeRoot(std::string_view body);

// Keys sorted, `<` `>` `&` escaped; compact, or indented by two spaces with a
// final line feed. Error: a value JSON cannot hold (a non-finite number).
Result<std::string> EncodeCompact(const nlohmann::json& value);
Result<std::string> EncodeIndented(const nlohmann::json& value);

// A channel instance whose knowledge binding is tracked.
struct Scope {
  std::string channel;
  std::string instance;
  auto operator<=>(const Scope&) const = default;
};

// Where a binding was read and its compact encoding.
struct BindingValue {
  std::string source;
  std::string encoded;
  bool operator==(const BindingValue&) const = default;
};

struct BindingHistory {
  std::map<Scope, BindingValue> before;
  std::map<Scope, std::uint64_t> revisions;
};

// The stored revisions and current bindings of `store`. Errors:
// ErrInvalidBindingMetadata, ErrInvalidBindingRevisions,
// ErrInvalidRevisionChannel, ErrInvalidBindingRevision, an encoding error.
Result<BindingHistory> CaptureBindingHistory(const nlohmann::json& store);

// Removes "knowledge"."bindingRevisions", and "knowledge" when that leaves it
// empty.
void HideBindingRevisions(nlohmann::json& store);

// Raises the revision of every binding that changed since `history` and
// writes all revisions into `store`. Errors: ErrRevisionAncestorsNeedOwner,
// ErrRevisionsNeedOwner, ErrRevisionExhausted, an encoding error.
Result<void> MaintainBindingHistory(const BindingHistory& history, nlohmann::json& store);

}  // namespace zolt::cfgyaml::internal
