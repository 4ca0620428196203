#pragma once
// The base environment of the engine child: the desktop's own environment,
// merged with the login shell's, with the proxy variables that start-up moved
// aside given back, entries that cannot be passed dropped, a default engine
// log filter, and loopback and private networks kept off every proxy.
//
// Linux forms: `NO_PROXY` and `no_proxy` are both kept, matched with case;
// there is no command path to complete and no bundled shell to name; the
// login-shell loader yields nothing, so the merge passes the process
// environment through.
//
// The list operations are pure; the readers of the process environment expect
// no thread to change it meanwhile.

#include <string>
#include <string_view>

#include "backend/adapters/sidecar/spawnenv/envlist.h"

namespace zolt::sidecar::spawnenv {

// The loopback and private networks that never go through a proxy.
inline constexpr std::string_view kDefaultNoProxy =
    "127.0.0.1,localhost,::1,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16,fc00::/7,fe80::/10,.local";
// Start-up keeps each proxy variable it removed under this prefix.
inline constexpr std::string_view kProxyStashPrefix = "ZOLT_DAEMON_PROXY_";

// The base for an engine spawn from the current process environment (built
// for the engine's lane) and the cached login-shell environment; the engine's
// version probe runs with it too.
EnvList SanitisedDaemonEnvForBinaryDigest();
EnvList SanitisedDaemonEnvFrom(const EnvList& process, const EnvList& login_shell);

// The base for other child processes (the dev-server runner): the login-shell
// merge and the proxy stash restore.
EnvList LoginShellChildEnv();
EnvList LoginShellChildEnvFrom(const EnvList& process, const EnvList& login_shell);

// The login-shell environment, loaded once per process; empty here.
const EnvList& CachedShellEnvForDaemon();

// Process values win over shell values for every name but PATH, whose
// elements are merged (shell first).
EnvList MergeShellEnv(const EnvList& process, const EnvList& login_shell);
// The ":"-separated elements of `first` then `second`, each once.
std::string MergePathValues(std::string_view first, std::string_view second);

// Gives back the stashed proxy variables (a stash of HTTPS_PROXY also drops an
// inherited https_proxy) and drops every stash entry.
EnvList RestoreStashedProxyEnv(EnvList env);
EnvList DropStashedProxyMarkers(EnvList env);

// The desktop log level word followed by ",zol-session=debug,zol-hub=debug".
std::string DefaultEngineLogFilter();

// Sets NO_PROXY and no_proxy to the default patterns followed by every other
// pattern inherited (from `env`, then `login_shell`); no_proxy becomes "*"
// when one inherited pattern is "*".
EnvList WithDaemonNoProxy(EnvList env, const EnvList& login_shell);

struct NoProxyDefaultsOnly {
  EnvList env;
  int dropped = 0;  // Distinct inherited patterns that are not defaults.
};
// Sets NO_PROXY and no_proxy to the default patterns alone.
NoProxyDefaultsOnly WithDaemonNoProxyDefaultsOnly(EnvList env);

// A copy in which an entry RUST_LOG=<default filter> gets ",native_host=info";
// a user's own RUST_LOG stays as it is.
EnvList WithNativeHostRustLogTarget(const EnvList& env);

// Start-up's proxy stash, on the process environment: unless ZOLT_KEEP_PROXY
// is "1", removes the proxy variables, keeps HTTP_PROXY, HTTPS_PROXY,
// ALL_PROXY and FTP_PROXY (first value per upper-cased name) under
// ZOLT_DAEMON_PROXY_<NAME>, and sets NO_PROXY and no_proxy to the defaults
// when neither is set. Call before other threads read the environment.
void ClearLoopbackProxyEnv();

}  // namespace zolt::sidecar::spawnenv
