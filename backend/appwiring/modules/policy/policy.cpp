#include "backend/appwiring/modules/policy/policy.h"

#include <memory>

#include "backend/modules/brandasset/brand_asset_api.h"
#include "backend/modules/managed-settings/api/managed_settings_api.h"
#include "backend/modules/managed-settings/process/process.h"
#include "backend/modules/managed-settings/service/resolve.h"
#include "backend/modules/permissions/api/permission_policy_api.h"
#include "backend/primitives/applog/logger.h"

namespace zolt::appwiring::policy {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

// The governed "managedPermissionRules" object, re-encoded for the
// permission policy; resolved afresh on every question.
std::optional<std::string> ManagedPermissionRulesValue() {
  std::optional<managedsettings::Json> value =
      managedsettings::ResolveObject(managedsettings::Process().Source(), "managedPermissionRules");
  if (!value) return std::nullopt;
  return value->dump();
}

void BuildPolicyObjects(Context& context) {
  const std::filesystem::path& agent_home = context.deps.boot.agent_dir;
  auto settings = std::make_shared<managedsettings::ManagedSettingsAPI>(managedsettings::Process(), agent_home);
  context.runtime.managed_settings.Set(settings);
  context.runtime.permission_policy.Set(permissions::NewPermissionPolicyAPI(
      agent_home, {.store = nullptr, .managed_value = ManagedPermissionRulesValue}));
  context.runtime.brand_asset.Set(brandasset::NewBrandAssetAPIRefreshingLaunchBrand(settings, agent_home));
  // The engine keeps reading the ceiling it had; nothing else depends on this.
  if (auto published = managedsettings::ProcessGoverned().PublishRecallCeiling(agent_home); !published) {
    applog::For("app").Warn("recall ceiling not published; kernel keeps the previous one",
                            {{"err", published.error()}});
  }
}

void ConvergePolicy(Context& context) {
  if (context.deps.register_policy_convergence) context.deps.register_policy_convergence(context.deps.boot.agent_dir);
}

void StartWatch(Context&) { managedsettings::Process().StartManagedSettingsWatch(); }

}  // namespace

std::string Module::Name() const { return "policy"; }

std::vector<Step> Module::Steps() const {
  return {{300, "managed settings, permission and brand", BuildPolicyObjects},
          {475, "energy profile and policy convergence", ConvergePolicy},
          {1093, "managedb.StartManagedSettingsWatch()", StartWatch}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.permission_policy),
          Bound(runtime.managed_settings),
          Bound(runtime.brand_asset)};
}

}  // namespace zolt::appwiring::policy
