#pragma once
// Whether the program's own Node runtime was made usable for one engine: the
// record the spawn assembly fills and the supervisor keeps beside the running
// child. A plain value.

#include <string>

#include "backend/adapters/noderuntime/runtime.h"

namespace zolt::sidecar::spawnenv {

struct NodeRuntimePreparation {
  std::string code{};  // JSON "code".
  bool usable = false;  // JSON "usable".
  noderuntime::Runtime runtime{};
  std::string bin_dir{};
};

}  // namespace zolt::sidecar::spawnenv
