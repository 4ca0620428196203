// The page's egress members of the bound engine object: the egress
// gateway's status and restart, and the recent egress decisions.

#include <nlohmann/json.hpp>

#include "backend/modules/sidecar/api/sidecar_api.h"

namespace zolt::sidecar::api {

void to_json(nlohmann::json& out, const EgressGatewayStatusDto& dto) {
  out = nlohmann::json{{"policy_active", dto.policy_active}, {"degraded", dto.degraded}};
}

EgressGatewayStatusDto SidecarAPI::EgressGatewayStatus() const {
  if (!lifecycle_) return {};
  const service::EgressGateway status = lifecycle_->EgressStatus();
  return {.policy_active = status.policy_active, .degraded = status.degraded};
}

Result<EgressGatewayStatusDto> SidecarAPI::EgressGatewayRestart() const {
  if (!lifecycle_) return Fail("sidecar supervisor unavailable");
  Result<void> restarted = lifecycle_->RestartEgressGateway();
  // The status is read after the restart either way; the page gets the
  // restart's error when there is one.
  const EgressGatewayStatusDto status = EgressGatewayStatus();
  if (!restarted) return std::unexpected(std::move(restarted).error());
  return status;
}

sidecar::egress::EgressDiagReport SidecarAPI::EgressRecentDecisions() const {
  if (!lifecycle_) return {};
  return lifecycle_->RecentEgressDecisions();
}

}  // namespace zolt::sidecar::api
