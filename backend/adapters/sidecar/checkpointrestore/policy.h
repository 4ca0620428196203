#pragma once
// The host policy the desktop publishes on the code-restore route: whether
// checkpoint restore is enabled on this device, under a generation number,
// and the engine's acknowledgement of it.
//
// Thread-safety: pure functions.

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"

namespace zolt::sidecar::checkpointrestore {

// The lease an engine grants an enabled policy, in milliseconds.
inline constexpr std::uint32_t kPolicyLeaseMs = 15000;

struct PolicyAck {
  std::uint32_t version = 0;
  std::uint64_t generation = 0;
  bool enabled = false;
  std::string runtime_instance_id{};
  std::uint64_t admission_epoch = 0;
  std::uint32_t lease_remaining_ms = 0;
};

// "checkpoint policy reply is unverified"
extern const Error ErrPolicyUnverified;

// {"version":1,"generation":<generation>,"enabled":<enabled>}
[[nodiscard]] std::string EncodePolicyRequest(std::uint64_t generation, bool enabled);

// The acknowledgement in `body` of the policy {generation, enabled}: strict
// JSON of the six acknowledgement keys, echoing the policy, naming the engine
// instance that took it, and granting the full lease to an enabled policy and
// none to a disabled one. Otherwise ErrPolicyUnverified.
[[nodiscard]] Result<PolicyAck> VerifyPolicyAck(std::string_view body, std::uint64_t generation, bool enabled);

}  // namespace zolt::sidecar::checkpointrestore
