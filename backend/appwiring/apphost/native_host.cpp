#include "backend/appwiring/apphost/native_host.h"

#include <chrono>
#include <memory>
#include <mutex>

#include "backend/adapters/nativehost/listener.h"
#include "backend/adapters/nativehost/service.h"
#include "backend/adapters/nativehost/wire.h"
#include "backend/adapters/workspaceauthority/service.h"
#include "backend/modules/permissions/api/permission_policy_api.h"
#include "backend/modules/sessionimport/confirm.h"
#include "backend/modules/sessionimport/evaluator.h"
#include "backend/modules/sessionimport/journal.h"
#include "backend/modules/sessionimport/lease.h"
#include "backend/modules/sessionimport/port.h"
#include "backend/modules/sessionmcp/server/server.h"
#include "backend/primitives/applog/logger.h"

namespace zolt::apphost {
namespace {

// Never destroyed: launches handed to supervisors refer to the service, and
// supervisor tasks may outlive every App of the process.
const std::shared_ptr<nativehost::Service>& ProcessNativeHost() {
  static const auto* service = new std::shared_ptr<nativehost::Service>(
      // Recursive governance is on for every engine of this program.
      nativehost::WireRecursiveNativeHost({.options = {}, .recursive_enabled = [] { return true; }, .identity = {}})
          .service);
  return *service;
}

// The host's own listener, for a program without a session MCP server; kept
// for the process's life like the host.
void ServeAlone() {
  static std::mutex mu;
  static nativehost::Listener* listener = nullptr;
  const std::lock_guard lock(mu);
  if (listener != nullptr) return;
  auto started = nativehost::Listener::Start(*ProcessNativeHost(), {});
  if (!started) {
    applog::For("nativehost").Error("native host listener failed", {{"err", started.error()}});
    return;
  }
  listener = started->release();
}

}  // namespace

void wireRecursiveNativeHost(sidecar::Supervisor& supervisor) {
  supervisor.SetNativeHostAuthority(ProcessNativeHost());
}

void WireSessionImport(std::shared_ptr<featureflags::FeatureFlagsAPI> flags,
                       std::shared_ptr<permissions::PermissionPolicyAPI> policy, const std::filesystem::path& agent_home) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // The install's device-scope hash is not available in this build.
    auto port = sessionimport::NewSessionImportPort(std::move(flags), [] { return std::string(); });
    workspaceauthority::Options options;
    options.confirm = [](const ctx::Context& context, const workspaceauthority::ConfirmRequest& request) {
      return sessionimport::ConfirmImportedWorkspace(context, request, sessionimport::WindowDialog());
    };
    options.runtime_lease = sessionimport::WorkspaceRuntimeLease(agent_home, std::chrono::seconds(1));
    options.allowed = sessionimport::FolderAllowed(
        sessionimport::WithModuleSkillAccess(policy ? permissions::NativeEvaluator(policy) : nativehost::Evaluator()));
    port->SetWorkspacePort(std::make_shared<workspaceauthority::Service>(std::move(options)));
    // Imports are recorded in the desktop's own journal: no governed audit
    // sink exists in this build.
    sessionimport::SetDurableSessionImport(
        std::make_shared<sessionimport::JournalAudit>(agent_home / "desktop" / "session-import-audit.json"));
    ProcessNativeHost()->SetSessionImportPort(std::move(port));
  });
}

void ServeNativeHost(sessionmcp::server::SessionMcpServer* mcp, const ctx::Context& caller) {
  if (mcp != nullptr) {
    mcp->SetNativeHost(ProcessNativeHost().get());
    auto serving = mcp->Start(caller);
    if (serving) return;
    applog::For("nativehost").Error("session MCP server start failed; the native host listens alone",
                                    {{"err", serving.error()}});
    mcp->SetNativeHost(nullptr);
  }
  ServeAlone();
}

}  // namespace zolt::apphost
