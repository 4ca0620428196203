#include "backend/modules/extensions/service/service.h"

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/modules/sidecar/managementrelay/call.h"
#include "backend/modules/sidecar/sessionrelay/route.h"

namespace zolt::extensions {
namespace {

using namespace std::chrono_literals;
using integration::Json;
using sidecar::managementrelay::Blank;
using sidecar::managementrelay::Guard;
using sidecar::managementrelay::InvalidArgument;
using sidecar::managementrelay::Relay;

constexpr std::string_view kLabel = "IntegrationExtensionsAPI.";

std::string ExtensionRoute(std::string_view name, std::string_view tail = "") {
  return "/api/extensions/" + sidecar::sessionrelay::PathSegment(name) + std::string(tail);
}

// One call about the extension `name`, refused when the name is blank.
template <typename R>
Result<R> Named(sidecar::kit::RelayStore& store, std::string_view operation, std::string_view name,
                std::string_view request_id, std::chrono::nanoseconds limit, std::string_view verb,
                std::string_view tail, std::optional<std::string> body = std::nullopt) {
  return Guard<R>(kLabel, operation, [&]() -> Result<R> {
    if (Blank(name)) return Fail(InvalidArgument("name is required", request_id));
    return Relay<R>(store, request_id, limit, verb, ExtensionRoute(name, tail), std::move(body));
  });
}

}  // namespace

Result<integration::ExtensionsListResponse> Service::ListExtensions(const integration::ExtensionsReadRequest& request) {
  return Guard<integration::ExtensionsListResponse>(kLabel, "ListExtensions", [&] {
    return Relay<integration::ExtensionsListResponse>(store_, request.request_id, 20s, "GET", "/api/extensions");
  });
}

Result<integration::ExtensionToggleResponse> Service::SetExtensionEnabled(
    const integration::ExtensionToggleRequest& request) {
  return Named<integration::ExtensionToggleResponse>(store_, "SetExtensionEnabled", request.name, request.request_id,
                                                     20s, "POST", "",
                                                     integration::DumpJson(Json{{"enabled", request.enabled}}));
}

Result<integration::ExtensionMutationResponse> Service::DeleteExtension(const integration::ExtensionNameRequest& request) {
  return Named<integration::ExtensionMutationResponse>(store_, "DeleteExtension", request.name, request.request_id, 20s,
                                                       "DELETE", "");
}

Result<integration::ExtensionReloadResponse> Service::ReloadExtension(const integration::ExtensionNameRequest& request) {
  return Named<integration::ExtensionReloadResponse>(store_, "ReloadExtension", request.name, request.request_id, 30s,
                                                     "POST", "/reload");
}

Result<integration::ExtensionSettingsResponse> Service::GetExtensionSettings(
    const integration::ExtensionNameRequest& request) {
  return Named<integration::ExtensionSettingsResponse>(store_, "GetExtensionSettings", request.name,
                                                       request.request_id, 30s, "GET", "/settings");
}

Result<integration::ExtensionSettingsUpdateResponse> Service::PutExtensionSettings(
    const integration::ExtensionSettingsUpdateRequest& request) {
  return Named<integration::ExtensionSettingsUpdateResponse>(
      store_, "PutExtensionSettings", request.name, request.request_id, 30s, "PUT", "/settings",
      integration::DumpJson(Json{{"values", request.values.Get()}}));
}

Result<integration::ExtensionBulkDisableResponse> Service::BulkDisableExtensions(
    const integration::ExtensionsReadRequest& request) {
  return Guard<integration::ExtensionBulkDisableResponse>(kLabel, "BulkDisableExtensions", [&] {
    return Relay<integration::ExtensionBulkDisableResponse>(store_, request.request_id, 30s, "POST",
                                                            "/api/extensions/_actions/bulk-disable");
  });
}

Result<integration::Empty> Service::CancelRequests(const integration::CancelRequest& request) {
  return sidecar::managementrelay::Cancel(store_, kLabel, request);
}

}  // namespace zolt::extensions
