#pragma once
// Engine facts for the runtime report's engine section: words for yes/no,
// the hub a URL names, and whether the running engine still uses the hub the
// program resolved when it was started. Plain functions; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "backend/adapters/runtimereport/check.h"

namespace zolt::sidecar {

// "yes" or "no".
std::string YesNoWord(bool value);

// The hub host of `hub_url` (lower case, no port), or `fallback` when it has none.
std::string HubDisplay(std::string_view hub_url, std::string_view fallback);

// The "runtime.daemon.hub_stale" warning when the engine runs and was given a
// hub (`injected_url`) whose host differs from the one the program resolves
// now (`resolved_url`); nullopt otherwise, also when a host is unknown.
std::optional<runtimereport::Check> DaemonHubStaleCheck(bool engine_running, std::string_view injected_url,
                                                        std::string_view resolved_url);

}  // namespace zolt::sidecar
