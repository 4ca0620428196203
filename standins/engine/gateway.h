#pragma once
// `gateway start --foreground`: writes the engine's files in the agent home,
// serves the gateway on loopback and runs until SIGTERM or SIGINT (or a
// test-behaviour exit).

#include <cstdint>
#include <filesystem>
#include <string>

#include "standins/engine/behaviour.h"
#include "standins/engine/recorder.h"
#include "standins/engine/routes.h"

namespace zolt::standin::engine {

struct GatewayOptions {
  std::filesystem::path agent_home{};
  std::string version{};
  Behaviour behaviour{};  // Defaults unless the test switch is on.
  bool test_switch = false;
  std::string bind_text{};  // ZOLT_GATEWAY_BIND as given.
  std::uint16_t default_port = 9700;
  Recorder* recorder = nullptr;  // Null without the test switch.
  Clock::time_point process_start{};
  std::int64_t process_start_unix_ms = 0;  // The same moment on the wall clock.
};

// Blocks until the gateway stops; returns the process's exit code. Progress
// goes to standard output, one line per step, which is the engine log.
int RunGateway(GatewayOptions options);

}  // namespace zolt::standin::engine
