#pragma once
// The engine's extensions, relayed for the page: list, enable or disable,
// delete, reload, read and write their settings, and disable them all at
// once. Each operation that names an extension refuses a blank name ("name
// is required") before anything is sent, registers its request id in this
// domain's registry for its time limit (20 s to list, toggle and delete,
// 30 s otherwise), sends one call through the integration relay and decodes
// the answer. Names go into the route untrimmed, escaped as one path
// segment. An answer with ok false is a result, not an error. Every failure
// is an IntegrationError carrying the trimmed request id. Each operation
// runs under the binding guard "IntegrationExtensionsAPI.<operation>".
//
//   extensions::Service extensions(relay.get());
//   auto toggled = extensions.SetExtensionEnabled({.name = "my ext", .enabled = false});
//
// Thread-safety: any thread; calls block until answered, timed out or
// cancelled. The relay (null: every call fails "unavailable") outlives the
// service.

#include "backend/contract/errors/result.h"
#include "backend/contract/integration/addon_records.h"
#include "backend/contract/integration/services.h"
#include "backend/modules/sidecar/kit/kit.h"
#include "backend/modules/sidecar/relay/gateway_http_relay.h"

namespace zolt::extensions {

class Service final : public integration::ExtensionsService {
 public:
  explicit Service(sidecar::relay::GatewayHTTPRelay* relay) : store_(relay) {}

  Result<integration::ExtensionsListResponse> ListExtensions(const integration::ExtensionsReadRequest& request) override;
  // Sends {"enabled"}.
  Result<integration::ExtensionToggleResponse> SetExtensionEnabled(
      const integration::ExtensionToggleRequest& request) override;
  Result<integration::ExtensionMutationResponse> DeleteExtension(const integration::ExtensionNameRequest& request) override;
  Result<integration::ExtensionReloadResponse> ReloadExtension(const integration::ExtensionNameRequest& request) override;
  Result<integration::ExtensionSettingsResponse> GetExtensionSettings(
      const integration::ExtensionNameRequest& request) override;
  // Sends {"values"}, null when the page gave none.
  Result<integration::ExtensionSettingsUpdateResponse> PutExtensionSettings(
      const integration::ExtensionSettingsUpdateRequest& request) override;
  // Sends no body.
  Result<integration::ExtensionBulkDisableResponse> BulkDisableExtensions(
      const integration::ExtensionsReadRequest& request) override;

  Result<integration::Empty> CancelRequests(const integration::CancelRequest& request) override;

 private:
  sidecar::kit::RelayStore store_;
};

}  // namespace zolt::extensions
