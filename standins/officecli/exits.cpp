#include "standins/officecli/exits.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace zolt::standin::officecli {

std::string StartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  if (line.rfind(')') == std::string::npos) return "";
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  return field;
}

int ScriptedExit(const nlohmann::json& knobs, const std::string& command, const std::filesystem::path& state_dir) {
  if (knobs.value("hang_with_child", "") == command) {
    const pid_t child = ::fork();
    if (child == 0) {
      for (;;) ::pause();
    }
    std::ofstream(state_dir / "grandchild.json")
        << nlohmann::json{{"pid", child}, {"start_time", StartTime(child)}}.dump() << "\n";
    for (;;) ::pause();
  }
  const nlohmann::json codes = knobs.value("exit_codes", nlohmann::json::object());
  if (codes.is_object() && codes.contains(command) && codes[command].is_number_integer()) {
    return codes[command].get<int>();
  }
  return -1;
}

}  // namespace zolt::standin::officecli
