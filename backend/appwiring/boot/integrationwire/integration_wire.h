#pragma once
// The one object that joins the engine's typed integration services to the
// engine gateway: it opens the integration relay, builds the domain services
// over it, hands them to the engine's bound object, and builds the session
// command plane over the same relay.
//
//   auto wire = integrationwire::IntegrationWire::New({.supervisor = supervisor, .sidecar = sidecar_api,
//                                                      .remote = tunnel_source, .pre_switches = switches});
//   runtime.session_command.Set(wire->SessionCommand());
//   ...
//   for (shutdown::Owner& owner : integrationwire::ShutdownOwners(wire.get())) owners.push_back(owner);
//
// Built once, at boot, before the page can call anything; never rebuilt. The
// services and the command plane live as long as the wire; after the
// "integration_relay" owner ran, every call through the relay fails
// "gateway HTTP relay is closed".
//
// Thread-safety: New on the boot thread; everything else from any thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/appwiring/shutdown/coordinator.h"
#include "backend/modules/session/api/session_command.h"
#include "backend/modules/session/impl/pre_switches.h"
#include "backend/modules/session/title/title_mutation.h"
#include "backend/modules/sidecar/relay/gateway_http_relay.h"
#include "backend/modules/evolution/service/service.h"
#include "backend/modules/extensions/service/service.h"
#include "backend/modules/mcp/service/service.h"
#include "backend/modules/memory/service/service.h"
#include "backend/modules/models/service/service.h"
#include "backend/modules/sidecar/managementrelay/services.h"
#include "backend/modules/sidecar/sessionrelay/services.h"
#include "backend/modules/skills/service/service.h"

namespace zolt::sidecar {
class Supervisor;
}
namespace zolt::sidecar::api {
class SidecarAPI;
}

namespace zolt::appwiring::integrationwire {

// The remote gateway's source as it is now: null while there is none.
using RemoteEndpointSource = std::function<std::shared_ptr<zolt::session::SessionCommandRemoteEndpoint>()>;

class IntegrationWire : public std::enable_shared_from_this<IntegrationWire> {
 public:
  struct Options {
    // The engine supervisor; null: the local gateway is never ready and has
    // no identity.
    std::shared_ptr<sidecar::Supervisor> supervisor{};
    // The engine's bound object, whose services the wire's replace as a
    // whole; null: the services are built but handed to nobody.
    std::shared_ptr<sidecar::api::SidecarAPI> sidecar{};
    // Asked at every command that may go to the remote gateway; empty: none.
    RemoteEndpointSource remote{};
    // The developer pre-switches, asked afresh at every command; null: every
    // switch has its default (the command plane is off).
    std::shared_ptr<const zolt::session::PreSwitches> pre_switches{};
    // The title mutation's mirror and admission; its PATCH is always the
    // title relay's.
    zolt::session::title::SessionTitleMutationPorts title_ports{};
  };

  // Never fails.
  static std::shared_ptr<IntegrationWire> New(Options options);

  IntegrationWire(const IntegrationWire&) = delete;
  IntegrationWire& operator=(const IntegrationWire&) = delete;

  // The command plane over the integration relay; the page's
  // "SessionCommandAPI". It keeps the wire alive.
  std::shared_ptr<zolt::session::SessionCommandAPI> SessionCommand();

 private:
  friend std::vector<shutdown::Owner> ShutdownOwners(const IntegrationWire* wire);
  IntegrationWire(Options options, zolt::session::title::BuiltTitleMutation title);

  // The relays are shared with the shutdown owners that close them.
  std::shared_ptr<sidecar::relay::GatewayHTTPRelay> title_relay_;
  std::unique_ptr<zolt::session::title::SessionTitleMutationAPI> session_title_;
  std::shared_ptr<sidecar::relay::GatewayHTTPRelay> relay_;
  zolt::session::SessionCommandAPI session_command_;
  sidecar::sessionrelay::SessionService session_;
  sidecar::sessionrelay::TimelineService timeline_;
  sidecar::sessionrelay::SessionImportService session_import_;
  sidecar::sessionrelay::PlansService plans_;
  zolt::memory::Service memory_;
  zolt::evolution::Service evolution_;
  extensions::Service extensions_;
  mcp::Service mcp_;
  skills::Service skills_;
  models::Service models_;
  sidecar::managementrelay::MiscService misc_;
  sidecar::managementrelay::SwarmService swarm_;
  sidecar::managementrelay::ImService im_;
};

// The services the app host stops at shutdown, in this order, neither
// critical: "session_title_relay", closing the title mutation's relay, then
// "integration_relay", closing the integration relay; each reports no error
// (the context is not read). Empty for a null wire.
std::vector<shutdown::Owner> ShutdownOwners(const IntegrationWire* wire);

// The local gateway's identity: host and port of the supervisor's current
// gateway base URL ("" with no supervisor or no endpoint adapter); a base
// that is no URL with a host, trimmed and without trailing "/". May wait for
// the supervisor's first decision.
std::string LocalID(const sidecar::Supervisor* supervisor);

// The remote gateway as `source` reports it now; none when `source` is empty
// or answers null.
zolt::session::RemoteGateway Remote(const RemoteEndpointSource& source);

}  // namespace zolt::appwiring::integrationwire
