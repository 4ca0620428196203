#pragma once
// The program's own Node runtime, ffmpeg and package host in the engine's
// reach. The runtime lives under the agent home: runtime/node/current names
// the installed version's directory (bin/node and npm's and npx's scripts
// under lib/node_modules/npm/bin); the node, npm and npx command shims go to
// runtime/bin, with npm's cache and prefix beside them.
//
// Thread-safety: any thread; two shim refreshes of one agent home at the same
// time may both write, each file through its own rename.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "backend/adapters/sidecar/spawnenv/envlist.h"
#include "backend/adapters/sidecar/spawnenv/node_runtime.h"
#include "backend/contract/errors/result.h"

namespace zolt::sidecar::spawnenv {

// The installed runtime with its paths resolved, or nullopt without a node
// executable. Nothing is prepared on the way.
std::optional<NodeRuntime> InspectNodeRuntime(const std::filesystem::path& agent_home);
// The runtime to hand to the engine; as Inspect, there being nothing to
// prepare in this installation's layout.
std::optional<NodeRuntime> ResolveNodeRuntime(const std::filesystem::path& agent_home);
// <agent home>/runtime/bin.
std::filesystem::path NodeShimsDir(const std::filesystem::path& agent_home);
// Writes or refreshes the three shims for `runtime` unless they are current;
// the shims directory.
Result<std::filesystem::path> EnsureNodeShims(const std::filesystem::path& agent_home, const NodeRuntime& runtime);
// The shims directory and whether a complete set (marker and three shims) is
// there.
std::pair<std::filesystem::path, bool> ExistingNodeShims(const std::filesystem::path& agent_home);

// True when an entry of the ":"-joined `list` is `dir` after lexical
// cleaning, compared exactly or without regard to case.
bool PathListContains(std::string_view list, const std::filesystem::path& dir);
// Appends `dir` to an existing PATH that does not hold it yet.
EnvList AppendPathEntry(EnvList env, const std::filesystem::path& dir);

// The shims on PATH and the three ZOLT_NODE_RUNTIME_ paths; fills
// `preparation` with what became of them.
EnvList DaemonEnvWithNodeRuntimeStatus(EnvList env, const std::filesystem::path& agent_home,
                                       NodeRuntimePreparation* preparation);
// The running engine's Node runtime as the page is told: JSON "code",
// "usable" and "recovery" ("update", "restart" or omitted when empty).
struct NodeRuntimeStatus {
  std::string code{};
  bool usable = false;
  std::string recovery{};
  bool operator==(const NodeRuntimeStatus&) const = default;
};
// The status of a spawn's preparation against what is installed now: the
// runtime (`current`), the shims directory and whether a complete set is
// there.
NodeRuntimeStatus NodeRuntimeDiagnostic(const std::optional<NodeRuntime>& current,
                                        const std::filesystem::path& shims_dir, const NodeRuntimePreparation& spawned,
                                        bool shims_present);
// <agent home>/ffmpeg/bin appended to PATH.
EnvList DaemonEnvWithFfmpegRuntime(EnvList env, const std::filesystem::path& agent_home);

}  // namespace zolt::sidecar::spawnenv
