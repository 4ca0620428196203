#include "backend/appwiring/modules/ui/ui.h"

#include <memory>

#include "backend/modules/managed-settings/process/process.h"
#include "backend/modules/sidecar/hooks/hooks.h"

namespace zolt::appwiring::ui {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

// Step 827: the hooks listing over the agent home's scope files and the
// managed file, read through the policy's own trust-checked read.
void BuildHooks(Context& context) {
  modulewiring::Runtime& runtime = context.runtime;
  const std::shared_ptr<modulewiring::BootResult> boot = runtime.boot_result.Get();
  if (boot == nullptr) return;
  runtime.hooks.Set(sidecar::hooks::NewHooksAPI(
      boot->agent_dir, managedsettings::Process().ResolveManagedSettingsPath(),
      [](const std::filesystem::path& path, std::int64_t limit) -> Result<sidecar::hooks::ManagedRead> {
        managedsettings::ManagedSettings::ManagedRead read =
            TRY(managedsettings::Process().ReadManagedSettingsFile(path, limit));
        return sidecar::hooks::ManagedRead{.bytes = std::move(read.bytes), .resolved = std::move(read.resolved)};
      }));
}

}  // namespace

std::string Module::Name() const { return "ui"; }

std::vector<Step> Module::Steps() const {
  return {{772, "window chrome, pet pane and notifications", modulewiring::NotInThisBuild},
          {820, "custom themes and subagents", modulewiring::NotInThisBuild},
          {827, "hooks", BuildHooks}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.ssh_tunnel),
          Bound(runtime.window_chrome),
          Bound(runtime.pet_window),
          Bound(runtime.pane_window),
          Bound(runtime.notifications),
          Bound(runtime.user_attention),
          Bound(runtime.dictation),
          Bound(runtime.custom_themes),
          Bound(runtime.subagents),
          Bound(runtime.hooks)};
}

}  // namespace zolt::appwiring::ui
