#include "standins/engine/consent.h"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>
// Parse failures come back as values, not exceptions.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include "backend/primitives/sys/env.h"

namespace zolt::standin::engine {
namespace {

constexpr std::array<std::string_view, 5> kFields = {"share_outflow", "accept_inflow", "accept_tasks",
                                                     "accept_hub_tasks", "dispatch_tasks"};

struct Reading {
  std::string source{};
  std::map<std::string, bool> locked{};  // Field -> locked value.
};

Reading ReadLocks(const std::string& path) {
  Reading reading;
  if (path.empty()) return reading;
  toml::parse_result parsed = toml::parse_file(path);
  if (!parsed) return reading;
  reading.source = parsed["source"].value_or(std::string());
  if (const auto* locked = parsed["locked"].as_table()) {
    for (const auto field : kFields) {
      if (auto value = (*locked)[field].value<bool>()) reading.locked[std::string(field)] = *value;
    }
  }
  return reading;
}

std::optional<std::int64_t> ModTimeNs(const std::filesystem::path& path) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The engine's consent state: the last reading, and the time of `swarm.toml`
// it was taken at. Route handlers run on the gateway's one thread.
struct Consent {
  std::string path{};
  std::filesystem::path config{};
  bool reloads = true;
  std::optional<std::int64_t> config_time{};
  Reading reading{};

  // A new time of `swarm.toml` is the engine's signal to read the locks again.
  void Refresh() {
    if (path.empty() || !reloads) return;
    const auto now = ModTimeNs(config);
    if (!now || now == config_time) return;
    config_time = now;
    reading = ReadLocks(path);
  }
};

}  // namespace

void RegisterSwarmConsentRoute(RouteTable& table, const GatewayState& state) {
  auto consent = std::make_shared<Consent>();
  consent->path = sys::EnvOr("ZOLT_MANAGED_CONSENT_FILE", "");
  consent->config = state.agent_home / "swarm.toml";
  consent->reloads = !(state.test_switch && state.behaviour.consent_ignore_reload);
  consent->config_time = ModTimeNs(consent->config);
  consent->reading = ReadLocks(consent->path);
  table.Add({.method = "GET", .pattern = "/api/swarm/consent", .handler = [consent](const Request&) {
               consent->Refresh();
               const Reading& reading = consent->reading;
               nlohmann::ordered_json body = nlohmann::ordered_json::object();
               nlohmann::ordered_json locked = nlohmann::ordered_json::object();
               nlohmann::ordered_json values = nlohmann::ordered_json::object();
               for (const auto field : kFields) {
                 const auto it = reading.locked.find(std::string(field));
                 body[std::string(field)] = it != reading.locked.end() && it->second;
                 if (it != reading.locked.end()) {
                   locked[std::string(field)] = true;
                   values[std::string(field)] = it->second;
                 }
               }
               body["write_semantics"] = "replace";
               if (!consent->path.empty()) {
                 body["managed"] = {{"source", reading.source}, {"locked", locked}, {"locked_values", values}};
               }
               body["standin"] = "canned";
               return Reply::Json(200, body.dump());
             }});
}

}  // namespace zolt::standin::engine
