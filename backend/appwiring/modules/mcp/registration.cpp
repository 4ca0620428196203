#include "backend/appwiring/modules/mcp/registration.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <string>

#include "backend/adapters/gatewayauth/gatewayauth.h"
#include "backend/adapters/mcpregistry/client/client.h"
#include "backend/adapters/mcpregistry/client/registrar.h"
#include "backend/adapters/mcpregistry/orphans/orphans.h"
#include "backend/adapters/mcpregistry/profiles/profiles.h"
#include "backend/adapters/mcpregistry/round/round.h"
#include "backend/adapters/mcpregistry/seeds/seeds.h"
#include "backend/adapters/mcpregistry/sweep/sweep.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/modules/sessionmcp/catalogue/catalogue.h"
#include "backend/modules/sessionmcp/gates/gates.h"
#include "backend/modules/sessionmcp/officebridge/officebridge.h"
#include "backend/modules/sessionmcp/server/server.h"

namespace zolt::appwiring::mcpregistration {
namespace {

using sessionmcp::server::SessionMcpServer;

std::string ProfileURL(const SessionMcpServer& server, std::string_view name) {
  if (name == "zolt-sessions") return server.URL();
  if (name == "computer-use") return server.ComputerUseURL();
  if (name == "image-generation") return server.ImageGenerationURL();
  if (name == "chart-generation") return server.ChartGenerationURL();
  if (name == "speech-generation") return server.SpeechGenerationURL();
  if (name == "zolt-browser") return server.BrowserPaneURL();
  if (name == "agent-context") return server.AgentContextURL();
  return "";
}

Result<void> SelfCheck(const SessionMcpServer& server, const ctx::Context& call, std::string_view name) {
  if (name == "computer-use") return server.LocalComputerUseSelfCheck(call);
  if (name == "image-generation") return server.LocalImageGenerationSelfCheck(call);
  if (name == "chart-generation") return server.LocalChartGenerationSelfCheck(call);
  if (name == "speech-generation") return server.LocalSpeechGenerationSelfCheck(call);
  if (name == "zolt-browser") return server.LocalBrowserPaneSelfCheck(call);
  return server.LocalSelfCheck(call);
}

}  // namespace

struct Registration::Parts {
  std::shared_ptr<SessionMcpServer> server;
  std::weak_ptr<sidecar::Supervisor> supervisor;
  sessionmcp::gates::Gates gates;
  mcpregistry::Registry registry;
  mcpregistry::ProfileRegistrar profiles;
  mcpregistry::Seeds seeds;
  mcpregistry::PolicySweep sweep;
  sessionmcp::officebridge::OfficeBridge office;

  Parts(std::shared_ptr<SessionMcpServer> s, std::weak_ptr<sidecar::Supervisor> sup, managedsettings::ManagedSettings& policy)
      : server(std::move(s)),
        supervisor(std::move(sup)),
        gates(policy),
        registry({.target = [weak = supervisor]() -> Result<mcpregistry::Target> {
                    const std::shared_ptr<sidecar::Supervisor> live = weak.lock();
                    if (live == nullptr) return Fail(mcpregistry::ErrEndpointNotConfigured);
                    const gatewayauth::LoopbackAddress address = gatewayauth::LoopbackTarget(*live);
                    return mcpregistry::Target{address.base_url, address.token};
                  },
                  .blocked = [this](std::string_view name) { return gates.ServerBlockedByPolicy(name); }}),
        profiles(registry, Local()),
        seeds(registry, Seeding()),
        sweep(registry, {}, [this](std::string_view name, const nlohmann::json& config) {
          return profiles.IsDesktopMinted(name, config);
        }),
        office(*server, {.registry = &registry, .sweep = &sweep}) {}

  mcpregistry::LocalProfiles Local() {
    SessionMcpServer* raw = server.get();
    return {.has_server = [raw] { return raw->HasServer(); },
            .ensure_local_serving = [raw](const ctx::Context& call) { return raw->EnsureLocalServing(call); },
            .url = [raw](std::string_view name) { return ProfileURL(*raw, name); },
            .self_check = [raw](const ctx::Context& call, std::string_view name) { return SelfCheck(*raw, call, name); },
            .sessions_auto_approve =
                [] {
                  std::vector<mcpregistry::ToolFacts> facts;
                  for (const auto& tool : sessionmcp::catalogue::McpToolDescriptors()) {
                    facts.push_back({.name = tool.name, .annotated = true, .read_only = tool.read_only});
                  }
                  return mcpregistry::SessionMcpAutoApproveTools(facts);
                },
            .builtin_urls =
                [raw] {
                  const sessionmcp::BuiltinURLs urls = raw->BuiltinLoopbackURLs();
                  return std::map<std::string, std::string>(urls.begin(), urls.end());
                }};
  }

  mcpregistry::SeedDeps Seeding() {
    // No verified bundle store in this build: every seed reads "not seeded".
    return {.payload = [](std::string_view) { return std::optional<mcpregistry::Launch>(); }};
  }
};

Registration::Registration(std::shared_ptr<SessionMcpServer> server, std::weak_ptr<sidecar::Supervisor> supervisor,
                           managedsettings::ManagedSettings& policy)
    : parts_(std::make_unique<Parts>(std::move(server), std::move(supervisor), policy)) {
  mcpregistry::InstallOrphanProcessPort(mcpregistry::ProcOrphanPort());
}

Registration::~Registration() = default;

bool Registration::RunRound(const ctx::Context& quit) {
  Parts& p = *parts_;
  const mcpregistry::GatewayBootRegistrar registrar{
      // Lets go of the supervisor between slices and ends soon after the app quits.
      .wait_ready =
          [weak = p.supervisor, quit](std::chrono::nanoseconds left) {
            return sidecar::WaitForRunningUntil(weak, quit, left);
          },
      .deadline = std::chrono::system_clock::now() + std::chrono::seconds(300),
      .interval = std::chrono::seconds(1),
      .hard_fail_attempts = 5,
      .stop_error = sessionmcp::server::ErrSessionMcpStopped()};
  const ctx::Context& c = quit;
  const auto agent_context_seed = [](const mcpregistry::ListEntry& entry) {
    return entry.url.find("/mcp/agent-context/") != std::string::npos;
  };
  const mcpregistry::RoundPlan plan{
      .groups = {{{"session-mcp", [&] { return p.profiles.EnsureRegistered(c); }},
                  {"computer-use-mcp", [&] { return p.profiles.EnsureComputerUseRegistered(c); }},
                  {"chart-generation-mcp", [&] { return p.profiles.EnsureChartGenerationRegistered(c); }},
                  {"agent-context-mcp-unregister",
                   [&] { return p.registry.EnsureSeedUnregistered(c, "agent-context-mcp", "agent-context", agent_context_seed); }}},
                 {{"playwright-mcp", [&] { return p.seeds.EnsurePlaywrightRegistered(c); }}},
                 {{"pdf-mcp", [&] { return p.seeds.EnsurePDFRegistered(c); }},
                  {"officecli-legacy-heal", [&] { return p.office.EnsureLegacyOfficecliCommandHealed(c); }}}},
      .sweep = mcpregistry::LabelledStep{"mcp-policy-sweep", [&] { return p.sweep.EnsurePolicySweep(c); }},
      .reap_orphans = true};
  return mcpregistry::RunRegistrationRound(quit, p.registry, registrar, plan).deferred;
}

Result<void> Registration::UnregisterBuiltinsBestEffort(const ctx::Context& call) {
  return parts_->profiles.UnregisterBuiltinsBestEffort(call);
}

std::shared_ptr<officecli::ManagedRegistrar> Registration::OfficeRegistrar(
    const std::shared_ptr<Registration>& registration) {
  return {registration, &registration->parts_->office};
}

}  // namespace zolt::appwiring::mcpregistration
