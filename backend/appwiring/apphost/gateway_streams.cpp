// The engine's event stream relayed to the page, started with the engine
// stack when its pre-switch is on.
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/supervisor.h"
#include "backend/appwiring/apphost/app.h"
#include "backend/modules/session/api/session_command.h"
#include "backend/modules/session/impl/pre_switches.h"
#include "backend/modules/sidecar/gatewaystream/gatewaystream.h"
#include "backend/primitives/safego/event_handler.h"

namespace zolt::apphost {

void App::StartGatewayStreams(sidecar::Supervisor& supervisor) {
  namespace gatewaystream = sidecar::gatewaystream;
  const std::weak_ptr<Hooks> weak = hooks_;
  gatewaystream::Options options{
      .supervisor = &supervisor,
      .emit =
          [weak](std::string_view name, const gatewaystream::Frame& frame) {
            if (const std::shared_ptr<Hooks> hooks = weak.lock()) {
              EmitToPage(*hooks, name, nlohmann::json::parse(gatewaystream::EncodeFrame(frame)));
            }
          },
      .listen = [weak](std::string_view name, std::function<void()> handler) -> std::function<void()> {
        const std::shared_ptr<Hooks> hooks = weak.lock();
        if (hooks == nullptr) return [] {};
        const std::shared_lock lock(hooks->shell_mu);
        if (hooks->ctx == nullptr || hooks->ctx->events == nullptr) return [] {};
        return shell::runtime::EventsOn(
            hooks->ctx.get(), std::string(name),
            safego::Handler<const nlohmann::json&>(std::string(name),
                                                   [handler = std::move(handler)](const nlohmann::json&) { handler(); }));
      }};
  std::vector<gatewaystream::Source> sources = {{.name = "local"}};
  if (const std::shared_ptr<session::SessionCommandRemoteEndpoint> ssh = runtime_.ssh_tunnel_endpoint.Get()) {
    sources.push_back({.name = "ssh", .endpoint = [ssh] {
                         const session::RemoteGateway remote = ssh->CurrentEndpoint();
                         return gatewaystream::Endpoint{
                             .base_url = remote.base_url, .token = remote.token, .usable = remote.live};
                       }});
  }
  std::unique_ptr<gatewaystream::Registry> streams =
      gatewaystream::StartIfEnabled(QuitContext(*hooks_), options, std::move(sources), session::PreSwitchEnabled);
  if (streams != nullptr) runtime_.gateway_streams.Set(std::shared_ptr<gatewaystream::Registry>(std::move(streams)));
}

}  // namespace zolt::apphost
