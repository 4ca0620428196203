#pragma once
// The program's own Node runtime, ffmpeg and package host in the engine's
// reach. The runtime is the one the Node runtime lookup resolves; its node,
// npm and npx launchers in <agent home>/runtime/bin go on the engine's PATH
// and find the runtime through the three ZOLT_NODE_RUNTIME_ variables.
//
// Thread-safety: any thread; blocks on disk I/O.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/adapters/noderuntime/runtime.h"
#include "backend/adapters/sidecar/spawnenv/envlist.h"
#include "backend/adapters/sidecar/spawnenv/node_runtime.h"

namespace zolt::sidecar::spawnenv {

// True when an entry of the ":"-joined `list` is `dir` after lexical
// cleaning, compared exactly or without regard to case.
bool PathListContains(std::string_view list, const std::filesystem::path& dir);
// Appends `dir` to an existing PATH that does not hold it yet.
EnvList AppendPathEntry(EnvList env, const std::filesystem::path& dir);

// The launchers on PATH and the three ZOLT_NODE_RUNTIME_ paths; fills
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
// runtime (`current`) and the launchers' directory when a complete set is
// there (`shims`).
NodeRuntimeStatus NodeRuntimeDiagnostic(const std::optional<noderuntime::Runtime>& current,
                                        const std::optional<std::filesystem::path>& shims,
                                        const NodeRuntimePreparation& spawned);
// <agent home>/ffmpeg/bin appended to PATH.
EnvList DaemonEnvWithFfmpegRuntime(EnvList env, const std::filesystem::path& agent_home);

}  // namespace zolt::sidecar::spawnenv
