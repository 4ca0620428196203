#pragma once
// What the engine module's service layer reads of the engine's configuration
// route: the refusal of a read that waits for a capability grant or is locked
// by policy, and the entries of the configuration listing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/contract/integration/codec.h"

namespace zolt::integration {

// "gateway capability pending authorization"
extern const Error ErrGatewayCapabilityPending;

// The engine refused a configuration read until a capability is granted, or
// because policy locks it. Text: "gateway config read failed: HTTP <status>:
// gateway capability pending authorization (<code>)". Matches
// ErrGatewayCapabilityPending: callers test for the sentinel.
struct GatewayCapabilityPendingError final : ErrorNode {
  GatewayCapabilityPendingError(int status_code, std::string code);
  int status_code;
  std::string code;  // The engine's code, trimmed.

  std::string Text() const override;
  std::span<const Error> Unwrap() const override { return {&sentinel_, 1}; }

 private:
  Error sentinel_;
};

// The refusal in an answer, or nullopt: only for status 403 whose body is a
// JSON object with a text `code` that is "capability_not_granted" or
// "policy_locked" once trimmed. Never fails.
std::optional<Error> GatewayDenialFromBody(int status, std::string_view body);

// One configuration entry as the engine lists it (also the entries of
// ConfigListResponse, management_records.h).
struct ConfigEntry {
  std::string key{};
  std::optional<std::string> value{};    // Null when absent.
  std::string source{};
  std::optional<std::string> env_var{};  // Null when absent.
  bool redacted = false;
  static const RecordDescriptor& Descriptor();
};

// The entries of a configuration listing: an object whose `entries` holds
// them (null: none), or the bare list. Any other body fails with the
// decoder's error. Never absent: no entries give an empty list.
Result<std::vector<ConfigEntry>> ParseConfigEntries(std::string_view body);

}  // namespace zolt::integration
