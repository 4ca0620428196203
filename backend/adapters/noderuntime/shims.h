#pragma once
// The node, npm and npx launchers in `<agent home>/runtime/bin`. Each runs the
// node and npm scripts named by ZOLT_NODE_RUNTIME_EXE, ZOLT_NODE_RUNTIME_NPM_CLI
// and ZOLT_NODE_RUNTIME_NPX_CLI (set by the engine's launcher; without them a
// launcher refuses to run), with npm's cache and global prefix pinned to
// `runtime/npm-cache` and `runtime/npm-prefix`, and npm's registry taken from
// ZOLT_NPM_REGISTRY when that is set.
//
// The set is proved current by a fingerprint in `runtime/bin/.zolt-node-shims`
// and rewritten when it is not; a bin directory holding anything we did not
// write is never written to. No lock: concurrent writers write the same
// texts, each launcher by renaming a complete staging file over it. Any
// thread; blocks on disk I/O.

#include <filesystem>
#include <optional>

#include "backend/adapters/noderuntime/runtime.h"
#include "backend/contract/errors/result.h"

namespace zolt::noderuntime {

// Writes the launchers when they are missing or not current and returns the
// bin directory; a current set is left untouched. Errors, all beginning
// "node runtime shims: ": "empty agent dir", "bundled runtime has no npm CLI",
// "<bin dir> holds \"<name>\", which we did not write; refusing to overwrite"
// (nothing written), and the failed file operation.
Result<std::filesystem::path> EnsureShims(const std::filesystem::path& agent_home, const Runtime& runtime);

// The bin directory when an earlier complete set (marker and the three
// launchers) is there, whatever its fingerprint. Writes nothing.
std::optional<std::filesystem::path> ExistingShims(const std::filesystem::path& agent_home);

// Where npm links the commands of globally installed packages:
// `<agent home>/runtime/npm-prefix/bin`; empty for an empty agent home.
std::filesystem::path GlobalBinDir(const std::filesystem::path& agent_home);
// Where npm puts globally installed packages:
// `<agent home>/runtime/npm-prefix/lib/node_modules`; empty for an empty agent home.
std::filesystem::path GlobalPackagesDir(const std::filesystem::path& agent_home);

}  // namespace zolt::noderuntime
