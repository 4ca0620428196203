// The supervisor's inputs to the engine's feature switches, hub, caller
// identity and telemetry, and the Node runtime status of the running engine.

#include "backend/adapters/noderuntime/runtime.h"
#include "backend/adapters/noderuntime/shims.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/adapters/sidecar/spawnenv/switches.h"
#include "backend/adapters/sidecar/supervisor.h"

namespace zolt::sidecar {

void Supervisor::SetMemoryCloudCache(bool on) { record_->memory_cloud_cache.store(on); }

bool Supervisor::MemoryCloudCache() const { return record_->memory_cloud_cache.load(); }

bool Supervisor::TestLogFoldingEnabled() const { return spawnenv::MuEnhancementEnabled("mu-test-log-folding"); }

bool Supervisor::SwarmCollaborationEnabled() const {
  return spawnenv::PreSwitchCapabilityEnabled(record_->pre_switch, "swarm-collaboration");
}

bool Supervisor::SystemBrowserProvidersAllowed() const { return spawnenv::SystemBrowserOrgAllows(record_->agent_home); }

bool Supervisor::SystemBrowserOrgDenied() const { return !SystemBrowserProvidersAllowed(); }

void Supervisor::SetTollanHubResolution(spawnenv::HubResolution resolution) {
  const std::lock_guard lock(record_->mu);
  record_->hub_resolution = std::move(resolution);
}

std::string Supervisor::InjectedHubURL() const {
  const std::lock_guard lock(record_->mu);
  return record_->injected_hub_url;
}

void Supervisor::SetDesktopMcpCallerIdentity(std::string_view secret, std::string_view audience,
                                             const std::vector<std::string>& allowlist,
                                             const std::vector<std::string>& context_fields) {
  auto config = spawnenv::NormalizedCallerIdentity(secret, audience, allowlist, context_fields);
  const std::lock_guard lock(record_->mu);
  record_->desktop_mcp_caller_identity = std::move(config);
}

void Supervisor::SetDaemonTelemetryEnv(std::string endpoint, std::string headers, std::string sample_ratio) {
  const std::lock_guard lock(record_->mu);
  record_->daemon_telemetry_env = {.otlp_endpoint = std::move(endpoint),
                                   .otlp_headers = std::move(headers),
                                   .sample_ratio = std::move(sample_ratio)};
}

std::optional<spawnenv::NodeRuntimeStatus> Supervisor::NodeRuntimeStatus() const {
  std::shared_ptr<const SupervisedChild> child;
  std::shared_ptr<const spawnenv::NodeRuntimePreparation> preparation;
  {
    const std::lock_guard lock(record_->mu);
    child = record_->child;
    preparation = record_->child_node_runtime;
  }
  if (!child || !preparation) return std::nullopt;
  auto status = spawnenv::NodeRuntimeDiagnostic(noderuntime::Inspect(), noderuntime::ExistingShims(record_->agent_home),
                                                *preparation);
  const std::lock_guard lock(record_->mu);
  if (record_->child != child || record_->child_node_runtime != preparation) return std::nullopt;
  return status;
}

}  // namespace zolt::sidecar
