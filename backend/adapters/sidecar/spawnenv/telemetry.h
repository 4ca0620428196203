#pragma once
// The engine's own telemetry export and back-traces, its per-session
// diagnostic detail, and the report of the final environment to the
// environment-contract observer. Pure functions plus reads of the policy
// slots; any thread.
//
// The OTLP headers may carry credentials: never log them.

#include <filesystem>
#include <string>

#include "backend/adapters/sidecar/spawnenv/envlist.h"

namespace zolt::sidecar::spawnenv {

struct DaemonTelemetryEnv {
  std::string otlp_endpoint{};
  std::string otlp_headers{};
  std::string sample_ratio{};
};

// RUST_BACKTRACE=1 unless one is inherited (exact name); with an endpoint,
// the OTLP variables that are not empty.
EnvList DaemonEnvWithTelemetry(EnvList env, const DaemonTelemetryEnv& telemetry);
// ZOLT_PHASE_DETAIL "off" when "sessionDiagLogs" is false, or unset while
// the default is off; "on" otherwise.
EnvList DaemonEnvWithSessionDiagLogs(EnvList env, const std::filesystem::path& agent_home, bool default_off);
// Hands `env` to the environment contract's observer (names only) for the
// engine's lane when the managed flag "envContractKernelTelemetry" is on.
void ReportEnvContractTelemetry(const EnvList& env, const std::filesystem::path& agent_home);

}  // namespace zolt::sidecar::spawnenv
