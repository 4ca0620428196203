#include "backend/adapters/sidecar/computeruse/contract.h"

#include <algorithm>
#include <array>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "backend/primitives/ctx/context.h"

namespace zolt::sidecar::computeruse {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 6> kKnownCodes = {"busy",         "expired",      "stale_owner",
                                                         "unsupported",  "unauthorized", "invalid_request"};
constexpr std::string_view kNamespace = "computer-use.";

// The engine's namespaced codes and the names the desktop keeps for them.
std::string_view MappedCode(std::string_view code) {
  if (!code.starts_with(kNamespace)) return {};
  const std::string_view bare = code.substr(kNamespace.size());
  for (const std::string_view known : kKnownCodes) {
    if (bare == known) return known;
  }
  return {};
}

// A JSON text member, or empty when absent or of another type.
std::string TextOf(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<ComputerUseFact> DecodeFact(const json& value) {
  if (!value.is_object()) return Fail(Error("computer-use fact is not an object"));
  ComputerUseFact fact;
  const auto sequence = value.find("sequence");
  if (sequence != value.end() && !sequence->is_null()) {
    if (!sequence->is_number_unsigned()) return Fail(Error("computer-use fact sequence is not an unsigned integer"));
    fact.sequence = sequence->get<std::uint64_t>();
  }
  for (const auto& [key, field] : {std::pair{"session_id", &fact.session_id}, std::pair{"operation_id", &fact.operation_id},
                                   std::pair{"activation", &fact.activation}, std::pair{"mode", &fact.mode},
                                   std::pair{"kind", &fact.kind}}) {
    const auto it = value.find(key);
    if (it == value.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(Error(std::string("computer-use fact ") + key + " is not a string"));
    *field = it->get<std::string>();
  }
  return fact;
}

Result<bool> BoolOf(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return false;
  if (!it->is_boolean()) return Fail(Error(std::string("computer-use reply ") + key + " is not a boolean"));
  return it->get<bool>();
}

// The first JSON value of `text`, as the engine's replies are read: whatever
// follows it is not looked at.
Result<json> FirstValue(std::string_view text) {
  std::istringstream in{std::string(text)};
  json value;
  try {
    in >> value;
  } catch (const json::exception& e) {
    return Fail(Error(std::string("decode computer-use reply: ") + e.what()));
  }
  return value;
}

std::string CodeOf(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_object()) return {};
  const std::string code = TextOf(value, "code");
  if (const std::string_view mapped = MappedCode(code); !mapped.empty()) return std::string(mapped);
  if (code.starts_with(kNamespace)) {
    const auto details = value.find("details");
    return details != value.end() && details->is_object() ? TextOf(*details, "legacyCode") : std::string();
  }
  return code;
}

}  // namespace

std::string EncodeWire(const WireRecord& wire) {
  json out = {{"producer_id", wire.producer_id},
              {"owner_key", wire.owner_key},
              {"session_id", wire.session_id},
              {"operation_id", wire.operation_id},
              {"command", wire.command}};
  if (wire.command == "prepare") {
    for (const auto& [key, value] : {std::pair{"mode", &wire.mode}, std::pair{"revision", &wire.revision},
                                     std::pair{"expected_activation", &wire.expected_activation},
                                     std::pair{"workstation_id", &wire.workstation_id}}) {
      if (!value->empty()) out[key] = *value;
    }
  } else if (wire.command == "exchange") {
    out["activation"] = wire.activation;
    out["renewal_sequence"] = wire.renewal;
    out["ack_sequence"] = wire.ack;
  }
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<ComputerUseReply> DecodeReply(std::string_view body) {
  const json value = TRY(FirstValue(body));
  if (!value.is_object()) return Fail(Error("decode computer-use reply: not an object"));
  ComputerUseReply reply;
  const auto producer = value.find("producer_id");
  if (producer != value.end() && !producer->is_null()) {
    if (!producer->is_string()) return Fail(Error("computer-use reply producer_id is not a string"));
    reply.producer_id = producer->get<std::string>();
  }
  const auto activation = value.find("activation");
  if (activation != value.end() && !activation->is_null()) {
    if (!activation->is_string()) return Fail(Error("computer-use reply activation is not a string"));
    reply.activation = activation->get<std::string>();
  }
  reply.active = TRY(BoolOf(value, "active"));
  reply.resources_released = TRY(BoolOf(value, "resources_released"));
  reply.gap = TRY(BoolOf(value, "gap"));
  const auto facts = value.find("facts");
  if (facts != value.end() && !facts->is_null()) {
    if (!facts->is_array()) return Fail(Error("computer-use reply facts is not a list"));
    for (const json& fact : *facts) reply.facts.push_back(TRY(DecodeFact(fact)));
  }
  return reply;
}

std::string RefusalCode(std::string_view json_value) {
  const auto value = FirstValue(json_value);
  return value ? CodeOf(*value) : std::string();
}

std::string RefusalKind(std::string_view body) {
  const auto value = FirstValue(body.substr(0, std::min(body.size(), kRefusalPrefix)));
  if (!value) return "refused";
  const std::string code = CodeOf(*value);
  for (const std::string_view known : kKnownCodes) {
    if (code == known) return "refused_" + code;
  }
  return "refused";
}

std::string ComputerUseHeldError::Text() const {
  if (code == kReleasing) return code + ": this conversation's previous computer control is still finishing; allow again shortly";
  return code + ": another conversation still holds computer control; stop it there, then allow again";
}

Error ChannelError(Error cause, std::string kind, int status) {
  return errors::Make<ComputerUseChannelError>(std::move(cause), std::move(kind), status);
}

Error UncertainChannelError(Error cause, std::string kind, int status) {
  return errors::Make<ComputerUseUncertainError>(ChannelError(std::move(cause), std::move(kind), status));
}

bool ComputerUseUnresponsive(const Error& err) { return errors::As<ComputerUseUncertainError>(err) != nullptr; }

FailureKind ComputerUseFailureKind(const Error& err) {
  const auto* channel = errors::As<ComputerUseChannelError>(err);
  FailureKind out = channel != nullptr ? FailureKind{channel->kind, channel->status} : FailureKind{"local", 0};
  if (errors::Is(err, ctx::ErrDeadlineExceeded)) out.kind = "deadline";
  return out;
}

}  // namespace zolt::sidecar::computeruse
