#include "backend/adapters/sidecar/spawnenv/telemetry.h"

#include <algorithm>

#include "backend/adapters/sidecar/spawnenv/policy.h"
#include "backend/primitives/envcontract/envcontract.h"

namespace zolt::sidecar::spawnenv {

EnvList DaemonEnvWithTelemetry(EnvList env, const DaemonTelemetryEnv& telemetry) {
  if (std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("RUST_BACKTRACE="); })) {
    env.push_back("RUST_BACKTRACE=1");
  }
  if (telemetry.otlp_endpoint.empty()) return env;
  env = SetEnv(std::move(env), "ZOLT_OTLP_ENDPOINT", telemetry.otlp_endpoint);
  if (!telemetry.otlp_headers.empty()) env = SetEnv(std::move(env), "ZOLT_OTLP_HEADERS", telemetry.otlp_headers);
  if (!telemetry.sample_ratio.empty()) env = SetEnv(std::move(env), "ZOLT_OTLP_SAMPLE_RATIO", telemetry.sample_ratio);
  return env;
}

EnvList DaemonEnvWithSessionDiagLogs(EnvList env, const std::filesystem::path& agent_home, bool default_off) {
  const auto flag = ManagedFlag(agent_home, "sessionDiagLogs");
  std::erase_if(env, [](const std::string& e) { return e.starts_with("ZOLT_PHASE_DETAIL="); });
  const bool off = flag ? !*flag : default_off;
  env.push_back(off ? "ZOLT_PHASE_DETAIL=off" : "ZOLT_PHASE_DETAIL=on");
  return env;
}

void ReportEnvContractTelemetry(const EnvList& env, const std::filesystem::path& agent_home) {
  if (ManagedFlag(agent_home, "envContractKernelTelemetry") != std::optional<bool>(true)) return;
  envcontract::Observe(envcontract::kLaneKernelSidecar, env);
}

}  // namespace zolt::sidecar::spawnenv
