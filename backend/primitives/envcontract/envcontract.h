#pragma once
// The one contract for the environment of child processes. Each kind of child
// belongs to a lane; building the environment for a lane strips the
// variables that conflict with it, unless the user released one of the few
// releasable keys (the "envAllow" settings, or ZOLT_ENV_ALLOW in the list
// being built). The lane set is closed: building or observing with any other
// lane is a programming error (a panic naming the lane).
//
// Which keys were stripped, allowed, refused or merely present is logged, each
// (event, lane, key) once per process. Names are compared without regard to
// case (simple Unicode case folding), as the engine's own platform does; the
// ...ForPlatform forms take that rule as a flag (false: exact comparison).
//
// Any thread. The provider and logger slots start empty and may be replaced
// at any time.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/primitives/applog/logger.h"

namespace zolt::envcontract {

using EnvList = std::vector<std::string>;  // Entries "NAME=value"; others pass through untouched.

// The registered lanes.
inline constexpr std::string_view kLaneKernelSidecar = "kernel_sidecar";
inline constexpr std::string_view kLaneNodeBridge = "node_bridge";
inline constexpr std::string_view kLaneWextornInstall = "wextorn_install";
inline constexpr std::string_view kLaneWextornRun = "wextorn_run";
inline constexpr std::string_view kLaneManagedCLI = "managed_cli";
inline constexpr std::string_view kLaneGitTool = "git_tool";
inline constexpr std::string_view kLaneHostMutation = "host_mutation";
inline constexpr std::string_view kLaneSystemProbe = "system_probe";

// The environment for a child of `lane`: `env` in order, without the entries
// the lane strips. Panics for an unregistered lane.
EnvList Build(std::string_view lane, const EnvList& env);

struct BuildReport {
  EnvList env;
  // Each stripped key once, in order of first appearance: conflict keys as
  // the table writes them, family keys upper-cased.
  std::vector<std::string> stripped;
};
BuildReport BuildWithReport(std::string_view lane, const EnvList& env);

// Changes nothing; logs every roster key present in `env`. Panics for an
// unregistered lane.
void Observe(std::string_view lane, const EnvList& env);
void ObserveForPlatform(std::string_view lane, const EnvList& env, bool fold_case);

struct KV {
  std::string key;
  std::string value;
  bool ok = false;  // False for an entry without "=" or starting with "=": no variable.
};
KV SplitKV(std::string_view entry);

// `list` without any variable named `key` (entries that are no variables
// stay), with "key=value" appended.
EnvList SetValue(EnvList list, std::string_view key, std::string_view value);
EnvList SetValueForPlatform(EnvList list, std::string_view key, std::string_view value, bool fold_case);

// The value of the last variable named `key` (an empty value is found).
std::optional<std::string> EffectiveValue(const EnvList& list, std::string_view key);
std::optional<std::string> EffectiveValueForPlatform(const EnvList& list, std::string_view key, bool fold_case);

bool KeysEqual(std::string_view a, std::string_view b);
bool KeysEqualForPlatform(std::string_view a, std::string_view b, bool fold_case);

// The "envAllow" items of the user's and the administrator's settings.
using AllowProvider = std::function<std::vector<std::string>()>;
// Installs the provider (empty: none). It is called outside any lock of ours.
void SetSettingsAllowProvider(AllowProvider provider);
// Installs the telemetry logger (nullopt: the default structured logger).
void SetLogger(std::optional<applog::Logger> logger);

// Forgets which telemetry records were logged.
void ResetTelemetryForTest();

}  // namespace zolt::envcontract
