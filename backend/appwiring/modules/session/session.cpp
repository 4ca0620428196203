#include "backend/appwiring/modules/session/session.h"

#include <memory>
#include <utility>

#include "backend/adapters/sidecar/embedded.h"
#include "backend/appwiring/boot/integrationwire/integration_wire.h"
#include "backend/modules/session/api/session_command.h"
#include "backend/modules/session/coordinator/coordinator.h"
#include "backend/modules/session/graphindex/graph_index_api.h"
#include "backend/modules/session/impl/pre_switches.h"
#include "backend/modules/session/metaapi/session_meta_api.h"
#include "backend/modules/session/snapshots/snapshot_api.h"
#include "backend/modules/session/title/title_mutation.h"

namespace zolt::appwiring::session {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Runtime;
using modulewiring::Step;

// The session stores, the integration wire and its command plane. The
// tunnel's endpoint source is read at each call: the UI step fills it long
// after this one.
void BuildSession(Context& context) {
  Runtime& runtime = context.runtime;
  std::filesystem::path agent_home;
  if (const std::shared_ptr<modulewiring::BootResult> boot = runtime.boot_result.Get()) agent_home = boot->agent_dir;
  runtime.coordinator.Set(std::make_shared<zolt::session::coordinator::SessionCoordinatorAPI>());
  runtime.graph_index.Set(std::make_shared<zolt::session::graphindex::GraphIndexAPI>(
      zolt::session::graphindex::FileGraphIndexStore::Open(agent_home)));
  auto meta = std::make_shared<sessionmetaapi::SessionMetaAPI>(
      sessionmetaapi::SessionMetaAPI::Options{.agent_home = agent_home});
  runtime.session_meta.Set(meta);
  auto switches = std::make_shared<const zolt::session::PreSwitches>(zolt::session::PreSwitches::Options{
      .file = agent_home.empty() ? std::filesystem::path() : agent_home / "desktop" / "pre_switches.json",
      // A release build carries the engine's pinned digest and ignores a
      // developer's overrides.
      .overrides_honoured = !sidecar::ReleaseIntegrityEnabled()});
  std::shared_ptr<integrationwire::IntegrationWire> wire = integrationwire::IntegrationWire::New({
      .supervisor = runtime.supervisor.Get(),
      .sidecar = runtime.sidecar_api.Get(),
      .remote = [&runtime] { return runtime.ssh_tunnel_endpoint.Get(); },
      .pre_switches = std::move(switches),
      .title_ports = zolt::session::title::SessionTitleMutationPortsFor(meta),
  });
  runtime.integration_wire.Set(wire);
  runtime.session_command.Set(wire->SessionCommand());
  runtime.session_state_snapshot.Set(std::make_shared<zolt::session::snapshots::SessionStateSnapshotAPI>(
      zolt::session::snapshots::FileSnapshotStore::Open(agent_home)));
}

}  // namespace

std::string Module::Name() const { return "session"; }

std::vector<Step> Module::Steps() const {
  return {{249, "session, integration wire and style bindings", BuildSession}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.coordinator),
          Bound(runtime.graph_index),
          Bound(runtime.session_meta),
          Bound(runtime.session_command),
          Bound(runtime.session_state_snapshot),
          Bound(runtime.style_presets),
          Bound(runtime.account_profile)};
}

}  // namespace zolt::appwiring::session
