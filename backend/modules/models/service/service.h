#pragma once
// The engine's configuration entries, model list, model router settings and
// agent engines, relayed for the page: each operation registers its request
// id in this domain's registry for 30 s, sends one call to the engine through
// the integration relay and decodes the answer. Every failure is an
// IntegrationError carrying the trimmed request id; nothing is refused before
// the call. Each operation runs under the binding guard
// "IntegrationModelsAPI.<operation>".
//
//   models::Service models(relay.get());
//   auto written = models.PutConfig({.key = "theme", .value = std::nullopt});  // {"key":"theme","value":null}
//
// Thread-safety: any thread; calls block until answered, timed out or
// cancelled. The relay (null: every call fails "unavailable") outlives the
// service.

#include "backend/contract/errors/result.h"
#include "backend/contract/integration/management_records.h"
#include "backend/contract/integration/services.h"
#include "backend/modules/sidecar/kit/kit.h"
#include "backend/modules/sidecar/relay/gateway_http_relay.h"

namespace zolt::models {

class Service final : public integration::ModelsService {
 public:
  explicit Service(sidecar::relay::GatewayHTTPRelay* relay) : store_(relay) {}

  Result<integration::ConfigListResponse> GetConfig(const integration::ModelsReadRequest& request) override;
  // Sends {"key","value"}: the key unchanged, even empty; the value null when
  // the page gave none.
  Result<integration::ConfigWriteResponse> PutConfig(const integration::ConfigWriteRequest& request) override;
  Result<integration::ModelsListResponse> ListModels(const integration::ModelsReadRequest& request) override;
  Result<integration::ModelsReloadResult> ReloadModels(const integration::ModelsReadRequest& request) override;
  Result<integration::RouterSettingsSnapshot> GetRouterSettings(const integration::ModelsReadRequest& request) override;
  // Sends only the members the page gave ({} for none); each tier as
  // {"provider","modelId"}, both always written.
  Result<integration::RouterSettingsWriteResponse> PutRouterSettings(
      const integration::RouterSettingsPatchRequest& request) override;
  // Asks with refresh=1 when `refresh` is set, with no query otherwise.
  Result<integration::EnginesResponse> ListEngines(const integration::EnginesRequest& request) override;

  Result<integration::Empty> CancelRequests(const integration::CancelRequest& request) override;

 private:
  sidecar::kit::RelayStore store_;
};

}  // namespace zolt::models
