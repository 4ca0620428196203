#pragma once
// How the engine follows the operating system's proxy: the governance boot
// step installs, once and before the engine starts, the engine's system-proxy
// resolver, the system's bypass list, the follow rule and the sink of proxy
// self-heal events.
//
//   wiring::WireDaemonSystemProxy(agent_home, [&analytics](std::string_view event, const auto& fields) {...});
//
// Thread-safety: WireDaemonSystemProxy on the boot task; the checks from any
// thread. They read settings.json afresh on every call and keep no state
// besides the agent home recorded at wiring.

#include <filesystem>
#include <string>
#include <string_view>

#include "backend/adapters/sidecar/providerproxy/follow.h"

namespace zolt::sidecar::wiring {

// Records `agent_home` for the two checks below and installs them, the
// system's bypass patterns, the system proxy refresh and `sink`.
void WireDaemonSystemProxy(const std::filesystem::path& agent_home, providerproxy::SelfHealSink sink);

// False when policy fixes the proxy or the global proxy setting cannot be
// read; otherwise true exactly when the user set no global proxy.
bool daemonSystemProxyFollowAllowed();

// For "http" and "https" only, while `followSystemProxy` is not false: the
// machine's proxy (policy, environment, system settings) for a request of
// that scheme to a probe host that never resolves, as URL text; "" when there
// is none, the lookup fails, or for any other scheme.
std::string daemonSystemProxyForScheme(std::string_view scheme);

}  // namespace zolt::sidecar::wiring
