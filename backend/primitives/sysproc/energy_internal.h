#pragma once
// The energy tier operations the process tree calls, and the pieces tests
// reach directly. Not for other modules.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/primitives/sysproc/energy.h"

namespace zolt::sysproc::internal {

// A process to change: its pid and start time (0: identity not checked).
struct EnergyTarget {
  int pid = 0;
  std::int64_t created = 0;
};

// Registers a tree's tier while its root has not yet run its first
// instruction, demoting the root (and starting its descendant sweep) when the
// tier is background and the profile is "auto".
void ApplyEnergyTier(bool background, const std::string& label, int pid, std::int64_t created);
// Removes the registration of `tier` when it still belongs to `pid` (or pid
// is 0 or less) and stops its sweep. Priorities are not restored.
void ForgetEnergyTier(const EnergyTier& tier, int pid);

// Nice 19, SCHED_IDLE and idle I/O for every thread of the target, or, as far
// as possible, none of it.
Result<void> ApplyBackground(EnergyTarget target);
// Nice 0, SCHED_OTHER and the default I/O class for every thread.
Result<void> ReleaseBackground(EnergyTarget target);
// The verified descendants of a root; empty on any failure or when the pid
// now names another process.
std::vector<EnergyTarget> EnergyDescendants(int pid, std::int64_t created);
// One sweep pass over the descendants of a demoted root, with the sweep's
// attempt marks (pid -> 1, 2: failures so far; -1: demoted).
void SweepEnergyDescendants(const std::string& label, int pid, std::int64_t created, std::map<int, int>& marks);

// Back to the state at start: profile "auto", empty roster, sweeps stopped.
void ResetEnergyForTest();
// The sweep's first delay and period (400 ms and 30 s); zero restores them.
void SetEnergySweepIntervalsForTest(std::chrono::nanoseconds first, std::chrono::nanoseconds every);

}  // namespace zolt::sysproc::internal
