#include "backend/modules/sidecar/service/port.h"

#include <utility>

#include "backend/primitives/netproxy/url.h"

namespace zolt::sidecar::service {

bool Status::Serving() const { return kind == kKindRunning || kind == kKindRunningAdopted; }

void to_json(nlohmann::json& out, const Endpoint& endpoint) {
  out = nlohmann::json::object();
  out["http_base"] = endpoint.http_base;
  out["ws_url"] = endpoint.ws_url;
  out["token"] = endpoint.token ? nlohmann::json(*endpoint.token) : nlohmann::json(nullptr);
  if (!endpoint.cache_scope.empty()) out["cache_scope"] = endpoint.cache_scope;
}

std::string HTTPToWS(std::string_view http_base) {
  if (auto url = netproxy::ParseURL(http_base)) {
    url->scheme = url->scheme == "https" ? "wss" : "ws";
    return url->String();
  }
  std::string text(http_base);
  if (auto at = text.find("http"); at != std::string::npos) text.replace(at, 4, "ws");
  return text;
}

namespace {
// Written once by the program's start, before any reader runs.
SupervisorAdapters& Slots() {
  static SupervisorAdapters slots;
  return slots;
}
}  // namespace

void RegisterSupervisorAdapters(SupervisorAdapters adapters) { Slots() = std::move(adapters); }

const SupervisorAdapters& RegisteredSupervisorAdapters() { return Slots(); }

}  // namespace zolt::sidecar::service
