#include "backend/adapters/sidechannels/imbridges/bridgecore/bridge_loop.h"

#include "backend/adapters/sidechannels/imbridges/bridgecore/bridge_run.h"
#include "backend/adapters/sidechannels/imbridges/bridgecore/node_probe.h"

namespace zolt::sidechannels::bridgecore {

Result<std::string> ResolveNodeAgain(const std::filesystem::path& dir, BridgeNodeProbes& probes,
                                     const applog::Logger& log) {
  auto node = ResolveWorkingNode(dir, [&](const std::string& n) { return probes.Probe(n); });
  if (!node && !errors::Is(node.error(), ErrBridgeClosed)) {
    log.Warn("no working node runtime this attempt; keeping last-known and backing off", {{"err", node.error()}});
  }
  return node;
}

void RunBridgeLoop(BridgeLaunch launch, const ctx::Context& stop, std::chrono::milliseconds restart_unit,
                   const BridgeLoopSteps& steps) {
  RestartDelay delay(restart_unit);
  while (!stop.Done()) {
    if (!steps.claim_slot()) {
      steps.slot_lost();
      return;
    }
    auto node = steps.resolve_node();
    if (node) {
      launch.node = *node;
    } else if (errors::Is(node.error(), ErrBridgeClosed)) {
      return;
    }
    if (stop.Done()) return;
    steps.run_once(launch);
    if (stop.Done()) return;
    steps.exited(delay.Current());
    if (stop.WaitFor(delay.Current())) return;
    delay.Advance();
  }
}

}  // namespace zolt::sidechannels::bridgecore
