#pragma once
// The lookup behind Resolve with its inputs spelled out: the platform's
// system and architecture, the agent home and the running executable. Used
// by this module and its tests; others call runtime.h.
//
// Only the executable's own directory and its ancestors are searched for
// shipped resources, never the working directory: a runtime planted where the
// program happens to be started must not become the engine's node.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adapters/noderuntime/runtime.h"

namespace zolt::noderuntime {

struct Platform {
  std::string system{};  // "linux", "darwin", "windows".
  std::string arch{};    // "amd64", "arm64".
};

// The platform this program runs on: "linux" with "amd64" or "arm64".
Platform ThisPlatform();

// The full path of the running executable; empty when the system cannot tell.
std::string ExecutablePath();
// Makes ExecutablePath answer `path` until called again with an empty path,
// so a test can ship a runtime in resources of its own instead of beside the
// test program, which every test shares.
void SetExecutablePathForTest(std::filesystem::path path);

// Whether `path` exists, following links, and is not a directory.
bool IsFile(const std::filesystem::path& path);

// `base` and `rest` joined as text and cleaned: an absolute `rest` stays below
// `base`.
std::filesystem::path JoinClean(const std::filesystem::path& base, std::string_view rest);

// Whether a lexical relative path from `base` to `target` exists and neither
// is nor starts with "..".
bool PathInside(const std::filesystem::path& base, const std::filesystem::path& target);

// With D the executable's directory: D and up to three ancestors, each as
// `<root>/resources` then `<root>/Resources` (`Resources` first for a root
// named "Contents"). At most eight entries; duplicates stay.
std::vector<std::filesystem::path> CandidateResourceDirs(const std::filesystem::path& executable);
// Each candidate resource directory joined with "weixin-bridge/runtime".
std::vector<std::filesystem::path> CandidateRuntimeDirs(const std::filesystem::path& executable);

// The node executable (`node.exe` for "windows", else `node`) in `dir` or
// `dir/bin`. Off Windows a file without any execute bit is given 0755 on top
// of its mode when `repair` is set (passed over when that fails), and passed
// over when not.
std::optional<std::string> NodeInDirFor(std::string_view system, const std::filesystem::path& dir, bool repair);
// Node in `dir`, with npm from `dir/npm` or else `dir/lib/node_modules/npm`,
// whichever has both bin/npm-cli.js and bin/npx-cli.js.
std::optional<Runtime> RuntimeAtFor(std::string_view system, const std::filesystem::path& dir, bool repair);
// The first candidate runtime directory that holds a runtime.
std::optional<Runtime> ResolveFrom(std::string_view system, const std::filesystem::path& executable, bool repair);
// The external environment's runtime when it is valid and holds node, else
// ResolveFrom.
std::optional<Runtime> ResolveWithAgentDirFor(const Platform& platform, const std::filesystem::path& agent_home,
                                              const std::filesystem::path& executable, bool repair);

}  // namespace zolt::noderuntime
