#pragma once
// The program's one native governance host, installed as the engine
// supervisor's authority so that every engine the program starts is governed:
// it receives a launch of its own on its standard input and counts as started
// only after its signed readiness handshake.

#include <filesystem>
#include <memory>

#include "backend/adapters/sidecar/supervisor.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::featureflags {
class FeatureFlagsAPI;
}
namespace zolt::permissions {
class PermissionPolicyAPI;
}

namespace zolt::sessionmcp::server {
class SessionMcpServer;
}

namespace zolt::apphost {

// Installs the host (built on first use; it lives as long as the process) on
// `supervisor`.
void wireRecursiveNativeHost(sidecar::Supervisor& supervisor);

// Gives the host the session import port over `flags` (once per process),
// with the workspace authority that binds imported sessions to folders the
// permission policy lets them read. This build has no confirmation dialog or
// device key, so a confirmation answers "workspace_authority_unavailable"
// without a dialog.
void WireSessionImport(std::shared_ptr<featureflags::FeatureFlagsAPI> flags,
                       std::shared_ptr<permissions::PermissionPolicyAPI> policy, const std::filesystem::path& agent_home);

// Puts the host's routes on a loopback listener before the engine spawns: the
// session MCP server's when `mcp` is given and starts, else one of the host's
// own. When neither listens, a governed engine cannot make contact and fails
// to start rather than run unchecked.
void ServeNativeHost(sessionmcp::server::SessionMcpServer* mcp, const ctx::Context& caller);

}  // namespace zolt::apphost
