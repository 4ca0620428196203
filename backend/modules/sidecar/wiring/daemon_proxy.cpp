#include "backend/modules/sidecar/wiring/daemon_proxy.h"

#include <mutex>
#include <utility>

#include "backend/adapters/sidecar/providerproxy/inject.h"
#include "backend/adapters/sidecar/providerproxy/selection.h"
#include "backend/primitives/netproxy/proxy.h"
#include "backend/primitives/netproxy/system_proxy.h"

namespace zolt::sidecar::wiring {
namespace {

std::mutex home_mu;  // Guards Home(); held only to copy it.
std::filesystem::path& Home() {
  static auto* home = new std::filesystem::path();
  return *home;
}

std::filesystem::path RecordedHome() {
  const std::lock_guard lock(home_mu);
  return Home();
}

}  // namespace

void WireDaemonSystemProxy(const std::filesystem::path& agent_home, providerproxy::SelfHealSink sink) {
  {
    const std::lock_guard lock(home_mu);
    Home() = agent_home;
  }
  providerproxy::SetSystemProxyResolver(daemonSystemProxyForScheme);
  providerproxy::SetSystemProxyBypassSupplier(netproxy::SystemProxyBypassPatterns);
  providerproxy::SetSystemProxyFollow(daemonSystemProxyFollowAllowed, netproxy::RefreshSystemProxy);
  providerproxy::SetSelfHealSink(std::move(sink));
}

bool daemonSystemProxyFollowAllowed() {
  if (netproxy::ProxyLocked()) return false;
  const auto global = providerproxy::ReadGlobalProxyURL(RecordedHome());
  return global.has_value() && global->empty();
}

std::string daemonSystemProxyForScheme(std::string_view scheme) {
  if (scheme != "http" && scheme != "https") return "";
  if (!providerproxy::FollowSystemProxyEnabled(RecordedHome())) return "";
  // The host never resolves: only the scheme decides which proxy applies.
  auto request = netproxy::NewRequest(ctx::Context::Background(), "GET",
                                      std::string(scheme) + "://zolt-proxy-probe.invalid/");
  if (!request) return "";
  const auto proxy = netproxy::MachineProxyFor(*request);
  if (!proxy || !proxy->has_value()) return "";
  return (*proxy)->String();
}

}  // namespace zolt::sidecar::wiring
