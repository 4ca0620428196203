#pragma once
// Pushes the desktop's memory governance overlay (which memories the user hid
// or pinned, feedback, text overrides) into the running engine, in the
// background. The newest snapshot always wins: one waits at most, and a
// snapshot still waiting is replaced by a newer one unsent. The overlay's
// revision is raised above what the engine already holds, learned from its
// conflict answers, and failed attempts are retried a bounded number of
// times.
//
//   auto publisher = memorygovernance::KernelGovernanceOverlayPublisher(&supervisor);
//   publisher->Publish(overlay_json, revision);   // returns at once
//
// The publisher never reports to its caller. A final failure is logged once
// as the warning "memory governance overlay not accepted by the kernel" with
// `err` (log domain "sidecar_api"); retries and a snapshot dropped after its
// last attempt are silent. The payload is never logged.
//
// Thread-safety: Publish from any thread. One task ("memory-governance-
// overlay-publish") publishes, so overlays reach the engine in the order
// they were queued, one attempt at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zolt::sidecar {
class Supervisor;
}

namespace zolt::sidecar::memorygovernance {

// Whether an engine that serves only "memory_provenance_gate_v1" may take
// overlays (the pre-switch "memory-provenance-gate"). Process-wide; an empty
// function, the start state, reads as off.
void SetMemoryProvenanceGate(std::function<bool()> gate);

// The pacing of the retry loop; tests shorten it.
struct OverlayPublisherTimings {
  std::chrono::nanoseconds retry_wait = std::chrono::seconds(10);
  std::chrono::nanoseconds attempt_timeout = std::chrono::seconds(10);
};

class GovernanceOverlayPublisher {
 public:
  virtual ~GovernanceOverlayPublisher() = default;
  // Queues `payload` (the overlay's JSON) of `revision` in place of any
  // snapshot still waiting.
  virtual void Publish(std::string payload, std::uint64_t revision) = 0;
};

// The publisher over `supervisor` (may be null: the default endpoint), with
// its task started. Dropping the last reference ends the task after the
// attempt in flight; the program keeps it for its whole life.
std::shared_ptr<GovernanceOverlayPublisher> KernelGovernanceOverlayPublisher(
    sidecar::Supervisor* supervisor, OverlayPublisherTimings timings = {});

}  // namespace zolt::sidecar::memorygovernance
