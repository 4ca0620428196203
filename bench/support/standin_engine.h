#pragma once
// The engine stand-in supervised for a benchmark: on a free loopback port of
// its own, over `agent_home`, running before the first iteration. A bench
// that includes this links the supervisor and the loopback-port primitive.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "backend/adapters/sidecar/supervisor.h"
#include "backend/primitives/loopbackport/loopbackport.h"
#include "bench/support/die.h"

namespace zolt::bench {

// `scriptable`: with the stand-in's test switch, for benches that script
// its answers.
inline std::unique_ptr<sidecar::Supervisor> RunningStandinEngine(const std::filesystem::path& agent_home,
                                                                bool scriptable = false) {
  ::setenv("ZOLT_CLI_BIN", ZOLT_ENGINE_STANDIN, 1);
  if (scriptable) {
    ::setenv("ZOLT_STANDIN_TEST", "1", 1);
  } else {
    ::unsetenv("ZOLT_STANDIN_TEST");
  }
  const std::optional<int> port = loopbackport::PickUnused();
  if (!port) Die("no free loopback port");
  ::setenv("ZOLT_TEST_DEFAULT_GATEWAY_PORT", std::to_string(*port).c_str(), 1);
  std::unique_ptr<sidecar::Supervisor> supervisor = sidecar::Supervisor::New(agent_home);
  if (!supervisor->Start() || !supervisor->WaitForRunning(std::chrono::seconds(60))) {
    Die("the engine did not reach running");
  }
  return supervisor;
}

}  // namespace zolt::bench
