#include "backend/appwiring/boot/integrationwire/integration_wire.h"

#include <optional>
#include <string>
#include <utility>

#include "backend/adapters/gatewayauth/gatewayauth.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/modules/sidecar/api/sidecar_api.h"
#include "backend/modules/sidecar/relay/integration_relay.h"
#include "backend/modules/sidecar/service/port.h"

namespace zolt::appwiring::integrationwire {
namespace {

session::SessionCommandAPI::Options CommandPlaneOptions(sidecar::relay::GatewayHTTPRelay* relay,
                                                        const IntegrationWire::Options& options) {
  return {
      .relay = relay,
      // Asked at every call: a switch turned on after boot counts at once.
      .enabled =
          [switches = options.pre_switches] {
            return switches != nullptr && switches->Enabled(session::kUnifiedSessionEventStream, false);
          },
      .ports = {.local_id = [supervisor = options.supervisor] { return LocalID(supervisor.get()); },
                .remote = [source = options.remote] { return Remote(source); }},
  };
}

}  // namespace

std::string LocalID(const sidecar::Supervisor* supervisor) {
  if (supervisor == nullptr) return "";
  const sidecar::service::SupervisorAdapters& adapters = sidecar::service::RegisteredSupervisorAdapters();
  const sidecar::service::Endpoint endpoint = adapters.endpoint ? adapters.endpoint(supervisor) : sidecar::service::Endpoint{};
  return gatewayauth::EndpointID(endpoint.http_base);
}

session::RemoteGateway Remote(const RemoteEndpointSource& source) {
  if (!source) return {};
  const std::shared_ptr<session::SessionCommandRemoteEndpoint> endpoint = source();
  if (endpoint == nullptr) return {};
  return endpoint->CurrentEndpoint();
}

IntegrationWire::IntegrationWire(Options options, session::title::BuiltTitleMutation title)
    : title_relay_(std::move(title.relay)),
      session_title_(std::move(title.mutation)),
      relay_(sidecar::relay::NewIntegrationRelay(options.supervisor.get())),
      session_command_(CommandPlaneOptions(relay_.get(), options)),
      session_(relay_.get(), session_title_.get()),
      timeline_(relay_.get()),
      session_import_(relay_.get()),
      plans_(relay_.get()),
      memory_(relay_.get(),
              [](std::string_view name, bool fallback) { return session::PreSwitchEnabled(name, fallback); }),
      evolution_(relay_.get()),
      extensions_(relay_.get()),
      mcp_(relay_.get()),
      skills_(relay_.get()),
      models_(relay_.get()),
      misc_(relay_.get()),
      swarm_(relay_.get()),
      im_(relay_.get()) {
  if (options.sidecar == nullptr) return;
  // SetServices drops any member that names the facade itself, so it can
  // never forward to itself.
  options.sidecar->SetServices({.session = &session_,
                                .timeline = &timeline_,
                                .session_import = &session_import_,
                                .memory = &memory_,
                                .evolution = &evolution_,
                                .extensions = &extensions_,
                                .mcp = &mcp_,
                                .skills = &skills_,
                                .models = &models_,
                                .plans = &plans_,
                                .misc = &misc_,
                                .swarm = &swarm_,
                                .im = &im_});
}

std::shared_ptr<IntegrationWire> IntegrationWire::New(Options options) {
  // The facade keeps raw pointers to the services: it must not outlive the
  // wire, which the runtime record holds for the life of the process.
  // The title mutation opens its relay before the integration relay.
  session::title::BuiltTitleMutation title =
      session::title::NewSessionTitleMutation(options.supervisor.get(), std::move(options.title_ports));
  return std::shared_ptr<IntegrationWire>(new IntegrationWire(std::move(options), std::move(title)));
}

std::shared_ptr<session::SessionCommandAPI> IntegrationWire::SessionCommand() {
  return std::shared_ptr<session::SessionCommandAPI>(shared_from_this(), &session_command_);
}

std::vector<shutdown::Owner> ShutdownOwners(const IntegrationWire* wire) {
  if (wire == nullptr) return {};
  std::vector<shutdown::Owner> owners;
  const auto closing = [](std::string name, std::shared_ptr<sidecar::relay::GatewayHTTPRelay> relay) {
    return shutdown::Owner{.name = std::move(name),
                           .critical = false,
                           .run = [relay = std::move(relay)](const ctx::Context&) -> std::optional<Error> {
                             relay->Close();
                             return std::nullopt;
                           }};
  };
  if (wire->title_relay_ != nullptr) owners.push_back(closing("session_title_relay", wire->title_relay_));
  if (wire->relay_ != nullptr) owners.push_back(closing("integration_relay", wire->relay_));
  return owners;
}

}  // namespace zolt::appwiring::integrationwire
