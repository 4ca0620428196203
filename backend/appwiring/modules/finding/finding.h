#pragma once
// Module "finding". The proactive-finding store owner, its bound ledger and the delivery bridge and worker.

#include <string>
#include <vector>

#include "backend/modulewiring/module.h"

namespace zolt::appwiring::finding {

class Module final : public modulewiring::Module {
 public:
  std::string Name() const override;
  std::vector<modulewiring::Step> Steps() const override;
  std::vector<modulewiring::BoundEntry> Bindings(const modulewiring::Context& context) const override;
};

}  // namespace zolt::appwiring::finding
