#include "backend/appwiring/modules/mcp/mcp.h"

#include <memory>

#include "backend/adapters/sidecar/supervisor.h"
#include "backend/modules/managed-settings/impl/managed_settings.h"
#include "backend/modules/sessionmcp/server/server.h"

namespace zolt::appwiring::mcp {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;
using sessionmcp::server::SessionMcpServer;

// The session MCP server with the collaborators this build has; the tool
// families that are not built leave their slots empty, and their tools
// answer that they are not available. The app host starts it before the
// engine spawns.
void BuildSessionMcpServer(Context& context) {
  modulewiring::Runtime& runtime = context.runtime;
  const std::shared_ptr<managedsettings::ManagedSettings> policy = runtime.policy_core.Get();
  if (policy == nullptr) return;
  SessionMcpServer::Deps deps{.policy = policy.get()};
  if (const std::shared_ptr<modulewiring::BootResult> boot = runtime.boot_result.Get()) deps.agent_dir = boot->agent_dir;
  if (const std::shared_ptr<sidecar::Supervisor> supervisor = runtime.supervisor.Get()) {
    deps.caller_identity_sink = [supervisor](std::string_view secret, std::string_view audience,
                                             const std::vector<std::string>& allowlist,
                                             const std::vector<std::string>& fields) {
      supervisor->SetDesktopMcpCallerIdentity(secret, audience, allowlist, fields);
    };
  }
  // The policy object outlives the server: the runtime record holds both for the process.
  runtime.session_mcp.Set(std::make_shared<SessionMcpServer>(std::move(deps)));
}

}  // namespace

std::string Module::Name() const { return "mcp"; }

std::vector<Step> Module::Steps() const {
  return {{926, "session MCP server and bridges", BuildSessionMcpServer},
          {946, "MCP account sources, Office and bundle", modulewiring::NotInThisBuild},
          {1058, "MCP runtime providers and Office apply policy", modulewiring::NotInThisBuild}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.session_mcp_bridge),
          Bound(runtime.computer_use_mcp_bridge),
          Bound(runtime.officecli),
          Bound(runtime.mcp_bundle)};
}

}  // namespace zolt::appwiring::mcp
