#pragma once
// The managed Lark command-line tool as the engine finds it: a copy of the
// running desktop executable named `lark-cli` in the agent home's
// runtime/lark-cli-launcher directory, first on the engine's PATH. Started
// under that name the desktop program acts as the tool. When the copy cannot
// be made, the engine must not find any other `lark-cli` through PATH.
//
// Thread-safety: any thread; two preparations of one agent home at the same
// time race on the staging file and the later one fails.

#include <filesystem>
#include <string>

#include "backend/adapters/sidecar/spawnenv/envlist.h"
#include "backend/contract/errors/result.h"

namespace zolt::sidecar::spawnenv {

inline constexpr std::string_view kLarkLauncherName = "lark-cli";

// <agent home>/plugins/lark-cli/config.
std::filesystem::path LarkManagedConfigDir(const std::filesystem::path& agent_home);
// <agent home>/runtime/lark-cli-launcher.
std::filesystem::path LarkLauncherDir(const std::filesystem::path& agent_home);

// Whether `target` is already a copy of `executable`: same size, then same
// SHA-256 (the running executable's digest is taken once per process while
// its identity stays). Any read failure answers false.
bool LauncherCurrent(const std::filesystem::path& target, const std::filesystem::path& executable);

// Makes sure the launcher directory holds `lark-cli`, a copy (mode 0755) of
// the running executable: kept when current, else written to a staging file
// and renamed into place. Returns the directory. "empty agent dir" for a
// blank agent home.
Result<std::filesystem::path> EnsureLarkLauncher(const std::filesystem::path& agent_home);

// The start-up preparation of the launcher: nothing while the module "im" is
// disabled, else EnsureLarkLauncher's error, if any.
Result<void> PrepareManagedLarkLauncher(const std::filesystem::path& agent_home);

// LARKSUITE_CLI_CONFIG_DIR, then the launcher directory first on PATH. When
// the launcher cannot be prepared, every PATH directory holding an
// executable `lark-cli` is dropped (PATH emptied when that cannot be told).
EnvList DaemonEnvWithManagedLarkCLI(EnvList env, const std::filesystem::path& agent_home);

}  // namespace zolt::sidecar::spawnenv
