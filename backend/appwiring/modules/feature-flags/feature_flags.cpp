#include "backend/appwiring/modules/feature-flags/feature_flags.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "backend/adapters/sidecar/embedded.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/modules/managed-settings/admission/admission.h"
#include "backend/modules/managed-settings/flagsapi/flags_api.h"
#include "backend/modules/managed-settings/impl/managed_settings.h"
#include "backend/modules/managed-settings/process/process.h"
#include "backend/modules/session/impl/pre_switches.h"
#include "backend/modules/sidecar/widgetasset/widgetasset.h"
#include "backend/primitives/semver/semver.h"

namespace zolt::appwiring::feature_flags {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Runtime;
using modulewiring::Step;

// Step 285: the widget image fetch, the policy core and its admissions, the
// flags API over feature_flags.json, and the governed pre-switch, installed
// process-wide. The knowledge-base registry is not in this build.
void BuildFeatureFlags(Context& context) {
  Runtime& runtime = context.runtime;
  runtime.widget_asset.Set(sidecar::widgetasset::NewWidgetAssetAPI());
  std::filesystem::path agent_home;
  if (const std::shared_ptr<modulewiring::BootResult> boot = runtime.boot_result.Get()) agent_home = boot->agent_dir;
  const bool release_integrity = sidecar::ReleaseIntegrityEnabled();

  // The program's one policy object: the watch, the report and the flags
  // must see the same reads and caches. It is never destroyed, so the slot
  // only borrows it.
  std::shared_ptr<managedsettings::ManagedSettings> policy(std::shared_ptr<void>(), &managedsettings::Process());
  runtime.policy_core.Set(policy);
  auto admissions = std::make_shared<admission::Admissions>(*policy);
  runtime.operation_admissions.Set(admissions);

  std::shared_ptr<featureflags::FeatureFlagsAPI> flags =
      featureflags::NewFeatureFlagsAPI(agent_home, *policy, admissions.get());
  const std::shared_ptr<sidecar::Supervisor> supervisor = runtime.supervisor.Get();
  if (supervisor) {
    // The engine's environment reads the flag afresh at every spawn.
    supervisor->SetSessionImportExtendedSourcesEnabledReader(
        [service = flags->service()] { return service->Get("sessionImportExtendedSources"); });
  }
  runtime.feature_flags.Set(flags);

  runtime.pre_switch.Set(InstallGovernedPreSwitch(agent_home, context.deps.version, release_integrity, {}));

  if (context.deps.session_diag_logs_default_off && context.deps.session_diag_logs_default_off()) {
    flags->OverrideDefault("sessionDiagLogs", false);
    if (supervisor) supervisor->SetSessionDiagLogsDefaultOff(true);
  }
}

// Step 454: the flag change hooks. A row joins the table once the object it
// converges is built; until then a change of its flag runs nothing.
void InstallFeatureChangeHooks(Context& context) {
  featureflags::InstallChangeHooks(context.runtime.feature_flags.Get().get(), featureflags::ChangeCallbacks{});
}

}  // namespace

std::shared_ptr<session::PreSwitchAPI> NewGovernedPreSwitchAPI(const std::filesystem::path& agent_home,
                                                               std::string version, bool release_integrity,
                                                               std::function<std::string(std::string_view)> blocked) {
  return std::make_shared<session::PreSwitchAPI>(session::PreSwitchAPI::Options{
      .file = agent_home.empty() ? std::filesystem::path() : agent_home / "desktop" / "pre_switches.json",
      .honoured =
          [version = std::move(version), release_integrity] {
            const std::optional<std::string> channel = semver::ReleaseChannel(version);
            return session::OverridesHonoured(version, release_integrity, channel.value_or(""), channel.has_value());
          },
      .blocked = std::move(blocked)});
}

std::shared_ptr<session::PreSwitchAPI> InstallGovernedPreSwitch(const std::filesystem::path& agent_home,
                                                                std::string version, bool release_integrity,
                                                                std::function<std::string(std::string_view)> blocked) {
  std::shared_ptr<session::PreSwitchAPI> api =
      NewGovernedPreSwitchAPI(agent_home, std::move(version), release_integrity, std::move(blocked));
  session::InstallPreSwitch(api);
  return api;
}

std::string Module::Name() const { return "feature-flags"; }

std::vector<Step> Module::Steps() const {
  return {{285, "feature flags, widget assets and pre-switch", BuildFeatureFlags},
          {454, "feature change hooks", InstallFeatureChangeHooks}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.widget_asset),
          Bound(runtime.feature_flags),
          Bound(runtime.pre_switch),
          Bound(runtime.kb_registry)};
}

}  // namespace zolt::appwiring::feature_flags
