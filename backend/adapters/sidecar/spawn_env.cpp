// The engine's environment at spawn: one table of legs in their fixed order,
// each setting, replacing or removing the variables of one concern. A later
// leg overrides what an earlier one set, and several read what earlier ones
// wrote, so the order is part of the contract with the engine. No leg fails
// the spawn: one that cannot do its work leaves its variables out.

#include <array>

#include "backend/adapters/sidecar/providerproxy/inject.h"
#include "backend/adapters/sidecar/providerproxy/router.h"
#include "backend/adapters/sidecar/providerproxy/selection.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/adapters/sidecar/spawnenv/authkeys.h"
#include "backend/adapters/sidecar/spawnenv/base_env.h"
#include "backend/adapters/sidecar/spawnenv/caller_identity.h"
#include "backend/adapters/sidecar/spawnenv/gateway_env.h"
#include "backend/adapters/sidecar/spawnenv/governed.h"
#include "backend/adapters/sidecar/spawnenv/hub_env.h"
#include "backend/adapters/sidecar/spawnenv/lark_launcher.h"
#include "backend/adapters/sidecar/spawnenv/logger.h"
#include "backend/adapters/sidecar/spawnenv/node_env.h"
#include "backend/adapters/sidecar/spawnenv/policy.h"
#include "backend/adapters/sidecar/spawnenv/switches.h"
#include "backend/adapters/sidecar/spawnenv/telemetry.h"
#include "backend/primitives/sys/file.h"

namespace zolt::sidecar {
namespace {

using spawnenv::EnvList;

struct Assembly {
  Record& r;
  const std::function<bool()>& owned;
  const std::string& endpoint;
  bool heartbeat_off = false;
  bool safe_boot = false;
  bool session_diag_default_off = false;
  spawnenv::NodeRuntimePreparation* preparation = nullptr;
  EnvList env{};
  std::shared_ptr<spawnenv::GovernedSpawnRecord> governed{};
  // Set by the ownership row: the rows after it do not run.
  bool disowned = false;
};

struct Leg {
  std::string_view name;
  void (*apply)(Assembly& a);
};

void SessionImportExtendedSources(Assembly& a) {
  a.env = spawnenv::SetEnv(std::move(a.env), "ZOLT_SESSION_IMPORT_EXTENDED_SOURCES",
                           a.r.SessionImportExtendedSourcesEnabledForSpawn() ? "1" : "0");
}

void RemoteUplinkRemoval(Assembly& a) {
  // An inherited uplink must never reach the engine, in any spelling.
  static constexpr std::string_view kUplink[] = {"ZOLT_REMOTE_UPLINK_URL", "ZOLT_REMOTE_UPLINK_TOKEN"};
  a.env = spawnenv::WithoutEnvKeys(std::move(a.env), kUplink);
}

void ManagedPackageHost(Assembly& a) {
  auto exe = sys::ReadLink("/proc/self/exe");
  const bool absolute = exe && !exe->empty() && exe->front() == '/';
  a.env = spawnenv::SetEnv(std::move(a.env), "ZOLT_MANAGED_PACKAGE_HOST", absolute ? *exe : "");
  a.env = spawnenv::SetEnv(std::move(a.env), "ZOLT_AGENT_DIR", a.r.agent_home.string());
}

void PinnedProviderProxy(Assembly& a) {
  if (!a.r.provider_proxy) return;
  auto url = a.r.provider_proxy->ensureStarted();
  if (!url) {
    spawnenv::Log().Warn("provider proxy router unavailable", {{"err", url.error()}});
    return;
  }
  a.env = providerproxy::daemonEnvWithPinnedProxy(std::move(a.env), *url, "settings");
}

void AgentPolicyFileAndAdminBaseURL(Assembly& a) {
  std::string path;
  std::function<bool()> governed;
  std::string admin_base_url;
  {
    const std::lock_guard lock(a.r.mu);
    path = a.r.agent_policy_file;
    governed = a.r.agent_policy_governed;
    admin_base_url = a.r.online_authz_base_url;
  }
  a.env = spawnenv::DaemonEnvWithAgentPolicyFile(std::move(a.env), path, governed ? governed() : false);
  a.env = spawnenv::SetEnv(std::move(a.env), "ZOLT_ADMIN_BASE_URL", admin_base_url);
}

void GovernedBlock(Assembly& a) {
  const bool cloud = a.r.CloudExecutionAllowedForSpawn();
  auto record = std::make_shared<spawnenv::GovernedSpawnRecord>();
  record->base = spawnenv::PickEnvKeys(a.env, spawnenv::kGovernedBaseKeys);
  record->session_diag_default_off = a.session_diag_default_off;
  record->session_import_extended_sources = spawnenv::KernelEnvTruthy(a.env, "ZOLT_SESSION_IMPORT_EXTENDED_SOURCES");
  record->session_import_governance = spawnenv::GovernedFlagLock("sessionImportExtendedSources");
  record->safe_boot = a.safe_boot;
  record->governance =
      spawnenv::GovernedSpawnGovernance(cloud, spawnenv::EgressRoutingGovernance(a.r.EgressManagedSwitch()));
  a.env = spawnenv::GovernedKernelEnv(std::move(a.env), cloud, a.r.agent_home, a.session_diag_default_off,
                                      [](std::string_view key) { spawnenv::AuditDaemonEnvInjected(key); });
  record->outcomes = spawnenv::GovernedKernelOutcomes(a.env);
  a.governed = std::move(record);
}

void CloudComputer(Assembly& a) {
  const bool access_on = a.r.CloudComputerAccessOn();
  const bool computer_use = spawnenv::ComputerUseAllowed(a.r.agent_home);
  const bool cloud = a.r.CloudExecutionAllowedForSpawn();
  a.env = spawnenv::DaemonEnvWithCloudDesktop(std::move(a.env),
                                              spawnenv::CloudDesktopAllowed(access_on, computer_use, cloud));
  a.env = spawnenv::DaemonEnvWithCloudWorkstation(std::move(a.env),
                                                  spawnenv::CloudWorkstationAllowed(access_on, computer_use, cloud));
  a.r.RecordCloudComputerSpawnEnv(a.env);
}

void TollanHub(Assembly& a) {
  std::string resolved;
  {
    const std::lock_guard lock(a.r.mu);
    resolved = a.r.hub_resolution.value;
  }
  a.env = spawnenv::DaemonEnvWithTollanHub(std::move(a.env), resolved);
  if (auto injected = spawnenv::EnvAssignment(a.env, "ZOLT_HUB_URL")) {
    const std::lock_guard lock(a.r.mu);
    a.r.injected_hub_url = std::move(*injected);
  }
}

void CallerIdentity(Assembly& a) {
  spawnenv::CallerIdentityConfig config;
  {
    const std::lock_guard lock(a.r.mu);
    config = a.r.desktop_mcp_caller_identity;
  }
  a.env = spawnenv::DaemonEnvWithDesktopMcpCallerIdentity(std::move(a.env), config);
}

void Telemetry(Assembly& a) {
  spawnenv::DaemonTelemetryEnv telemetry;
  {
    const std::lock_guard lock(a.r.mu);
    telemetry = a.r.daemon_telemetry_env;
  }
  a.env = spawnenv::DaemonEnvWithTelemetry(std::move(a.env), telemetry);
}

void Heartbeat(Assembly& a) {
  if (a.heartbeat_off) a.env = spawnenv::SetEnv(std::move(a.env), "ZOLT_HUB_HEARTBEAT", "false");
}

void SafeBoot(Assembly& a) {
  // The spawn decision is the only way safe boot reaches the engine: an
  // inherited value would boot it safe behind the supervisor's back.
  a.env = a.safe_boot ? spawnenv::SetEnv(std::move(a.env), "ZOLT_SAFE_BOOT", "1")
                      : spawnenv::RemoveEnvAssignment(std::move(a.env), "ZOLT_SAFE_BOOT");
}

void Ownership(Assembly& a) { a.disowned = !a.r.StillOwned(a.owned); }

void EgressPolicy(Assembly& a) { a.env = a.r.DaemonEnvWithEgressPolicy(std::move(a.env)); }

void EgressRoutingOutcome(Assembly& a) {
  a.governed->outcomes[std::string(spawnenv::kEgressRoutingKey)] =
      a.r.egress_spawn_posture.load() != 0 ? "routed" : "direct";
}

constexpr std::array kLegs = {
    Leg{"sanitisedDaemonEnv",
        [](Assembly& a) {
          a.env = providerproxy::injectSystemProxyEnv(spawnenv::SanitisedDaemonEnvForBinaryDigest());
        }},
    Leg{"daemonEnvWithAuthKeys",
        [](Assembly& a) { a.env = spawnenv::DaemonEnvWithAuthKeys(std::move(a.env), a.r.agent_home); }},
    Leg{"daemonEnvWithSessionImportExtendedSources", SessionImportExtendedSources},
    Leg{"daemonEnvWithKernelAgentDir",
        [](Assembly& a) { a.env = spawnenv::DaemonEnvWithKernelAgentDir(std::move(a.env), a.r.agent_home); }},
    Leg{"daemonEnvWithTestLogFolding",
        [](Assembly& a) { a.env = spawnenv::DaemonEnvWithTestLogFolding(std::move(a.env)); }},
    Leg{"daemonEnvWithSwarmCollaboration",
        [](Assembly& a) { a.env = spawnenv::DaemonEnvWithSwarmCollaboration(std::move(a.env), a.r.pre_switch); }},
    Leg{"daemonEnvWithSwarmModes",
        [](Assembly& a) { a.env = spawnenv::DaemonEnvWithSwarmModes(std::move(a.env), a.r.pre_switch); }},
    Leg{"daemonEnvWithSwarmBudget",
        [](Assembly& a) { a.env = spawnenv::DaemonEnvWithSwarmBudget(std::move(a.env), a.r.pre_switch); }},
    Leg{"daemonEnvWithImageInputRecovery",
        [](Assembly& a) { a.env = spawnenv::DaemonEnvWithImageInputRecovery(std::move(a.env)); }},
    Leg{"daemonEnvWithSwarmForceSkipTrivial",
        [](Assembly& a) { a.env = spawnenv::DaemonEnvWithSwarmForceSkipTrivial(std::move(a.env)); }},
    Leg{"daemonEnvWithLongHorizonSwitches",
        [](Assembly& a) { a.env = spawnenv::DaemonEnvWithLongHorizonSwitches(std::move(a.env)); }},
    Leg{"daemonEnvWithMemoryProvenanceGate",
        [](Assembly& a) { a.env = spawnenv::DaemonEnvWithMemoryProvenanceGate(std::move(a.env), a.r.pre_switch); }},
    Leg{"daemonEnvWithMemoryRecycleBin",
        [](Assembly& a) { a.env = spawnenv::DaemonEnvWithMemoryRecycleBin(std::move(a.env), a.r.pre_switch); }},
    Leg{"daemonEnvWithAgentProgressStrip",
        [](Assembly& a) { a.env = spawnenv::DaemonEnvWithAgentProgressStrip(std::move(a.env)); }},
    Leg{"daemonEnvWithImReplyExpression",
        [](Assembly& a) { a.env = spawnenv::DaemonEnvWithImReplyExpression(std::move(a.env), a.r.pre_switch); }},
    Leg{"daemonEnvWithWhatsAppQuoteDraft",
        [](Assembly& a) { a.env = spawnenv::DaemonEnvWithWhatsAppQuoteDraft(std::move(a.env), a.r.pre_switch); }},
    Leg{"daemonEnvWithChatSaveToDesktop",
        [](Assembly& a) { a.env = spawnenv::DaemonEnvWithChatSaveToDesktop(std::move(a.env), a.r.pre_switch); }},
    Leg{"daemonEnvWithChatLocalFileRead",
        [](Assembly& a) { a.env = spawnenv::DaemonEnvWithChatLocalFileRead(std::move(a.env), a.r.pre_switch); }},
    Leg{"daemonEnvWithImageRelay",
        [](Assembly& a) { a.env = spawnenv::DaemonEnvWithImageRelay(std::move(a.env), a.r.pre_switch); }},
    Leg{"daemonEnvWithImProactive",
        [](Assembly& a) { a.env = spawnenv::DaemonEnvWithImProactive(std::move(a.env), a.r.pre_switch); }},
    Leg{"daemonEnvWithLocalKnowledge",
        [](Assembly& a) { a.env = spawnenv::DaemonEnvWithLocalKnowledge(std::move(a.env), a.r.pre_switch); }},
    Leg{"daemonEnvWithTollanAutoUpload",
        [](Assembly& a) {
          a.env = spawnenv::DaemonEnvWithTollanAutoUpload(std::move(a.env), a.r.pre_switch, a.r.agent_home);
        }},
    Leg{"daemonEnvWithCloudDesktop, daemonEnvWithCloudWorkstation", CloudComputer},
    Leg{"remote uplink removal", RemoteUplinkRemoval},
    Leg{"daemonEnvWithSystemBrowser",
        [](Assembly& a) {
          a.env = spawnenv::DaemonEnvWithSystemBrowser(std::move(a.env),
                                                       spawnenv::SystemBrowserOrgAllows(a.r.agent_home));
        }},
    Leg{"daemonEnvWithMemoryCloudCache",
        [](Assembly& a) {
          a.env = spawnenv::DaemonEnvWithMemoryCloudCache(std::move(a.env), a.r.memory_cloud_cache.load());
        }},
    Leg{"daemonEnvWithStreamCutContinuation",
        [](Assembly& a) { a.env = spawnenv::DaemonEnvWithStreamCutContinuation(std::move(a.env), a.r.pre_switch); }},
    Leg{"daemonEnvWithManagedPackageHost", ManagedPackageHost},
    Leg{"daemonEnvWithInternalWextornState",
        [](Assembly& a) { a.env = spawnenv::DaemonEnvWithInternalWextornState(std::move(a.env), a.r.agent_home); }},
    Leg{"daemonEnvWithSlackFilesDir",
        [](Assembly& a) { a.env = spawnenv::DaemonEnvWithSlackFilesDir(std::move(a.env), a.r.agent_home); }},
    Leg{"daemonEnvWithManagedLarkCLI",
        [](Assembly& a) { a.env = spawnenv::DaemonEnvWithManagedLarkCLI(std::move(a.env), a.r.agent_home); }},
    Leg{"daemonEnvWithTollanHub", TollanHub},
    Leg{"daemonEnvWithNodeRuntimeStatus",
        [](Assembly& a) {
          a.env = spawnenv::DaemonEnvWithNodeRuntimeStatus(std::move(a.env), a.r.agent_home, a.preparation);
        }},
    Leg{"daemonEnvWithFfmpegRuntime",
        [](Assembly& a) { a.env = spawnenv::DaemonEnvWithFfmpegRuntime(std::move(a.env), a.r.agent_home); }},
    Leg{"provider proxy", PinnedProviderProxy},
    Leg{"daemonEnvWithAgentPolicyFile, admin base URL", AgentPolicyFileAndAdminBaseURL},
    Leg{"governed block", GovernedBlock},
    Leg{"daemonEnvWithSwarmConsentLockIf",
        [](Assembly& a) { a.env = a.r.swarm_consent->DaemonEnvWithSwarmConsentLockIf(a.owned, std::move(a.env)); }},
    Leg{"daemonEnvWithIMModuleGateIf",
        [](Assembly& a) { a.env = a.r.im_gate->DaemonEnvWithIMModuleGateIf(a.owned, std::move(a.env)); }},
    Leg{"daemonEnvWithContextWindowSelection",
        [](Assembly& a) { a.env = spawnenv::DaemonEnvWithContextWindowSelection(std::move(a.env)); }},
    Leg{"daemonEnvWithGatewayEndpoint",
        [](Assembly& a) { a.env = spawnenv::DaemonEnvWithGatewayEndpoint(std::move(a.env), a.endpoint); }},
    Leg{"daemonEnvWithDesktopMcpCallerIdentity", CallerIdentity},
    Leg{"daemonEnvWithTelemetry", Telemetry},
    Leg{"heartbeat", Heartbeat},
    Leg{"safe boot", SafeBoot},
    Leg{"ownership check", Ownership},
    Leg{"daemonEnvWithEgressPolicy", EgressPolicy},
    Leg{"egress routing outcome", EgressRoutingOutcome},
    Leg{"daemonEnvWithEnvContractTelemetry",
        [](Assembly& a) { spawnenv::ReportEnvContractTelemetry(a.env, a.r.agent_home); }},
};

}  // namespace

Record::SpawnEnv Record::AssembleDaemonSpawnEnvWithNodeRuntime(const std::function<bool()>& owned,
                                                               const std::string& endpoint, bool heartbeat_off,
                                                               bool safe_boot_spawn, bool session_diag_default_off,
                                                               spawnenv::NodeRuntimePreparation* preparation) {
  Assembly a{.r = *this,
             .owned = owned,
             .endpoint = endpoint,
             .heartbeat_off = heartbeat_off,
             .safe_boot = safe_boot_spawn,
             .session_diag_default_off = session_diag_default_off,
             .preparation = preparation};
  for (const Leg& leg : kLegs) {
    leg.apply(a);
    if (a.disowned) break;
  }
  return {.env = std::move(a.env), .governed = std::move(a.governed)};
}

bool Record::StillOwned(const std::function<bool()>& owned) {
  if (!owned) return true;
  const std::lock_guard lock(mu);
  return owned();
}

bool Record::SessionImportExtendedSourcesEnabledForSpawn() const {
  std::function<bool()> reader;
  {
    const std::lock_guard lock(mu);
    reader = session_import_extended_sources_enabled_reader;
  }
  return reader ? reader() : false;
}

bool Record::CloudExecutionAllowedForSpawn() const {
  std::function<bool()> reader;
  {
    const std::lock_guard lock(mu);
    reader = cloud_execution_allowed_reader;
  }
  return reader ? reader() : true;
}

std::vector<std::string> Record::GovernedRestartPending() {
  std::shared_ptr<const spawnenv::GovernedSpawnRecord> record;
  std::vector<std::string> features;
  {
    const std::lock_guard lock(mu);
    if (child) record = child_governed;
    features = child_kernel_features.value_or(std::vector<std::string>{});
  }
  if (!record || record->safe_boot) return {};
  const bool cloud = CloudExecutionAllowedForSpawn();
  const auto governance_now =
      spawnenv::GovernedSpawnGovernance(cloud, spawnenv::EgressRoutingGovernance(EgressManagedSwitch()));
  auto outcomes_now = spawnenv::GovernedKernelOutcomes(
      spawnenv::GovernedKernelEnv(record->base, cloud, agent_home, record->session_diag_default_off, {}));
  outcomes_now[std::string(spawnenv::kEgressRoutingKey)] = EgressPolicyActive() ? "routed" : "direct";
  const auto memory_now = governance_now.find("memoryEmbedder");
  const std::string placement = RunningMemoryPlacement(
      record, features, memory_now == governance_now.end() ? std::string_view() : std::string_view(memory_now->second));
  return spawnenv::PendingGovernedKeys(*record, outcomes_now, governance_now, features, placement);
}

}  // namespace zolt::sidecar
