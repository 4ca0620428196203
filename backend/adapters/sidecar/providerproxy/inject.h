#pragma once
// Giving the engine the system proxy when its environment names none: the
// system's proxy per scheme, fronted by the follow shell while following is
// allowed, else by a loopback bridge when it is a SOCKS proxy (the engine's
// proxy variables expect an HTTP proxy); the system's bypass list merged into
// NO_PROXY; the origin recorded in ZOLT_PROXY_ORIGIN. Also the facts of the
// proxy an engine was given, for diagnostics.
//
// Thread-safety: any thread; hooks are replaced whole.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adapters/sidecar/providerproxy/follow.h"
#include "backend/adapters/sidecar/spawnenv/envlist.h"

namespace zolt::sidecar::providerproxy {

// For "https" or "http": the system's proxy URL text; "" when following the
// system proxy is switched off, none is set or the lookup fails.
using SystemProxyResolver = std::function<std::string(std::string_view scheme)>;
// The system's bypass list as NO_PROXY patterns.
using BypassPatternSupplier = std::function<std::vector<std::string>()>;
void SetSystemProxyResolver(SystemProxyResolver resolver);
SystemProxyResolver InstalledSystemProxyResolver();
void SetSystemProxyBypassSupplier(BypassPatternSupplier supplier);

// Whether an entry named exactly like one of the six proxy variables has a
// non-empty value.
bool envNamesProxy(const spawnenv::EnvList& env);
// `env` with the system proxy injected (see the file comment); unchanged when
// no resolver is installed, the environment names a proxy, or the system
// gives none.
spawnenv::EnvList injectSystemProxyEnv(spawnenv::EnvList env);
// One result per scheme, in order.
std::vector<resolvedSystemProxy> systemProxiesForDaemon(const std::vector<std::string>& schemes);

// The running bridges, one per SOCKS URL (as the system gave it).
class socksBridgePool {
 public:
  using Factory = std::function<std::shared_ptr<providerProxyRouter>(const std::string& socks_url)>;
  explicit socksBridgePool(Factory factory);
  // SOCKS URL -> URL of its running bridge, for those whose bridge runs.
  std::map<std::string, std::string> ensure(const std::vector<std::string>& socks_urls);
  // Takes out every bridge whose handed-out URL is not in `keep`.
  std::vector<std::shared_ptr<providerProxyRouter>> detachExcept(const std::vector<std::string>& keep);

 private:
  Factory factory_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<providerProxyRouter>> shells_;  // Guarded by mu_.
  std::map<std::string, std::string> urls_;                             // Guarded by mu_.
};
// The process's pool, made with fixed routers.
socksBridgePool& SocksBridges();

// Every entry named exactly NO_PROXY or no_proxy extended by `patterns`
// (unless it is "*"); both appended when neither exists.
spawnenv::EnvList mergeNoProxyPatterns(spawnenv::EnvList env, const std::vector<std::string>& patterns);
// `existing` split at commas, trimmed, blanks and repeats dropped, then each
// new non-empty pattern not yet in it; joined with ",".
std::string joinNoProxyPatterns(std::string_view existing, const std::vector<std::string>& patterns);

// The proxy an engine was given.
struct DaemonProxyFacts {
  std::string Proxy{};     // "proxy": without user information.
  std::string Source{};    // "source": the origin's source word, or "inherited".
  std::string Upstream{};  // "upstream"
  std::string Bypass{};    // "bypass": NO_PROXY unchanged.
};
DaemonProxyFacts daemonProxyFactsFrom(const spawnenv::EnvList& env);
// The facts with the follow shell's current upstream shown in place of the
// one it had at spawn.
DaemonProxyFacts reflectFollowShell(DaemonProxyFacts facts);
// The first non-blank value of `names` (each compared without case).
std::string firstNonEmptyEnvValue(const spawnenv::EnvList& env, const std::vector<std::string_view>& names);

}  // namespace zolt::sidecar::providerproxy
