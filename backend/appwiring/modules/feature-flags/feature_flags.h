#pragma once
// Module "feature-flags". The feature flags and what hangs on them: widget assets, the governed pre-switch, the
// knowledge-base registry, and the feature change hooks.

#include <string>
#include <vector>

#include "backend/modulewiring/module.h"

namespace zolt::appwiring::feature_flags {

class Module final : public modulewiring::Module {
 public:
  std::string Name() const override;
  std::vector<modulewiring::Step> Steps() const override;
  std::vector<modulewiring::BoundEntry> Bindings(const modulewiring::Context& context) const override;
};

}  // namespace zolt::appwiring::feature_flags
