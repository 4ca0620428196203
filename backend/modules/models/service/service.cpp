#include "backend/modules/models/service/service.h"

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/modules/sidecar/managementrelay/call.h"
#include "backend/modules/sidecar/sessionrelay/route.h"

namespace zolt::models {
namespace {

using namespace std::chrono_literals;
using integration::Json;
using sidecar::managementrelay::Guard;
using sidecar::managementrelay::Relay;

constexpr std::string_view kLabel = "IntegrationModelsAPI.";
constexpr auto kLimit = 30s;

// A tier of the page's patch as the engine reads it: both members written,
// a missing or non-text one as "".
Json TierPatch(const Json& tier) {
  const auto text = [&](const char* key) -> std::string {
    if (!tier.is_object()) return "";
    const auto found = tier.find(key);
    return found != tier.end() && found->is_string() ? found->get<std::string>() : "";
  };
  return Json{{"provider", text("provider")}, {"modelId", text("modelId")}};
}

}  // namespace

Result<integration::ConfigListResponse> Service::GetConfig(const integration::ModelsReadRequest& request) {
  return Guard<integration::ConfigListResponse>(kLabel, "GetConfig", [&] {
    return Relay<integration::ConfigListResponse>(store_, request.request_id, kLimit, "GET", "/api/config");
  });
}

Result<integration::ConfigWriteResponse> Service::PutConfig(const integration::ConfigWriteRequest& request) {
  return Guard<integration::ConfigWriteResponse>(kLabel, "PutConfig", [&] {
    const Json body = {{"key", request.key}, {"value", request.value ? Json(*request.value) : Json(nullptr)}};
    return Relay<integration::ConfigWriteResponse>(store_, request.request_id, kLimit, "PUT", "/api/config",
                                                   integration::DumpJson(body));
  });
}

Result<integration::ModelsListResponse> Service::ListModels(const integration::ModelsReadRequest& request) {
  return Guard<integration::ModelsListResponse>(kLabel, "ListModels", [&] {
    return Relay<integration::ModelsListResponse>(store_, request.request_id, kLimit, "GET", "/api/models");
  });
}

Result<integration::ModelsReloadResult> Service::ReloadModels(const integration::ModelsReadRequest& request) {
  return Guard<integration::ModelsReloadResult>(kLabel, "ReloadModels", [&] {
    return Relay<integration::ModelsReloadResult>(store_, request.request_id, kLimit, "POST", "/api/models/reload");
  });
}

Result<integration::RouterSettingsSnapshot> Service::GetRouterSettings(const integration::ModelsReadRequest& request) {
  return Guard<integration::RouterSettingsSnapshot>(kLabel, "GetRouterSettings", [&] {
    return Relay<integration::RouterSettingsSnapshot>(store_, request.request_id, kLimit, "GET",
                                                      "/api/settings/router");
  });
}

Result<integration::RouterSettingsWriteResponse> Service::PutRouterSettings(
    const integration::RouterSettingsPatchRequest& request) {
  return Guard<integration::RouterSettingsWriteResponse>(kLabel, "PutRouterSettings", [&] {
    Json body = Json::object();
    if (request.enabled) body["enabled"] = *request.enabled;
    if (request.defaultTier) body["defaultTier"] = *request.defaultTier;
    if (request.hardPinAfterPlan) body["hardPinAfterPlan"] = *request.hardPinAfterPlan;
    if (request.historyCapacity) body["historyCapacity"] = *request.historyCapacity;
    if (!request.tiers.IsAbsent()) {
      Json tiers = Json::object();
      for (const auto& [name, tier] : request.tiers.Get().items()) tiers[name] = TierPatch(tier);
      body["tiers"] = std::move(tiers);
    }
    if (const auto& summary = request.compactionSummary) {
      Json compaction = {{"mode", summary->mode}};
      if (summary->tier) compaction["tier"] = *summary->tier;
      if (summary->provider) compaction["provider"] = *summary->provider;
      if (summary->modelId) compaction["modelId"] = *summary->modelId;
      body["compactionSummary"] = std::move(compaction);
    }
    return Relay<integration::RouterSettingsWriteResponse>(store_, request.request_id, kLimit, "PUT",
                                                           "/api/settings/router", integration::DumpJson(body));
  });
}

Result<integration::EnginesResponse> Service::ListEngines(const integration::EnginesRequest& request) {
  return Guard<integration::EnginesResponse>(kLabel, "ListEngines", [&] {
    const std::string route =
        sidecar::sessionrelay::Query().Text("refresh", request.refresh ? "1" : "").On("/api/engines");
    return Relay<integration::EnginesResponse>(store_, request.request_id, kLimit, "GET", route);
  });
}

Result<integration::Empty> Service::CancelRequests(const integration::CancelRequest& request) {
  return sidecar::managementrelay::Cancel(store_, kLabel, request);
}

}  // namespace zolt::models
