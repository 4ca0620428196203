#include "backend/appwiring/modules/governance/governance.h"

#include "backend/adapters/sidecar/egress/diag/diag.h"
#include "backend/adapters/sidecar/lockwiring/lockwiring.h"
#include "backend/adapters/sidecar/providerproxy/resolvers.h"
#include "backend/adapters/sidecar/spawnenv/policy.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/modules/cli-install/service/ports.h"
#include "backend/modules/egress/approvals/egress_approval_api.h"
#include "backend/modules/egress/routing/routing.h"
#include "backend/modules/managed-settings/impl/managed_settings.h"
#include "backend/modules/managed-settings/process/process.h"
#include "backend/modules/sidecar/wiring/daemon_proxy.h"
#include "backend/primitives/applog/logger.h"

namespace zolt::appwiring::governance {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

// The administrator's settings file as the egress store reads it: through
// the managed settings' own trust check.
egress::ManagedReader EgressManagedReader() {
  return [](const std::filesystem::path& path) {
    egress::ManagedFileBytes out;
    auto read = managedsettings::Process().ReadManagedSettingsFile(path, egress::kSettingsFileLimit);
    if (read) {
      out.bytes = std::move(read->bytes);
    } else if (errors::Is(read.error(), errors::ErrNotExist)) {
      out.missing = true;
    } else if (errors::As<managedsettings::UntrustedManagedSettingsError>(read.error()) != nullptr) {
      out.refusal = read.error().Text();
    } else {
      out.error = read.error().Text();
    }
    return out;
  };
}

// Step 107: the process-wide resolvers through which networking and the
// engine adapters ask the managed policy, the engine's egress policy (store,
// approval broker and the policy its egress router asks), then the bound
// egress approval object over that broker, and the managed policy's gate on
// every toolchain install the desktop starts. The resolvers read the policy
// when asked, so a policy change needs no rewiring.
void WireGovernance(Context& context) {
  const std::filesystem::path& agent_home = context.deps.boot.agent_dir;
  cliinstall::service::WireManagedToolchainInstallGate();
  sidecar::providerproxy::WireDesktopEgressProxy(agent_home);
  // Self-heal events would go to product analytics, which this build lacks.
  sidecar::wiring::WireDaemonSystemProxy(agent_home, nullptr);
  sidecar::spawnenv::SetManagedModuleResolver(
      [](std::string_view module) { return managedsettings::Process().ModuleEnabled(module); });
  if (const std::shared_ptr<sidecar::Supervisor> supervisor = context.runtime.supervisor.Get()) {
    managedsettings::ManagedSettings& policy = managedsettings::Process();
    auto governance = [&policy] { return policy.GovernancePresent(); };
    auto observe = [&policy](std::function<void()> observer) { policy.AddPolicyChangeObserver(std::move(observer)); };
    sidecar::lockwiring::WireSwarmConsentLock(supervisor.get(), governance, observe);
    sidecar::lockwiring::WireIMModuleGate(supervisor.get(), governance, observe);
    sidecar::egress::SetEgressTelemetryLogger(applog::For("egress-policy"));
    sidecar::egress::SetEgressDiagDir(agent_home);
    egress::EgressRouting routing = egress::WireEgressRouting(*supervisor);
    egress::WireEgressPolicy(routing.store.get(), policy.ResolveManagedSettingsPath(), EgressManagedReader());
    context.runtime.egress_approval.Set(egress::NewEgressApprovalAPI(routing.broker));
    return;
  }
  context.runtime.egress_approval.Set(egress::NewEgressApprovalAPI(nullptr));
}

}  // namespace

std::string Module::Name() const { return "governance"; }

std::vector<Step> Module::Steps() const { return {{107, "governance resolvers and egress approval", WireGovernance}}; }

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.egress_approval)};
}

}  // namespace zolt::appwiring::governance
