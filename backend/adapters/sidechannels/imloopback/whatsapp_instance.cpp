#include "backend/adapters/sidechannels/imloopback/whatsapp_instance.h"

#include <nlohmann/json.hpp>

namespace zolt::sidechannels::imloopback {

nlohmann::ordered_json* FindWhatsAppInstance(nlohmann::ordered_json& settings) {
  nlohmann::ordered_json* at = &settings;
  for (const std::string_view key : {std::string_view("config"), std::string_view("whatsapp"),
                                     std::string_view("instances"), kWhatsAppInstanceName}) {
    if (!at->is_object()) return nullptr;
    const auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at->is_object() ? at : nullptr;
}

}  // namespace zolt::sidechannels::imloopback
