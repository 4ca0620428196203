#include "backend/adapters/sidechannels/imbridges/whatsapp/service_env.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>

#include "backend/primitives/ascii/ascii.h"

namespace zolt::sidechannels::whatsappbridge {

namespace {

struct Switch {
  std::string_view key;
  bool fallback;
  std::string_view token;
};
constexpr std::array<Switch, 4> kSwitches = {{{"whatsapp-service-scope", true, "scope"},
                                              {"whatsapp-group-mention", true, "group"},
                                              {"whatsapp-service-digest", true, "digest"},
                                              {"whatsapp-sales-group-digest", false, "salesDigest"}}};

constexpr std::string_view kSwitchesVar = "ZOLT_WHATSAPP_SERVICE_SWITCHES";
constexpr std::string_view kServiceDirVar = "ZOLT_WHATSAPP_SERVICE_DIR";
constexpr std::string_view kWindowVar = "ZOLT_WHATSAPP_RECONNECT_WINDOW_SEC";
constexpr std::string_view kPeerNamesVar = "ZOLT_WHATSAPP_QUOTE_PEER_NAMES";
constexpr std::string_view kQuotesDirVar = "ZOLT_WHATSAPP_QUOTES_DIR";
constexpr std::string_view kKeyStdinVar = "ZOLT_WHATSAPP_QUOTE_SEND_KEY_STDIN";
constexpr std::string_view kPolicyUnavailableVar = "ZOLT_WHATSAPP_SERVICE_POLICY_UNAVAILABLE";
constexpr std::string_view kKeyVar = "ZOLT_WHATSAPP_QUOTE_SEND_KEY";
constexpr std::int64_t kMaxWindowSec = 86400;

envcontract::EnvList Without(envcontract::EnvList env, std::string_view name) {
  std::erase_if(env, [&](const std::string& entry) {
    const auto eq = entry.find('=');
    return eq != std::string::npos && ascii::EqualFold(std::string_view(entry).substr(0, eq), name);
  });
  return env;
}

struct Projection {
  bool ready = false;
};
std::mutex projections_mu;
std::map<std::string, std::shared_ptr<Projection>> projections;  // Guarded by projections_mu.

}  // namespace

envcontract::EnvList SetEnvValue(envcontract::EnvList env, std::string_view name, std::string_view value) {
  env = Without(std::move(env), name);
  env.push_back(std::string(name) + "=" + std::string(value));
  return env;
}

std::vector<std::string> ServiceSwitches(const WhatsAppServiceHooks& hooks) {
  std::vector<std::string> tokens;
  if (!hooks.pre_switch) return tokens;
  for (const Switch& s : kSwitches) {
    if (hooks.pre_switch(s.key, s.fallback)) tokens.emplace_back(s.token);
  }
  return tokens;
}

envcontract::EnvList WithServiceEnv(envcontract::EnvList env, const WhatsAppServiceHooks& hooks,
                                    const std::vector<std::string>& tokens, bool snapshot_failed,
                                    std::string_view service_dir, std::string_view quotes_dir,
                                    std::string_view quote_key) {
  for (std::string_view name : {kSwitchesVar, kServiceDirVar, kPolicyUnavailableVar, kWindowVar, kPeerNamesVar,
                                kQuotesDirVar, kKeyStdinVar, kKeyVar}) {
    env = Without(std::move(env), name);
  }
  if (!tokens.empty()) {
    std::string joined;
    for (const std::string& token : tokens) joined += (joined.empty() ? "" : ",") + token;
    env = SetEnvValue(std::move(env), kSwitchesVar, joined);
    env = SetEnvValue(std::move(env), kServiceDirVar, service_dir);
  }
  if (hooks.pre_switch && hooks.reconnect_window_sec && hooks.pre_switch("whatsapp-reconnect-window", false)) {
    const std::int64_t window = hooks.reconnect_window_sec();
    if (window >= 0 && window <= kMaxWindowSec) env = SetEnvValue(std::move(env), kWindowVar, std::to_string(window));
  }
  if (hooks.pre_switch && hooks.pre_switch("whatsapp-quote-draft", false)) {
    env = SetEnvValue(std::move(env), kPeerNamesVar, std::string(service_dir) + "/peer-names.v1.json");
    if (hooks.pre_switch("whatsapp-quote-approve-send", false) && !quote_key.empty()) {
      env = SetEnvValue(std::move(env), kQuotesDirVar, quotes_dir);
      env = SetEnvValue(std::move(env), kKeyStdinVar, "1");
    }
  }
  if (!tokens.empty() && snapshot_failed) env = SetEnvValue(std::move(env), kPolicyUnavailableVar, "1");
  return env;
}

std::function<void(const std::optional<Error>&)> BeginWhatsAppServiceProjection(std::string service_dir) {
  auto record = std::make_shared<Projection>();
  {
    const std::lock_guard held(projections_mu);
    projections[service_dir] = record;
  }
  return [service_dir = std::move(service_dir), record](const std::optional<Error>& result) {
    if (result) return;
    const std::lock_guard held(projections_mu);
    auto it = projections.find(service_dir);
    if (it != projections.end() && it->second == record) it->second = std::make_shared<Projection>(Projection{true});
  };
}

bool WhatsAppServiceStateReady(const std::string& service_dir) {
  const std::lock_guard held(projections_mu);
  auto it = projections.find(service_dir);
  return it != projections.end() && it->second->ready;
}

void ForgetWhatsAppServiceProjection(const std::string& service_dir) {
  const std::lock_guard held(projections_mu);
  projections.erase(service_dir);
}

}  // namespace zolt::sidechannels::whatsappbridge
