#include "backend/contract/integration/config_read.h"

#include <fmt/format.h>

#include "backend/contract/integration/describe.h"
#include "backend/contract/integration/records.h"

namespace zolt::integration {

using describe::Field;

const Error ErrGatewayCapabilityPending = errors::New("gateway capability pending authorization");

GatewayCapabilityPendingError::GatewayCapabilityPendingError(int status_code, std::string code)
    : status_code(status_code), code(std::move(code)), sentinel_(ErrGatewayCapabilityPending) {}

std::string GatewayCapabilityPendingError::Text() const {
  return fmt::format("gateway config read failed: HTTP {}: {} ({})", status_code, sentinel_.Text(), code);
}

std::optional<Error> GatewayDenialFromBody(int status, std::string_view body) {
  if (status != 403 || body.empty()) return std::nullopt;
  auto parsed = ParseJson(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto code = parsed->find("code");
  if (code == parsed->end() || !code->is_string()) return std::nullopt;
  const std::string trimmed(TrimSpace(code->get_ref<const std::string&>()));
  if (trimmed != "capability_not_granted" && trimmed != "policy_locked") return std::nullopt;
  return errors::Make<GatewayCapabilityPendingError>(403, trimmed);
}

const RecordDescriptor& ConfigEntry::Descriptor() {
  static const RecordDescriptor d{"ConfigEntry",
                                  {
                                      Field<&ConfigEntry::key>("key"),
                                      Field<&ConfigEntry::value>("value"),
                                      Field<&ConfigEntry::source>("source"),
                                      Field<&ConfigEntry::env_var>("env_var"),
                                      Field<&ConfigEntry::redacted>("redacted"),
                                  }};
  return d;
}

Result<std::vector<ConfigEntry>> ParseConfigEntries(std::string_view body) {
  const Json value = TRY(ParseJson(body));
  const Json* list = &value;
  if (value.is_object()) {
    // An object without `entries` falls through to the list decoder and fails there.
    if (const auto entries = value.find("entries"); entries != value.end()) list = &*entries;
  }
  std::vector<ConfigEntry> out;
  if (list->is_null()) return out;
  TRY(describe::Codec<std::vector<ConfigEntry>>::Decode(*list, out, {.record = "ConfigEntry list", .key = ""}));
  return out;
}

}  // namespace zolt::integration
