#pragma once
// Which Tollan hub the engine uses, where the evolution tool keeps its state,
// and the hub switches (gene refresh, market recall, automatic upload). Pure
// functions over environment lists plus reads of the policy slots; any thread.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adapters/sidecar/spawnenv/envlist.h"
#include "backend/adapters/sidecar/spawnenv/switches.h"

namespace zolt::sidecar::spawnenv {

// The hub the runtime report chose, with where it came from and the
// candidates it weighed. Only `value` reaches the engine.
struct HubCandidate {
  std::string source{};
  std::string label{};
  std::string value{};
  bool chosen = false;
  bool skipped = false;
};
struct HubResolution {
  std::string value{};
  std::string source{};
  std::string label{};
  std::vector<HubCandidate> candidates{};
};

// ZOLT_HUB_URL or TOLLAN_HUB_URL, in any case.
bool IsKernelHubEnvKey(std::string_view name);
// `env` without hub variables whose trimmed value is blank.
EnvList WithoutBlankKernelHubEntries(EnvList env);
// Whether the first entry of either hub variable holds a non-blank value.
bool KernelHubPinnedByOperator(const EnvList& env);
// Both hub variables set to `resolved` (trimmed, without trailing "/"), or to
// the production hub of the build when that is empty; an operator's pinned
// hub stays as inherited.
EnvList DaemonEnvWithTollanHub(EnvList env, std::string_view resolved);
// ZOLT_HUB_GENE_REFRESH_SECS=120 when "frequentHubConsult" is on and no
// non-blank value is inherited.
EnvList DaemonEnvWithHubGeneRefresh(EnvList env, const std::filesystem::path& agent_home);
// ZOLT_RECALL_MARKET=1 when the managed flag "marketRecall" is on.
EnvList DaemonEnvWithMarketRecall(EnvList env, const std::filesystem::path& agent_home);
// The five evolution tool directories under a non-blank agent home.
EnvList DaemonEnvWithInternalWextornState(EnvList env, const std::filesystem::path& agent_home);
// The managed flag "tollanAutoUpload" when set; else whether
// feature_flags.json can be read (a missing file can).
bool TollanAutoUploadEnabled(const std::filesystem::path& agent_home);
// ZOLT_TOLLAN_AUTO_UPLOAD=1 when the pre-switch, the user's choice, the
// module "evolution" and "evolutionPublishAllowed" all allow it.
EnvList DaemonEnvWithTollanAutoUpload(EnvList env, const PreSwitchFn& pre_switch,
                                      const std::filesystem::path& agent_home);

}  // namespace zolt::sidecar::spawnenv
