#include "standins/engine/imgate.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/primitives/sys/env.h"

namespace zolt::standin::engine {
namespace {

struct Gate {
  std::uint64_t generation = 0;
  bool enabled = true;
  bool operator==(const Gate&) const = default;
};

std::optional<Gate> ReadGate(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (!doc.is_object() || doc.value("schema", 0) != 1 || doc.value("module", "") != "im") return std::nullopt;
  const auto enabled = doc.find("enabled");
  const auto generation = doc.find("generation");
  if (enabled == doc.end() || !enabled->is_boolean() || generation == doc.end() || !generation->is_number_unsigned()) {
    return std::nullopt;
  }
  return Gate{.generation = generation->get<std::uint64_t>(), .enabled = enabled->get<bool>()};
}

void Print(std::string_view line) {
  fmt::print("{}\n", line);
  std::fflush(stdout);
}

std::string GateLine(std::string_view verb, const Gate& gate) {
  return fmt::format("zolt gateway: channels: im module gate {} gen={} state={}", verb, gate.generation,
                     gate.enabled ? "on" : "off");
}

}  // namespace

void StartIMModuleGate(const GatewayState& state) {
  const Behaviour& b = state.behaviour;
  if (b.echo_line) Print(*b.echo_line);
  const std::string path = sys::EnvOr("ZOLT_MANAGED_IM_GATE_FILE", "");
  const bool silent = state.test_switch && b.im_gate_silent;
  if (path.empty()) {
    if (!silent) Print("zolt gateway: channels: im module gate unarmed");
  } else {
    std::optional<Gate> armed = ReadGate(path);
    if (armed && !silent) Print(GateLine("armed", *armed));
    std::thread([path, silent, last = armed]() mutable {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto now = ReadGate(path);
        if (!now || now == last) continue;
        last = now;
        if (!silent) Print(GateLine("applied", *now));
      }
    }).detach();
  }
  if (state.test_switch && b.im_channel_start) Print("\x1b[32mINFO\x1b[0m channels: started channel=slack");
}

}  // namespace zolt::standin::engine
