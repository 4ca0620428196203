#include "backend/modules/system/credentials/credentials.h"

#include "backend/modules/sidecar/gatewaysecret/gateway_secret.h"
#include "backend/primitives/applog/logger.h"

namespace zolt::system::credentials {

void HardenStoredCredentials(const std::filesystem::path& agent_home) {
  const secretfile::SweepResult swept = sidecar::gatewaysecret::HardenStoredGatewaySecret(agent_home);
  const applog::Logger log = applog::For("app");
  if (swept.err) {
    log.Warn("stored credential could not be restricted to its owner", {{"owner", "gateway token"}, {"err", *swept.err}});
  } else if (swept.repaired > 0) {
    log.Info("stored credential restricted to its owner", {{"owner", "gateway token"}, {"files", swept.repaired}});
  }
}

}  // namespace zolt::system::credentials
