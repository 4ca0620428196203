#pragma once
// Test-only: a bridge's pidfile once its run task has written it. The task
// records the child just after starting it, which can be a moment after the
// child already answers on its port.

#include <chrono>
#include <filesystem>
#include <string_view>
#include <thread>

#include "backend/adapters/sidechannels/bridgerecords/bridge_pidfile.h"

namespace zolt::sidechannels::bridgerecords {

inline Result<BridgePidfile> AwaitBridgePidfile(const std::filesystem::path& agent_home, std::string_view name) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    Result<BridgePidfile> record = ReadBridgePidfile(agent_home, name);
    if (record || std::chrono::steady_clock::now() > deadline) return record;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace zolt::sidechannels::bridgerecords
