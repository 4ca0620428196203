#pragma once
// The run loop both IM bridges keep while they should run: claim the slot,
// find a working Node runtime, run the child once, wait out the restart delay
// (1, 2, 4, ... 32 units, never reset), again until the start's stop signal
// closes. Blocks; runs on the bridge's background task.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "backend/adapters/sidechannels/imbridges/bridgecore/node_probe.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::sidechannels::bridgecore {

// What one start of a bridge runs.
struct BridgeLaunch {
  std::string node{};               // The runtime that worked last.
  std::filesystem::path dir{};      // The script directory, the child's working directory.
  std::string script{};             // dir/bridge.ts.
  std::string data_dir{};           // The data directory of the bridge's slot.
  std::string secret{};             // The secret of this start.
  std::uint64_t generation = 0;     // The start's number; a newer start makes this one stale.
};

struct BridgeLoopSteps {
  // Claims the slot again; false ends the loop (after `slot_lost`).
  std::function<bool()> claim_slot;
  std::function<void()> slot_lost;
  // A working runtime for the launch; ErrBridgeClosed ends the loop, any
  // other error keeps the last runtime (the step logs it).
  std::function<Result<std::string>()> resolve_node;
  // Runs the child once; returns once it has exited or could not start.
  std::function<void(const BridgeLaunch& launch)> run_once;
  // Before each delay, with the delay.
  std::function<void(std::chrono::milliseconds delay)> exited;
};

// ResolveWorkingNode for a later pass of the loop: a failure other than
// ErrBridgeClosed is logged on `log` as the last runtime being kept.
Result<std::string> ResolveNodeAgain(const std::filesystem::path& dir, BridgeNodeProbes& probes,
                                     const applog::Logger& log);

void RunBridgeLoop(BridgeLaunch launch, const ctx::Context& stop, std::chrono::milliseconds restart_unit,
                   const BridgeLoopSteps& steps);

}  // namespace zolt::sidechannels::bridgecore
