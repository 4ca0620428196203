#include "backend/adapters/sidechannels/imbridges/whatsapp/whatsapp_config.h"

#include "backend/adapters/sidecar/providerproxy/inject.h"
#include "backend/adapters/sidecar/providerproxy/router.h"
#include "backend/adapters/sidecar/providerproxy/selection.h"
#include "backend/adapters/sidecar/spawnenv/authkeys.h"
#include "backend/adapters/sidecar/spawnenv/base_env.h"
#include "backend/adapters/sidechannels/imbridges/whatsapp/service_env.h"
#include "backend/adapters/sidechannels/imloopback/whatsapp_instance.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/fsretry/fsretry.h"

namespace zolt::sidechannels::whatsappbridge {

const Error ErrNotConfigured = errors::New("experimental WhatsApp bridge has not been configured");

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

}  // namespace

Result<Json> ReadWhatsAppBaileysConfig(const fs::path& agent_home) {
  auto data = sidecar::spawnenv::ReadBoundedConfigFileWith(fsretry::Open, agent_home / "settings.json",
                                                           sidecar::spawnenv::ConfigStoreByteBudget(), "settings.json");
  if (!data) return Fail(errors::Wrap(data.error(), "read experimental WhatsApp configuration"));
  Json settings = Json::parse(*data, nullptr, /*allow_exceptions=*/false);
  if (!settings.is_object()) {
    return Fail(errors::Wrap(Error("settings.json is not a JSON object"), "parse experimental WhatsApp configuration"));
  }
  const Json* instance = imloopback::FindWhatsAppInstance(settings);
  return instance ? *instance : Json::object();
}

Result<std::string> ReadWhatsAppBaileysBridgeSecret(const fs::path& agent_home) {
  const Json config = TRY(ReadWhatsAppBaileysConfig(agent_home));
  const auto it = config.find("bridgeSecret");
  if (it == config.end() || !it->is_string() || ascii::TrimSpace(it->get_ref<const std::string&>()).empty()) {
    return Fail(ErrNotConfigured);
  }
  return it->get<std::string>();
}

Result<std::string> ChooseWhatsAppUpstreamProxy(const fs::path& agent_home, const envcontract::EnvList& env) {
  if (auto [locked, ok] = sidecar::providerproxy::governedLockedProxy(); ok) return locked;
  const Json config = TRY(ReadWhatsAppBaileysConfig(agent_home));
  std::string choice;
  if (const auto proxy = config.find("proxy"); proxy != config.end() && proxy->is_object()) {
    if (const auto url = proxy->find("url"); url != proxy->end() && url->is_string()) choice = url->get<std::string>();
    if (const auto global = proxy->find("useGlobal");
        global != proxy->end() && global->is_boolean() && global->get<bool>()) {
      choice = sidecar::providerproxy::readProviderGlobalProxy(agent_home);
    }
  }
  if (ascii::TrimSpace(choice).empty()) {
    choice = sidecar::providerproxy::firstNonEmptyEnvValue(
        env, {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy"});
  }
  return choice;
}

Result<WhatsAppProxyEnv> WhatsAppBaileysProxyEnv(envcontract::EnvList env, const fs::path& agent_home) {
  env = sidecar::spawnenv::RestoreStashedProxyEnv(std::move(env));
  if (sidecar::providerproxy::FollowSystemProxyEnabled(agent_home)) {
    env = sidecar::providerproxy::injectSystemProxyEnv(std::move(env));
  }
  const std::string choice = TRY(ChooseWhatsAppUpstreamProxy(agent_home, env));
  WhatsAppProxyEnv out;
  std::string relay_url;
  if (!ascii::TrimSpace(choice).empty()) {
    TRY(sidecar::providerproxy::parseProviderProxyURL(choice));
    auto relay = sidecar::providerproxy::providerProxyRouter::newFixedProviderProxyRouter(ascii::TrimSpace(choice));
    auto url = relay->ensureStarted();
    if (!url) {
      relay->close();
      return Fail(url.error());
    }
    relay_url = *url;
    out.close = [relay] { relay->close(); };
  }
  out.env = SetEnvValue(std::move(env), "ZOLT_WHATSAPP_BAILEYS_PROXY_URL", relay_url);
  return out;
}

}  // namespace zolt::sidechannels::whatsappbridge
