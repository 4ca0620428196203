#include "backend/primitives/netproxy/proxy.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "backend/contract/clock/clock.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/netproxy/dial.h"
#include "backend/primitives/netproxy/env_proxy.h"
#include "backend/primitives/netproxy/ip.h"
#include "backend/primitives/netproxy/system_proxy.h"
#include "backend/primitives/sys/env.h"

namespace zolt::netproxy {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxProxyURLBytes = 2048;
constexpr auto kAcceptingFor = 2s;
constexpr auto kRefusingFor = 5s;
constexpr auto kWarnEvery = 10min;

// The two resolver slots, read and replaced without a lock. Per process: every
// client of the process dials through them.
struct ResolverSlots {
  std::atomic<std::shared_ptr<const ManagedProxyResolver>> managed;
  std::atomic<std::shared_ptr<const UserProxyResolver>> user;
};

ResolverSlots& Slots() {
  static ResolverSlots* slots = new ResolverSlots();
  return *slots;
}

// The proxy variables, read at the first use in the process and kept.
struct EnvironmentProxy {
  std::mutex mu;
  std::shared_ptr<const EnvProxyConfig> config;  // Guarded by mu.
};

EnvironmentProxy& Environment() {
  static EnvironmentProxy* env = new EnvironmentProxy();
  return *env;
}

std::shared_ptr<const EnvProxyConfig> EnvironmentConfig() {
  EnvironmentProxy& env = Environment();
  std::lock_guard lock(env.mu);
  if (!env.config) env.config = std::make_shared<const EnvProxyConfig>(EnvProxyConfig::FromEnvironment());
  return env.config;
}

struct ProbeResult {
  bool accepting = false;
  clock::SteadyTime at;
  std::uint64_t seq = 0;
};

// What the loopback probes found, per proxy dial address; per process, as a
// proxy answers every client alike. The mutex is never held while a probe connects.
struct ProbeState {
  std::mutex mu;
  std::map<std::string, ProbeResult> results;         // Guarded by mu.
  std::map<std::string, clock::SteadyTime> warned_at;  // Guarded by mu.
  const clock::Clock* clock = nullptr;                 // Guarded by mu; null: the system's.
  std::atomic<std::uint64_t> seq{0};
};

ProbeState& Probes() {
  static ProbeState* state = new ProbeState();
  return *state;
}

std::optional<URL> governedProxyFor(const Request& request) {
  const auto resolver = Slots().managed.load();
  if (!resolver || !*resolver || loopbackTarget(request.url)) return std::nullopt;
  const ManagedProxy managed = (*resolver)();
  if (!managed.locked) return std::nullopt;
  auto url = ParseExplicitURL(managed.url);
  if (!url) return std::nullopt;
  return *url;
}

std::optional<URL> userProxyFor(const Request& request) {
  const auto resolver = Slots().user.load();
  if (!resolver || !*resolver || loopbackTarget(request.url)) return std::nullopt;
  const std::string text = (*resolver)();
  if (text.empty()) return std::nullopt;
  auto proxy = ParseExplicitURL(text);
  if (!proxy) return std::nullopt;
  if (systemProxyExceptionBypass(request.url.Hostname())) return std::nullopt;
  const std::string canonical = proxy->String();
  const EnvProxyConfig config(canonical, canonical, sys::EnvOr("NO_PROXY", ""));
  auto chosen = config.ProxyForURL(request.url);
  if (!chosen || !chosen->has_value()) return std::nullopt;
  if (loopbackTarget(**chosen) && !loopbackProxyAccepting(request.context, **chosen)) return std::nullopt;
  return **chosen;
}

Result<std::optional<URL>> resolveProxy(const Request& request, bool with_settings) {
  return resolveProxyLeg(request, with_settings).proxy;
}

}  // namespace

Result<URL> ParseExplicitURL(std::string_view text) {
  std::string trimmed(ascii::TrimSpace(text));
  if (trimmed.empty()) return Fail("empty proxy url");
  if (trimmed.size() > kMaxProxyURLBytes) return Fail("proxy url is too long");
  if (trimmed.find("://") == std::string::npos) trimmed = "http://" + trimmed;
  auto url = ParseURL(trimmed);
  if (!url || url->host.empty() || url->Hostname().empty()) return Fail("invalid proxy url");
  url->scheme = ascii::Lower(url->scheme);
  if (url->scheme != "http" && url->scheme != "https" && url->scheme != "socks5" && url->scheme != "socks5h") {
    return Fail(fmt::format("unsupported proxy scheme: {}", url->scheme));
  }
  return *url;
}

Result<std::string> NormalizeExplicitURL(std::string_view text) {
  const std::string_view trimmed = ascii::TrimSpace(text);
  if (trimmed.empty()) return std::string();
  const URL url = TRY(ParseExplicitURL(trimmed));
  return url.String();
}

void SetManagedProxyResolver(ManagedProxyResolver resolver) {
  Slots().managed.store(resolver ? std::make_shared<const ManagedProxyResolver>(std::move(resolver)) : nullptr);
}

ManagedProxyResolver InstalledManagedProxyResolver() {
  const auto resolver = Slots().managed.load();
  return resolver ? *resolver : ManagedProxyResolver();
}

void SetUserProxyResolver(UserProxyResolver resolver) {
  Slots().user.store(resolver ? std::make_shared<const UserProxyResolver>(std::move(resolver)) : nullptr);
}

UserProxyResolver InstalledUserProxyResolver() {
  const auto resolver = Slots().user.load();
  return resolver ? *resolver : UserProxyResolver();
}

bool ProxyLocked() {
  const auto resolver = Slots().managed.load();
  if (!resolver || !*resolver) return false;
  const ManagedProxy managed = (*resolver)();
  return managed.locked && ParseExplicitURL(managed.url).has_value();
}

bool loopbackTarget(const URL& url) {
  const std::string host = ascii::Lower(ascii::TrimSpace(url.Hostname()));
  if (host.empty() || host == "localhost" || host.ends_with(".localhost")) return true;
  const auto ip = ParseIP(host);
  return ip && ip->IsLoopback();
}

std::string proxyDialAddr(const URL& proxy) {
  std::string port = proxy.Port();
  if (port.empty()) {
    if (proxy.scheme == "https") {
      port = "443";
    } else if (proxy.scheme == "socks5" || proxy.scheme == "socks5h") {
      port = "1080";
    } else {
      port = "80";
    }
  }
  return JoinHostPort(proxy.Hostname(), port);
}

bool loopbackProxyAccepting(const ctx::Context& context, const URL& proxy) {
  ProbeState& state = Probes();
  const std::string address = proxyDialAddr(proxy);
  clock::SteadyTime now;
  {
    std::lock_guard lock(state.mu);
    now = (state.clock != nullptr ? *state.clock : clock::System()).Steady();
    // cachedLoopbackProbe
    if (auto it = state.results.find(address); it != state.results.end()) {
      const ProbeResult& cached = it->second;
      const auto age = now - cached.at;
      if (age < (cached.accepting ? std::chrono::nanoseconds(kAcceptingFor) : std::chrono::nanoseconds(kRefusingFor))) {
        return cached.accepting;
      }
    }
  }
  const std::uint64_t seq = state.seq.fetch_add(1) + 1;
  const Dialer probe{.timeout = 300ms, .fallback_delay = 25ms};
  std::optional<Error> probe_error;
  {
    // The connection, if any, is closed at once at the end of this scope.
    auto conn = probe.DialContext(context, "tcp", address);
    if (!conn) probe_error = conn.error();
  }
  const bool accepting = !probe_error;
  if (!accepting && context.Done()) return true;

  // recordLoopbackProbe
  bool warn = false;
  {
    std::lock_guard lock(state.mu);
    auto it = state.results.find(address);
    if (it != state.results.end() && it->second.seq > seq) return accepting;
    state.results[address] = ProbeResult{accepting, now, seq};
    if (!accepting) {
      auto warned = state.warned_at.find(address);
      if (warned == state.warned_at.end() || now - warned->second >= kWarnEvery) {
        warn = true;
        state.warned_at[address] = now;
      }
    }
  }
  if (warn) {
    applog::Logger().Warn(
        "netproxy: global proxy is not accepting connections; falling back to the system proxy or a direct "
        "connection",
        {{"proxy", address}, {"err", *probe_error}});
  }
  return accepting;
}

ProxyLegResult resolveProxyLeg(const Request& request, bool with_settings) {
  if (auto managed = governedProxyFor(request)) return {std::optional<URL>(*managed), "managed"};
  auto env = EnvironmentConfig()->ProxyForURL(request.url);
  if (!env) return {Fail(env.error()), "env"};
  if (env->has_value()) return {std::move(*env), "env"};
  if (with_settings) {
    if (auto user = userProxyFor(request)) return {std::optional<URL>(*user), "settings"};
  }
  if (auto system = systemProxyURL(request.url)) return {std::optional<URL>(*system), "system"};
  return {std::optional<URL>(), ""};
}

Result<std::optional<URL>> ProxyEnvOrSystem(const Request& request) { return resolveProxy(request, true); }

Result<std::optional<URL>> MachineProxyFor(const Request& request) { return resolveProxy(request, false); }

std::string ProxyRoute(const Request& request) {
  const ProxyLegResult result = resolveProxyLeg(request, true);
  if (!result.proxy) return "invalid_" + result.leg;
  if (result.proxy->has_value()) return result.leg + "/" + ascii::Lower((*result.proxy)->scheme);
  if (AutomaticProxyConfigured()) return "direct+pac";
  return "direct";
}

ProxyFunc ExplicitUnlessLocked(std::optional<URL> explicit_proxy) {
  return [explicit_proxy = std::move(explicit_proxy)](const Request& request) -> Result<std::optional<URL>> {
    if (!explicit_proxy || ProxyLocked()) return ProxyEnvOrSystem(request);
    return explicit_proxy;
  };
}

void ResetEnvironmentProxyForTest() {
  EnvironmentProxy& env = Environment();
  std::lock_guard lock(env.mu);
  env.config.reset();
}

void ResetLoopbackProbeForTest(const clock::Clock* clock) {
  ProbeState& state = Probes();
  std::lock_guard lock(state.mu);
  state.results.clear();
  state.warned_at.clear();
  state.clock = clock;
}

}  // namespace zolt::netproxy
