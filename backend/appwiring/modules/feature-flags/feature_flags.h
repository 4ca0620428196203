#pragma once
// Module "feature-flags". The feature flags and what hangs on them: widget assets, the governed pre-switch, the
// knowledge-base registry, and the feature change hooks.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/modulewiring/module.h"

namespace zolt::session {
class PreSwitchAPI;
}  // namespace zolt::session

namespace zolt::appwiring::feature_flags {

class Module final : public modulewiring::Module {
 public:
  std::string Name() const override;
  std::vector<modulewiring::Step> Steps() const override;
  std::vector<modulewiring::BoundEntry> Bindings(const modulewiring::Context& context) const override;
};

// The pre-switch over desktop/pre_switches.json of `agent_home`, its overrides
// loaded at once and honoured only while `version` (with `release_integrity`)
// is a local or pre-release build; `blocked` may block single switches.
std::shared_ptr<session::PreSwitchAPI> NewGovernedPreSwitchAPI(const std::filesystem::path& agent_home,
                                                               std::string version, bool release_integrity,
                                                               std::function<std::string(std::string_view)> blocked);
// NewGovernedPreSwitchAPI, installed as the process-wide pre-switch first.
std::shared_ptr<session::PreSwitchAPI> InstallGovernedPreSwitch(const std::filesystem::path& agent_home,
                                                                std::string version, bool release_integrity,
                                                                std::function<std::string(std::string_view)> blocked);

}  // namespace zolt::appwiring::feature_flags
