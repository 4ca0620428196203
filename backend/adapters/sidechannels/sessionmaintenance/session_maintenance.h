#pragma once
// Session maintenance: the engine's stored conversations are deleted while no
// engine serves them. The engine is first stopped with proof of teardown, then
// its executable runs once in maintenance mode for an operation id the caller
// keeps on disk, and its receipt is checked strictly. A run that may have done
// something without a readable, matching receipt asks for a retry with the
// same id.
//
//   sidecar::StartHold window = TRY(sessionmaintenance::BeginSessionMaintenance(supervisor));
//   MaintenanceRun run = sessionmaintenance::RunSessionMaintenance(supervisor, context, operation_id);
//   window.Release();
//   if (run.err) ...   // "native maintenance ...; retry operation <id> ..."
//   ... start the engine again ...
//
// Thread-safety: any thread; the functions block.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adapters/sidecar/supervisor.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"


namespace zolt::sidechannels::sessionmaintenance {

using namespace std::chrono_literals;

// The engine could not be proven gone: "gateway_teardown_unverified".
extern const Error ErrGatewayTeardownUnverified;
// Another start intervened while stopping: "gateway_teardown_superseded".
extern const Error ErrGatewayTeardownSuperseded;
// The engine wrote more than 8192 bytes: "maintenance receipt exceeds limit".
extern const Error ErrReceiptExceedsLimit;
// Joined into the error of every incomplete run: "history retained".
extern const Error ErrHistoryRetained;

// The engine's receipt.
struct SessionMaintenanceResult {
  std::int64_t version = 0;
  std::string operation_id{};
  std::uint64_t completed = 0;       // At most 100000.
  std::uint64_t skipped_active = 0;  // At most 100000.
  std::uint64_t failed = 0;          // At most 100000.
  bool incomplete = false;

  bool operator==(const SessionMaintenanceResult&) const = default;
};

// A run's receipt beside its error. A run that failed before a receipt was
// read carries version 1, the requested id, zero counts and incomplete set;
// a run that never started carries an empty result.
struct MaintenanceRun {
  SessionMaintenanceResult result{};
  std::optional<Error> err{};
};

// Durations the run fixes; tests shorten them.
struct RunOptions {
  std::chrono::nanoseconds time_limit = 30s;
  // How long the output is still read after the process ended.
  std::chrono::nanoseconds output_grace = 2s;
};

// Opens the maintenance window: takes the supervisor's start lock, then stops
// the engine with proof of teardown. The returned hold keeps every engine
// start waiting until it is released; releasing starts nothing. Errors (the
// lock released): ErrGatewayTeardownUnverified when the old engine could not
// be proven gone, ErrGatewayTeardownSuperseded when it did not rest stopped.
[[nodiscard]] Result<sidecar::StartHold> BeginSessionMaintenance(sidecar::Supervisor& supervisor);

// Runs `<engine> session-maintenance soft-delete-all --json --operation-id
// <id>` with the supervisor's executable, in a process tree killed when
// `context` ends or the time limit passes, and checks its receipt. Success
// only for a receipt with nothing skipped, failed or left incomplete from a
// process that exited 0. Errors, each naming the id: "native maintenance
// outcome uncertain; retry operation <id>: <context error>", "native
// maintenance receipt invalid; retry operation <id>: <decoding error>",
// "native maintenance incomplete; retry operation <id> (completed=<n>
// skippedActive=<n> failed=<n>): <process error>\nhistory retained" (receipt
// returned with incomplete set); before the run, the executable's location
// error and the start errors.
MaintenanceRun RunSessionMaintenance(sidecar::Supervisor& supervisor, const ctx::Context& context,
                                     std::string_view operation_id, const RunOptions& options = {});

// Strictly decodes a receipt for `operation_id`: one object of exactly the six
// members, nothing but white space after it. Errors: "expected object",
// "duplicate receipt field", "unknown receipt field", "null receipt field",
// "missing receipt field", "trailing receipt data", the JSON reader's syntax
// and type errors, "receipt identity mismatch" (version not 1, another id),
// "receipt count exceeds bound" (a count above 100000).
[[nodiscard]] Result<SessionMaintenanceResult> DecodeMaintenanceResult(std::string_view output,
                                                                      std::string_view operation_id);

// The maintenance run's environment: `env` without the loader and interpreter
// hooks (SanitizeNativeLoaderEnv), made for an engine child, without
// ZOLT_AGENT_DIR, ZOLT_CODING_AGENT_DIR, ZOLT_CELL_NAME and every
// ZOLT_DESKTOP_MCP_CALLER_* variable (names in any case), then
// ZOLT_CODING_AGENT_DIR=<agent_home>.
std::vector<std::string> MaintenanceEnvironment(const std::vector<std::string>& env,
                                                const std::filesystem::path& agent_home);

}  // namespace zolt::sidechannels::sessionmaintenance
