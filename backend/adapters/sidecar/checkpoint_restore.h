#pragma once
// The supervisor's side of the checkpoint-restore host policy: the gate that
// remembers what the running engine acknowledged, and the timings of its
// publications and renewals.
//
// Thread-safety: every field is guarded by the supervisor's `mu`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::sidecar {

// "checkpoint host policy is unsupported": the running engine answered the
// policy route as one that does not know it.
extern const Error ErrCheckpointPolicyUnsupported;

struct CheckpointRestoreTimings {
  // An acknowledged enabled policy is published again this long after it
  // went out, and a failed publication retried this long after it failed.
  std::chrono::nanoseconds renewal = std::chrono::seconds(5);
  // One synchronisation of the policy, all publications included.
  std::chrono::nanoseconds sync_budget = std::chrono::seconds(5);
  // One checkpoint-restore exchange.
  std::chrono::nanoseconds exchange_budget = std::chrono::seconds(35);
};

// Runs `action` once after `delay`; the returned function stops it.
using CheckpointPolicySchedule =
    std::function<std::function<void()>(std::chrono::nanoseconds delay, std::function<void()> action)>;

// The publication in progress.
struct CheckpointPolicyFlight {
  ctx::Cancelable done = ctx::WithCancel(ctx::Context::Background());
  std::optional<Error> error{};
};

struct CheckpointRestoreGate {
  using Clock = std::chrono::steady_clock;
  std::function<bool()> wanted{};
  std::uint64_t generation = 0;
  std::uint64_t read_revision = 0;
  std::uint64_t ack_generation = 0;
  std::string ack_secret{};
  bool ack_enabled = false;
  std::string unsupported_secret{};
  Clock::time_point renew_at{};
  Clock::time_point ack_until{};
  std::uint64_t renewal_epoch = 0;
  std::function<void()> stop_renewal{};
  CheckpointPolicySchedule schedule{};
  std::shared_ptr<CheckpointPolicyFlight> flight{};
  std::function<void()> trigger{};
};

}  // namespace zolt::sidecar
