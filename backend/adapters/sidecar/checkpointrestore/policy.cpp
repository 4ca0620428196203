#include "backend/adapters/sidecar/checkpointrestore/policy.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/primitives/canonjson/decode.h"

namespace zolt::sidecar::checkpointrestore {

const Error ErrPolicyUnverified("checkpoint policy reply is unverified");

namespace {

const canonjson::Schema& AckSchema() {
  static const canonjson::Schema schema = canonjson::Schema::Object(
      {{"version"}, {"generation"}, {"enabled"}, {"runtimeInstanceId"}, {"admissionEpoch"}, {"leaseRemainingMs"}});
  return schema;
}

// A missing or null member reads as zero; one of the wrong type fails.
bool Unsigned(const nlohmann::ordered_json& doc, const char* key, std::uint64_t max, std::uint64_t& out) {
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > max) return false;
  out = it->get<std::uint64_t>();
  return true;
}

}  // namespace

std::string EncodePolicyRequest(std::uint64_t generation, bool enabled) {
  return fmt::format(R"({{"version":1,"generation":{},"enabled":{}}})", generation, enabled);
}

Result<PolicyAck> VerifyPolicyAck(std::string_view body, std::uint64_t generation, bool enabled) {
  const auto decoded = canonjson::DecodeStrict(body, {.schema = AckSchema()});
  if (!decoded || !decoded->is_object()) return Fail(ErrPolicyUnverified);
  const nlohmann::ordered_json& doc = *decoded;
  PolicyAck ack;
  std::uint64_t version = 0;
  std::uint64_t lease = 0;
  if (!Unsigned(doc, "version", std::numeric_limits<std::uint32_t>::max(), version) ||
      !Unsigned(doc, "generation", std::numeric_limits<std::uint64_t>::max(), ack.generation) ||
      !Unsigned(doc, "admissionEpoch", std::numeric_limits<std::uint64_t>::max(), ack.admission_epoch) ||
      !Unsigned(doc, "leaseRemainingMs", std::numeric_limits<std::uint32_t>::max(), lease)) {
    return Fail(ErrPolicyUnverified);
  }
  ack.version = static_cast<std::uint32_t>(version);
  ack.lease_remaining_ms = static_cast<std::uint32_t>(lease);
  if (const auto it = doc.find("enabled"); it != doc.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail(ErrPolicyUnverified);
    ack.enabled = it->get<bool>();
  }
  if (const auto it = doc.find("runtimeInstanceId"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(ErrPolicyUnverified);
    ack.runtime_instance_id = it->get<std::string>();
  }

  if (ack.version != 1 || ack.generation != generation || ack.enabled != enabled) return Fail(ErrPolicyUnverified);
  // The instance id names the engine run and ends with the generation and
  // admission epoch it took, so an answer from another run cannot pass.
  const std::string& id = ack.runtime_instance_id;
  const std::string ending = fmt::format(":{}:{}", generation, ack.admission_epoch);
  if (id.size() > 256 || id.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos ||
      id.size() <= ending.size() || !id.ends_with(ending)) {
    return Fail(ErrPolicyUnverified);
  }
  if (enabled ? (ack.admission_epoch == 0 || ack.lease_remaining_ms != kPolicyLeaseMs) : ack.lease_remaining_ms != 0) {
    return Fail(ErrPolicyUnverified);
  }
  return ack;
}

}  // namespace zolt::sidecar::checkpointrestore
