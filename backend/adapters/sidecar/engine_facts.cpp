#include "backend/adapters/sidecar/engine_facts.h"

#include "backend/adapters/runtimereport/hub.h"

namespace zolt::sidecar {

std::string YesNoWord(bool value) { return value ? "yes" : "no"; }

std::string HubDisplay(std::string_view hub_url, std::string_view fallback) {
  std::string host = runtimereport::HubHost(hub_url);
  return host.empty() ? std::string(fallback) : host;
}

std::optional<runtimereport::Check> DaemonHubStaleCheck(bool engine_running, std::string_view injected_url,
                                                        std::string_view resolved_url) {
  if (!engine_running || injected_url.empty() || resolved_url.empty()) return std::nullopt;
  const std::string injected = runtimereport::HubHost(injected_url);
  const std::string resolved = runtimereport::HubHost(resolved_url);
  if (injected.empty() || resolved.empty() || injected == resolved) return std::nullopt;
  return runtimereport::Check{
      .id = "runtime.daemon.hub_stale",
      .title = "Background service is on a different Tollan hub",
      .severity = "warn",
      .detail = "The running background service was started against " + injected + ", while the app now resolves " +
                resolved + ". The service takes its hub once at launch, so the change has not reached it.",
      .suggestion = "Restart the background service from Settings → Advanced to apply the current hub.",
      .copy_key = "daemon.hub_stale",
      .values = {{"injectedHost", injected}, {"resolvedHost", resolved}},
  };
}

}  // namespace zolt::sidecar
