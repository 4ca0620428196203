#pragma once
// The WhatsApp bridge's configuration in the engine's settings.json
// (config -> whatsapp -> instances -> "desktop-baileys"), its secret, and the
// proxy its traffic goes through. Blocks on the file; any thread.

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/contract/errors/result.h"
#include "backend/primitives/envcontract/envcontract.h"

namespace zolt::sidechannels::whatsappbridge {

// "experimental WhatsApp bridge has not been configured".
extern const Error ErrNotConfigured;

// The instance object; empty when a level on the way is missing or not an
// object. Errors: "read experimental WhatsApp configuration: ...", "parse
// experimental WhatsApp configuration: ...".
Result<nlohmann::ordered_json> ReadWhatsAppBaileysConfig(const std::filesystem::path& agent_home);
// `bridgeSecret` as stored, when a non-blank text. Errors: the read's,
// ErrNotConfigured.
Result<std::string> ReadWhatsAppBaileysBridgeSecret(const std::filesystem::path& agent_home);

// The upstream proxy: the administrator's locked proxy when it is valid (and
// nothing else is read); else the configuration's `proxy.url`, replaced by
// the user's global proxy when `proxy.useGlobal` is the boolean true; when
// that is blank, the first non-empty proxy variable of `env`. Errors: the
// configuration's.
Result<std::string> ChooseWhatsAppUpstreamProxy(const std::filesystem::path& agent_home,
                                                const envcontract::EnvList& env);

struct WhatsAppProxyEnv {
  envcontract::EnvList env{};
  std::function<void()> close = [] {};  // Stops the relay.
};
// `env` with the stashed proxy variables restored, the system's proxy added
// when followed, and ZOLT_WHATSAPP_BAILEYS_PROXY_URL set: the URL of a local
// relay through the chosen upstream, or empty when none is chosen. Errors: the
// choice's, "invalid proxy url", "unsupported proxy scheme", the relay's.
Result<WhatsAppProxyEnv> WhatsAppBaileysProxyEnv(envcontract::EnvList env, const std::filesystem::path& agent_home);

}  // namespace zolt::sidechannels::whatsappbridge
