#pragma once
// Which proxy carries a request: a chain of four legs tried in order (the
// administrator's managed proxy, the proxy environment variables, the user's
// own proxy setting, the system proxy settings), the parser for proxy URLs
// that people type, the route label that diagnostics show, and a liveness
// probe for a user proxy on the local machine.
//
// The managed and user resolvers are process-wide slots that start empty and
// are filled at start-up by the settings code. Thread-safety: every function
// may be called from any thread, many at once; installed resolvers must be
// safe for that too.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/netproxy/http.h"
#include "backend/primitives/netproxy/url.h"

namespace zolt::clock {
class Clock;
}

namespace zolt::netproxy {

// Parses a proxy URL as typed: trimmed, "http://" put in front when it has no
// "://", scheme lowered and one of "http", "https", "socks5", "socks5h".
// Errors: "empty proxy url", "proxy url is too long" (over 2048 bytes),
// "invalid proxy url", "unsupported proxy scheme: <scheme>".
[[nodiscard]] Result<URL> ParseExplicitURL(std::string_view text);
// The canonical text of a proxy URL; blank text gives "" and no error.
[[nodiscard]] Result<std::string> NormalizeExplicitURL(std::string_view text);

// What the managed settings say: a proxy URL text and whether policy fixes it.
struct ManagedProxy {
  std::string url{};
  bool locked = false;
};
using ManagedProxyResolver = std::function<ManagedProxy()>;
// The user's proxy URL text; "" for none.
using UserProxyResolver = std::function<std::string()>;

// Install a resolver; an empty function clears the slot. A request sees the
// old or the new resolver whole.
void SetManagedProxyResolver(ManagedProxyResolver resolver);
ManagedProxyResolver InstalledManagedProxyResolver();
void SetUserProxyResolver(UserProxyResolver resolver);
UserProxyResolver InstalledUserProxyResolver();

// Whether a managed resolver is installed, reports locked and its URL parses.
bool ProxyLocked();

// The full chain: managed, environment, user setting, system.
Result<std::optional<URL>> ProxyEnvOrSystem(const Request& request);
// The chain without the user's setting (clients of AI providers).
Result<std::optional<URL>> MachineProxyFor(const Request& request);
// The route label of the full chain: "<leg>/<scheme>", "invalid_<leg>",
// "direct+pac" or "direct".
std::string ProxyRoute(const Request& request);
// A proxy function answering `explicit_proxy`, or the full chain when there is
// none or the proxy is locked by policy.
ProxyFunc ExplicitUnlessLocked(std::optional<URL> explicit_proxy);

// The pieces, exposed for their tests and for the HTTP transports.
struct ProxyLegResult {
  Result<std::optional<URL>> proxy;
  std::string leg;  // "managed", "env", "settings", "system", or "" when no leg answered.
};
ProxyLegResult resolveProxyLeg(const Request& request, bool with_settings);
// Whether a URL's host is the local machine.
bool loopbackTarget(const URL& url);
// "host:port" of a proxy, with the scheme's default port.
std::string proxyDialAddr(const URL& proxy);
// Whether a proxy on the local machine accepts connections (cached 2 s when
// it does, 5 s when it does not). Blocks up to 300 ms.
bool loopbackProxyAccepting(const ctx::Context& context, const URL& proxy);

// The environment leg reads the variables once per process; this makes the
// next request read them again.
void ResetEnvironmentProxyForTest();
// Forgets every probe result and warning time; `clock` (not owned; null for
// the system clock) then times the probes.
void ResetLoopbackProbeForTest(const clock::Clock* clock);

}  // namespace zolt::netproxy
