#include "standins/engine/private_control.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

namespace zolt::standin::engine {
namespace {

// The engine's acknowledgement of a host checkpoint policy: the policy
// echoed, this run's instance id ending with the generation and admission
// epoch, and the full lease for an enabled policy.
Reply PolicyAck(const Request& request) {
  const auto policy = nlohmann::json::parse(request.body, nullptr, false);
  if (!policy.is_object() || !policy.value("generation", nlohmann::json()).is_number_unsigned() ||
      !policy.value("enabled", nlohmann::json()).is_boolean()) {
    return Reply::Error(400, "invalid_request", "malformed host policy", false);
  }
  const std::uint64_t generation = policy["generation"];
  const bool enabled = policy["enabled"];
  const std::uint64_t epoch = enabled ? generation : 0;
  const nlohmann::json ack = {{"version", 1},
                              {"generation", generation},
                              {"enabled", enabled},
                              {"runtimeInstanceId", "standin-" + std::to_string(::getpid()) + ":" +
                                                        std::to_string(generation) + ":" + std::to_string(epoch)},
                              {"admissionEpoch", epoch},
                              {"leaseRemainingMs", enabled ? 15000 : 0}};
  return Reply::Json(200, ack.dump());
}

Handler Guarded(const char* header, const char* env_name, bool policy = false) {
  // Read once: the desktop hands the secret over at spawn and never changes it.
  const char* value = std::getenv(env_name);
  const std::string secret = value != nullptr ? value : "";
  return [header, secret, policy](const Request& request) {
    const auto presented = request.Header(header);
    if (secret.empty() || !presented || *presented != secret) {
      return Reply::Error(401, "unauthorized", "missing or wrong private control credential", false);
    }
    if (policy) return PolicyAck(request);
    return Reply::Json(200, "{}");
  };
}

}  // namespace

void RegisterPrivateControlRoutes(RouteTable& table) {
  const Handler assistant = Guarded("x-zolt-assistant-credential", "ZOLT_ASSISTANT_CONTROL_SECRET");
  const Handler restore = Guarded("x-zolt-code-restore-credential", "ZOLT_CODE_RESTORE_HOST_POLICY_TOKEN");
  table.Add({.method = "POST", .pattern = "/api/internal/assistant/v1/control", .handler = assistant,
             .access = Access::kOpen});
  table.Add({.method = "PUT", .pattern = "/_desktop/code-restore/v1",
             .handler = Guarded("x-zolt-code-restore-credential", "ZOLT_CODE_RESTORE_HOST_POLICY_TOKEN", true),
             .access = Access::kOpen});
  table.Add({.method = "POST", .pattern = "/_desktop/code-restore/v1", .handler = restore, .access = Access::kOpen});
}

}  // namespace zolt::standin::engine
