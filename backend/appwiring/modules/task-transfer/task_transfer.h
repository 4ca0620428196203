#pragma once
// Module "task-transfer". Task package transfer.

#include <string>
#include <vector>

#include "backend/modulewiring/module.h"

namespace zolt::appwiring::task_transfer {

class Module final : public modulewiring::Module {
 public:
  std::string Name() const override;
  std::vector<modulewiring::Step> Steps() const override;
  std::vector<modulewiring::BoundEntry> Bindings(const modulewiring::Context& context) const override;
};

}  // namespace zolt::appwiring::task_transfer
