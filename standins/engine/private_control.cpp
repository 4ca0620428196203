#include "standins/engine/private_control.h"

#include <cstdlib>
#include <string>

namespace zolt::standin::engine {
namespace {

Handler Guarded(const char* header, const char* env_name) {
  // Read once: the desktop hands the secret over at spawn and never changes it.
  const char* value = std::getenv(env_name);
  const std::string secret = value != nullptr ? value : "";
  return [header, secret](const Request& request) {
    const auto presented = request.Header(header);
    if (secret.empty() || !presented || *presented != secret) {
      return Reply::Error(401, "unauthorized", "missing or wrong private control credential", false);
    }
    return Reply::Json(200, "{}");
  };
}

}  // namespace

void RegisterPrivateControlRoutes(RouteTable& table) {
  const Handler assistant = Guarded("x-zolt-assistant-credential", "ZOLT_ASSISTANT_CONTROL_SECRET");
  const Handler restore = Guarded("x-zolt-code-restore-credential", "ZOLT_CODE_RESTORE_HOST_POLICY_TOKEN");
  const Handler computer = Guarded("x-zolt-computer-use-credential", "ZOLT_CU_GOVERNANCE_SECRET");
  table.Add({.method = "POST", .pattern = "/api/internal/assistant/v1/control", .handler = assistant,
             .access = Access::kOpen});
  table.Add({.method = "PUT", .pattern = "/_desktop/code-restore/v1", .handler = restore, .access = Access::kOpen});
  table.Add({.method = "POST", .pattern = "/_desktop/code-restore/v1", .handler = restore, .access = Access::kOpen});
  table.Add({.method = "POST", .pattern = "/api/internal/computer-use/v1/control", .handler = computer,
             .access = Access::kOpen});
}

}  // namespace zolt::standin::engine
