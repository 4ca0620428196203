#pragma once
// Module "kernel". The first step of the boot, which puts the boot result and the engine supervisor into
// the runtime record, and the runtime report with the bound runtime-context object.

#include <string>
#include <vector>

#include "backend/modulewiring/module.h"

namespace zolt::appwiring::kernel {

class Module final : public modulewiring::Module {
 public:
  std::string Name() const override;
  std::vector<modulewiring::Step> Steps() const override;
  std::vector<modulewiring::BoundEntry> Bindings(const modulewiring::Context& context) const override;
};

}  // namespace zolt::appwiring::kernel
