#pragma once
// The engine's maintenance mode:
//   zolt-cli session-maintenance soft-delete-all --json --operation-id <id>
// The stand-in keeps no conversations between runs, so its receipt reports
// nothing handled: {"version":1,"operationId":<id>,"completed":0,
// "skippedActive":0,"failed":0,"incomplete":false} on standard output, and a
// note on standard error that the answer is canned.
//
// With the test switch the run records its launch like every run of the
// stand-in (recorder.h) and follows `<agent home>/standin-engine/maintenance.json`
// when it exists, all keys optional:
//   {"sleep_ms": <ms to wait before answering>,
//    "stdout": <the exact bytes to print instead of the receipt>,
//    "exit_code": <the exit code, 0 by default>}

#include <filesystem>
#include <string>
#include <vector>

namespace zolt::standin::engine {

struct MaintenanceLaunch {
  std::vector<std::string> args{};     // After the program name.
  std::vector<std::string> argv{};     // The whole command line, for the recording.
  std::filesystem::path agent_home{};
  bool test_switch = false;
  char** envp = nullptr;
};

// Whether `args` asks for the maintenance mode (its first word).
bool IsMaintenanceCommand(const std::vector<std::string>& args);

// Runs the mode; returns the exit code (2 for a malformed command line or
// knob file).
int RunMaintenance(const MaintenanceLaunch& launch);

}  // namespace zolt::standin::engine
