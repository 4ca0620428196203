#pragma once
// The saved hub environment override, `desktop/environment-override` in the
// agent home, and the hub environment it leads to. A build that carries the
// release-integrity key ignores both the file and the hub environment
// variables: it always talks to the production hub, so hub credentials only
// ever reach the hosts the build names.
//
//   buildenv::Resolution env = ResolveEnvironment(agent_home);  // {staging, {true, "debug lab override"}}
//
// Reads the file at each call. Blocking file I/O; any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "backend/primitives/buildenv/hub_environment.h"

namespace zolt::system::envoverride {

// The file's path below the agent home.
inline constexpr std::string_view kOverrideFile = "desktop/environment-override";
// The most the file may hold; it names an environment or one origin.
inline constexpr std::int64_t kOverrideLimit = 4096;

// What reading the override gave.
struct OverrideRead {
  std::string text;     // Trimmed; empty when none.
  std::string problem;  // Why the file could not be taken; empty when it was read or is absent.
};

// The override of a local build: absent in a release build or for a blank
// agent home; a file that is not a regular file, over the limit or otherwise
// unreadable gives an empty text with the problem.
OverrideRead ReadEnvironmentOverride(const std::filesystem::path& agent_home);
// The override text, or "" (also on a read failure).
std::string LoadEnvironmentOverride(const std::filesystem::path& agent_home);

// The hub environment in force and what chose it. A release build answers
// production, chosen by nothing. A local build takes the hub environment
// variables, then the override, then production; when the override was there
// but could not be read or named no environment, the selection source says
// so.
buildenv::Resolution ResolveEnvironment(const std::filesystem::path& agent_home);

}  // namespace zolt::system::envoverride
