#include "standins/engine/maintenance.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "standins/engine/recorder.h"

namespace zolt::standin::engine {
namespace {

constexpr std::string_view kMaintenanceUsage =
    "usage: zolt-cli session-maintenance soft-delete-all --json --operation-id <id>";

struct Script {
  std::int64_t sleep_ms = 0;
  std::optional<std::string> stdout_bytes{};
  int exit_code = 0;
};

std::filesystem::path ScriptPath(const std::filesystem::path& agent_home) {
  return agent_home / "standin-engine" / "maintenance.json";
}

Result<Script> LoadScript(const std::filesystem::path& agent_home) {
  const auto path = ScriptPath(agent_home);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (!std::filesystem::exists(path)) return Script{};
    return Fail(fmt::format("cannot read {}", path.string()));
  }
  std::ostringstream text;
  text << in.rdbuf();
  const nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(fmt::format("{} is not a JSON object", path.string()));
  Script script;
  for (const auto& [key, value] : doc.items()) {
    if (key == "sleep_ms" && value.is_number_integer()) {
      script.sleep_ms = value.get<std::int64_t>();
    } else if (key == "stdout" && value.is_string()) {
      script.stdout_bytes = value.get<std::string>();
    } else if (key == "exit_code" && value.is_number_integer()) {
      script.exit_code = value.get<int>();
    } else {
      return Fail(fmt::format("maintenance key {:?} is unknown or of the wrong type", key));
    }
  }
  return script;
}


}  // namespace

bool IsMaintenanceCommand(const std::vector<std::string>& args) {
  return !args.empty() && args.front() == "session-maintenance";
}

int RunMaintenance(const MaintenanceLaunch& launch) {
  const std::vector<std::string>& args = launch.args;
  if (args.size() != 5 || args[1] != "soft-delete-all" || args[2] != "--json" || args[3] != "--operation-id" ||
      args[4].empty()) {
    fmt::print(stderr, "zolt-cli: unsupported command line\n{}\n", kMaintenanceUsage);
    return 2;
  }
  const std::string& operation_id = args[4];

  Script script;
  if (launch.test_switch) {
    auto recorder = Recorder::Open(launch.agent_home, ::getpid());
    if (!recorder) {
      fmt::print(stderr, "zolt-cli: recording: {}\n", recorder.error().Text());
      return 2;
    }
    if (auto recorded = recorder->RecordLaunch(launch.argv, launch.envp); !recorded) {
      fmt::print(stderr, "zolt-cli: recording: {}\n", recorded.error().Text());
      return 2;
    }
    auto loaded = LoadScript(launch.agent_home);
    if (!loaded) {
      fmt::print(stderr, "zolt-cli: {}\n", loaded.error().Text());
      return 2;
    }
    script = std::move(*loaded);
  }

  if (script.sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(script.sleep_ms));
  std::string out;
  if (script.stdout_bytes) {
    out = *script.stdout_bytes;
  } else {
    const nlohmann::ordered_json receipt = {{"version", 1},           {"operationId", operation_id},
                                            {"completed", 0},         {"skippedActive", 0},
                                            {"failed", 0},            {"incomplete", false}};
    out = receipt.dump() + "\n";
    fmt::print(stderr, "zolt-cli stand-in: canned maintenance receipt; no conversations are kept between runs\n");
  }
  // One write, so the reader sees the bytes as a whole where the pipe allows.
  if (!WriteAll(STDOUT_FILENO, out)) return 1;
  return script.exit_code;
}

}  // namespace zolt::standin::engine
