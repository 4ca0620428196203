#pragma once
// The WhatsApp instance that the IM channel connection writes into the
// engine's settings when WhatsApp is linked:
//   config -> whatsapp -> instances -> "desktop-baileys"
// an object with `transport` "baileys", `listenAddr` (the WhatsApp webhook
// address) and `bridgeSecret`, among others. Pure; any thread.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zolt::sidechannels::imloopback {

inline constexpr std::string_view kWhatsAppInstanceName = "desktop-baileys";

// The instance inside the decoded settings when it is an object; null when
// it or any object on the way to it is absent or of another kind.
nlohmann::ordered_json* FindWhatsAppInstance(nlohmann::ordered_json& settings);

}  // namespace zolt::sidechannels::imloopback
