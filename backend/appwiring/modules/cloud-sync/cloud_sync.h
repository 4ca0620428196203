#pragma once
// Module "cloud-sync". The hub-facing cloud sync of transcripts and artifacts, and the remote control API
// through which the hub controls this desktop.

#include <string>
#include <vector>

#include "backend/modulewiring/module.h"

namespace zolt::appwiring::cloud_sync {

class Module final : public modulewiring::Module {
 public:
  std::string Name() const override;
  std::vector<modulewiring::Step> Steps() const override;
  std::vector<modulewiring::BoundEntry> Bindings(const modulewiring::Context& context) const override;
};

}  // namespace zolt::appwiring::cloud_sync
