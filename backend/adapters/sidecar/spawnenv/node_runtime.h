#pragma once
// Whether the program's own Node runtime was made usable for one engine: the
// record the spawn assembly fills and the supervisor keeps beside the running
// child. A plain value.

#include <string>

namespace zolt::sidecar::spawnenv {

// The program's own Node runtime for the current agent home.
struct NodeRuntime {
  std::string node{};     // The node executable.
  std::string npm_cli{};  // npm's command-line script.
  std::string npx_cli{};  // npx's command-line script.
};

struct NodeRuntimePreparation {
  std::string code{};  // JSON "code".
  bool usable = false;  // JSON "usable".
  NodeRuntime runtime{};
  std::string bin_dir{};
};

}  // namespace zolt::sidecar::spawnenv
