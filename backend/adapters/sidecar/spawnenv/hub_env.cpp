#include "backend/adapters/sidecar/spawnenv/hub_env.h"

#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/buildenv/hub_environment.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::sidecar::spawnenv {
namespace {

std::string_view NameOf(std::string_view entry) {
  const auto eq = entry.find('=');
  return eq == std::string_view::npos || eq == 0 ? std::string_view() : entry.substr(0, eq);
}

std::string_view ValueOf(std::string_view entry) { return entry.substr(entry.find('=') + 1); }

bool NonBlank(const std::optional<std::string>& value) { return value && !utf8::TrimUnicodeSpace(*value).empty(); }

std::string Under(const std::filesystem::path& home, std::initializer_list<std::string_view> parts) {
  std::filesystem::path out(std::string(utf8::TrimUnicodeSpace(home.string())));
  for (std::string_view part : parts) out /= part;
  return out.string();
}

}  // namespace

bool IsKernelHubEnvKey(std::string_view name) {
  return ascii::EqualFold(name, "ZOLT_HUB_URL") || ascii::EqualFold(name, "TOLLAN_HUB_URL");
}

EnvList WithoutBlankKernelHubEntries(EnvList env) {
  std::erase_if(env, [](const std::string& entry) {
    const std::string_view name = NameOf(entry);
    return !name.empty() && IsKernelHubEnvKey(name) && utf8::TrimUnicodeSpace(ValueOf(entry)).empty();
  });
  return env;
}

bool KernelHubPinnedByOperator(const EnvList& env) {
  return NonBlank(EnvAssignment(env, "ZOLT_HUB_URL")) || NonBlank(EnvAssignment(env, "TOLLAN_HUB_URL"));
}

EnvList DaemonEnvWithTollanHub(EnvList env, std::string_view resolved) {
  env = WithoutBlankKernelHubEntries(std::move(env));
  if (KernelHubPinnedByOperator(env)) return env;
  std::string_view value = utf8::TrimUnicodeSpace(resolved);
  while (value.ends_with('/')) value.remove_suffix(1);
  const std::string hub = value.empty() ? buildenv::Production().node_hub_url : std::string(value);
  env = SetEnv(std::move(env), "ZOLT_HUB_URL", hub);
  return SetEnv(std::move(env), "TOLLAN_HUB_URL", hub);
}

EnvList DaemonEnvWithHubGeneRefresh(EnvList env, const std::filesystem::path& agent_home) {
  if (ManagedFlag(agent_home, "frequentHubConsult") != std::optional<bool>(true)) return env;
  if (NonBlank(EnvAssignment(env, "ZOLT_HUB_GENE_REFRESH_SECS"))) return env;
  return SetEnv(std::move(env), "ZOLT_HUB_GENE_REFRESH_SECS", "120");
}

EnvList DaemonEnvWithMarketRecall(EnvList env, const std::filesystem::path& agent_home) {
  if (ManagedFlag(agent_home, "marketRecall") != std::optional<bool>(true)) return env;
  std::erase_if(env, [](const std::string& entry) { return entry.starts_with("ZOLT_RECALL_MARKET="); });
  env.push_back("ZOLT_RECALL_MARKET=1");
  return env;
}

EnvList DaemonEnvWithInternalWextornState(EnvList env, const std::filesystem::path& agent_home) {
  if (utf8::TrimUnicodeSpace(agent_home.string()).empty()) return env;
  env = SetEnv(std::move(env), "WEXTORN_HOME", Under(agent_home, {"wextorn"}));
  env = SetEnv(std::move(env), "TOLLAN_HOME", Under(agent_home, {"tollan"}));
  env = SetEnv(std::move(env), "EVOLUTION_DIR", Under(agent_home, {"wextorn", "memory", "evolution"}));
  env = SetEnv(std::move(env), "HXP_ASSETS_DIR", Under(agent_home, {"wextorn", "assets"}));
  return SetEnv(std::move(env), "EVOLUTION_ASSETS_DIR", Under(agent_home, {"wextorn", "assets"}));
}

bool TollanAutoUploadEnabled(const std::filesystem::path& agent_home) {
  if (const auto flag = ManagedFlag(agent_home, "tollanAutoUpload")) return *flag;
  return ReadDesktopFeatureFlags(agent_home).has_value();
}

EnvList DaemonEnvWithTollanAutoUpload(EnvList env, const PreSwitchFn& pre_switch,
                                      const std::filesystem::path& agent_home) {
  static constexpr std::string_view kName[] = {"ZOLT_TOLLAN_AUTO_UPLOAD"};
  env = WithoutEnvKeys(std::move(env), kName);
  if (!pre_switch) return env;
  if (pre_switch("tollan-auto-upload", false) && TollanAutoUploadEnabled(agent_home) && ModuleEnabled("evolution") &&
      GovernedPolicyBool("evolutionPublishAllowed") != std::optional<bool>(false)) {
    env = SetEnv(std::move(env), "ZOLT_TOLLAN_AUTO_UPLOAD", "1");
  }
  return env;
}

}  // namespace zolt::sidecar::spawnenv
