#pragma once
// Module "coding". The objects behind coding tasks: runs, their event history, background tasks, process
// trees, worktrees, workspaces with their leases, the verifier, debug bundles and
// delivery, and code checkpoint restore.

#include <string>
#include <vector>

#include "backend/modulewiring/module.h"

namespace zolt::appwiring::coding {

class Module final : public modulewiring::Module {
 public:
  std::string Name() const override;
  std::vector<modulewiring::Step> Steps() const override;
  std::vector<modulewiring::BoundEntry> Bindings(const modulewiring::Context& context) const override;
};

}  // namespace zolt::appwiring::coding
