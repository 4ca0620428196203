#include "backend/appwiring/modules/mcp/mcp.h"

#include <chrono>
#include <memory>
#include <variant>

#include "backend/adapters/gatewayauth/gatewayauth.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/appwiring/modules/mcp/registration.h"
#include "backend/modules/managed-settings/impl/managed_settings.h"
#include "backend/modules/mcp/bundle/bundle_api.h"
#include "backend/modules/officecli/api/officecli_api.h"
#include "backend/modules/session/metaapi/session_meta_api.h"
#include "backend/modules/sessionmcp/agentcontext/agentcontext.h"
#include "backend/modules/sessionmcp/computeruse/computeruse.h"
#include "backend/modules/sessionmcp/pagebridge/session_mcp_bridge.h"
#include "backend/modules/sessionmcp/server/server.h"
#include "backend/modules/sessionmcp/sessiontools/sessiontools.h"

namespace zolt::appwiring::mcp {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;
using sessionmcp::server::SessionMcpServer;

// The engine's address for the session tools, read at each call: the
// supervisor moves it when the engine restarts.
sessionmcp::engineapi::TargetSource EngineTarget(std::weak_ptr<sidecar::Supervisor> weak) {
  return [weak]() -> std::optional<sessionmcp::engineapi::Target> {
    const std::shared_ptr<sidecar::Supervisor> supervisor = weak.lock();
    if (supervisor == nullptr) return std::nullopt;
    const gatewayauth::LoopbackAddress address = gatewayauth::LoopbackTarget(*supervisor);
    return sessionmcp::engineapi::Target{address.base_url, address.token};
  };
}

// The agent-context fence over the engine supervisor; none without one.
std::optional<sessionmcp::agentcontext::RuntimeFence> Fence(std::weak_ptr<sidecar::Supervisor> weak) {
  if (weak.expired()) return std::nullopt;
  return sessionmcp::agentcontext::RuntimeFence{
      .boot_epoch = [weak]() -> std::uint64_t {
        const auto supervisor = weak.lock();
        return supervisor ? supervisor->BootEpoch() : 0;
      },
      .running =
          [weak] {
            const auto supervisor = weak.lock();
            if (supervisor == nullptr) return false;
            const sidecar::SidecarStatus status = supervisor->Status();
            return std::holds_alternative<sidecar::StatusRunning>(status) ||
                   std::holds_alternative<sidecar::StatusRunningAdopted>(status);
          },
  };
}

// The bridges to the page and the session MCP server with the collaborators
// this build has; the tool families that are not built leave their slots
// empty, and their tools answer that they are not available. The app host
// starts the server before the engine spawns.
void BuildSessionMcpServer(Context& context) {
  modulewiring::Runtime& runtime = context.runtime;
  // The page emitter for every bridge made from here on.
  sessionmcp::pagebridge::InstallEmitter(sessionmcp::pagebridge::EmitToPage);
  auto bridge = std::make_shared<sessionmcp::pagebridge::SessionMcpBridge>();
  runtime.session_mcp_bridge.Set(bridge);
  runtime.computer_use_mcp_bridge.Set(std::make_shared<sessionmcp::computeruse::ComputerUseMcpBridge>());

  const std::shared_ptr<managedsettings::ManagedSettings> policy = runtime.policy_core.Get();
  if (policy == nullptr) return;
  SessionMcpServer::Deps deps{.policy = policy.get(),
                              .current_session_id = [bridge] { return bridge->CurrentSessionID(); }};
  if (const std::shared_ptr<modulewiring::BootResult> boot = runtime.boot_result.Get()) deps.agent_dir = boot->agent_dir;
  const std::shared_ptr<sidecar::Supervisor> supervisor = runtime.supervisor.Get();
  if (supervisor != nullptr) {
    deps.caller_identity_sink = [supervisor](std::string_view secret, std::string_view audience,
                                             const std::vector<std::string>& allowlist,
                                             const std::vector<std::string>& fields) {
      supervisor->SetDesktopMcpCallerIdentity(secret, audience, allowlist, fields);
    };
  }
  // The policy object outlives the server: the runtime record holds both for the process.
  auto server = std::make_shared<SessionMcpServer>(std::move(deps));
  sessionmcp::sessiontools::Install(
      *server, {.engine = EngineTarget(supervisor), .meta = runtime.session_meta.Get(), .bridge = bridge});
  // No enterprise hub in this build: the agent-context tools have no sources and refuse.
  auto agent_context = std::make_shared<sessionmcp::agentcontext::AgentContextTools>(Fence(supervisor));
  server->SetCatalogue("agent-context", sessionmcp::agentcontext::AgentContextToolDescriptors);
  server->SetProfileCall("agent-context", [agent_context](const ctx::Context& call, std::string_view name,
                                                          std::string_view arguments) {
    return agent_context->Call(call, name, arguments);
  });
  runtime.session_mcp.Set(std::move(server));
}

// The desktop's MCP registrations with the managed OfficeCLI's route (made
// before the server first serves, so the route is there from the start), the
// managed OfficeCLI API with them as its registrar, and the ".mcpb" bundle
// lanes for the agent home. Without the session MCP server there is no
// registrar and every OfficeCLI registration fails with its reason. The
// bundle lanes' platform is this build's, "linux", where the gate stays
// closed; no bundle store is opened.
void BuildOfficeAndBundle(Context& context) {
  modulewiring::Runtime& runtime = context.runtime;
  std::string agent_dir;
  if (const std::shared_ptr<modulewiring::BootResult> boot = runtime.boot_result.Get()) {
    agent_dir = boot->agent_dir.string();
  }
  // The policy object lives as long as the runtime record.
  const std::shared_ptr<managedsettings::ManagedSettings> policy = runtime.policy_core.Get();
  std::shared_ptr<officecli::ManagedRegistrar> registrar;
  if (const std::shared_ptr<SessionMcpServer> server = runtime.session_mcp.Get(); server != nullptr && policy != nullptr) {
    auto registration = std::make_shared<mcpregistration::Registration>(server, runtime.supervisor.Get(), *policy);
    registrar = mcpregistration::Registration::OfficeRegistrar(registration);
    runtime.mcp_registration.Set(std::move(registration));
  }
  runtime.officecli.Set(officecli::api::NewManagedOfficeAPI({.agent_dir = agent_dir,
                                                             .registrar = std::move(registrar),
                                                             .policy = policy.get(),
                                                             .quit = context.deps.quit_context}));
  runtime.mcp_bundle.Set(std::make_shared<::zolt::mcp::bundle::McpBundleAPI>(
      mcpregistry::McpBundleAPI::Deps{.agent_dir = agent_dir, .goos = "linux", .goarch = "amd64"}));
}

// The Office apply policy of the composition (values not above zero keep the
// server's), then the runtime configuration snapshot of the runtime report;
// the node roster needs the hub account API, which this build does not have.
void InstallRuntimeProviders(Context& context) {
  modulewiring::Runtime& runtime = context.runtime;
  const std::shared_ptr<SessionMcpServer> server = runtime.session_mcp.Get();
  if (server == nullptr) return;
  server->SetOfficeApplyPolicy(context.deps.office_apply_policy.budget, std::chrono::seconds(1),
                               context.deps.office_apply_policy.hard_fail_attempts);
  const std::shared_ptr<runtimecontext::Report> report = runtime.runtime_report.Get();
  if (report == nullptr) return;
  auto fleet = std::make_shared<sessionmcp::fleet::FleetTools>();
  fleet->SetRuntimeSnapshotProvider([report](const ctx::Context& call) { return report->Snapshot(call); });
  sessionmcp::sessiontools::InstallFleet(*server, std::move(fleet));
}

}  // namespace

std::string Module::Name() const { return "mcp"; }

std::vector<Step> Module::Steps() const {
  return {{926, "session MCP server and bridges", BuildSessionMcpServer},
          {946, "MCP account sources, Office and bundle", BuildOfficeAndBundle},
          {1058, "MCP runtime providers and Office apply policy", InstallRuntimeProviders}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.session_mcp_bridge),
          Bound(runtime.computer_use_mcp_bridge),
          Bound(runtime.officecli),
          Bound(runtime.mcp_bundle)};
}

}  // namespace zolt::appwiring::mcp
