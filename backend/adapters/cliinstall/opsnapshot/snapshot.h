#pragma once
// OperationSnapshot: a self-contained picture of one coordinated operation at
// one moment. It is what callers receive (always a copy: these are plain
// values, so a copy is deep), what subscribers stream, and the payload of every
// journal record. OperationTargetSnapshot is one target of an owned operation.
//
// States and kinds are text, compared exactly (case-sensitive), so a value
// read from a journal that this build does not know survives unchanged.
//
// Thread-safety: plain values; the functions are pure, any thread.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adapters/cliinstall/installresult/install_result.h"
#include "backend/contract/errors/result.h"

namespace zolt::cliinstall::opsnapshot {

using installresult::ErrorCode;
using installresult::StageID;
using installresult::StageTier;
// UTC point in time; unset is the zero time (written "0001-01-01T00:00:00Z").
using installresult::Time;

using OperationState = std::string;
inline constexpr std::string_view kStateRunning = "RUNNING";
inline constexpr std::string_view kStateCommitting = "COMMITTING";
inline constexpr std::string_view kStateDone = "DONE";
inline constexpr std::string_view kStateFailed = "FAILED";
inline constexpr std::string_view kStateCancelled = "CANCELLED";
inline constexpr std::string_view kStateInterrupted = "INTERRUPTED";

// DONE, FAILED, CANCELLED or INTERRUPTED (exact comparison).
bool IsFinalState(std::string_view state);

// Kind of an owned operation; empty for installs.
using OperationKind = std::string;

using OperationTargetState = std::string;
inline constexpr std::string_view kTargetPlanned = "planned";
inline constexpr std::string_view kTargetExecuting = "executing";
inline constexpr std::string_view kTargetCommitting = "committing";
inline constexpr std::string_view kTargetTerminal = "terminal";

// Target code of a target that had not started when its operation was settled.
inline constexpr std::string_view kCodeNotAttempted = "NOT_ATTEMPTED";

// JSON keys in field order; "omitted" keys are left out when empty/false.
struct OperationTargetSnapshot {
  std::string target_id{};           // target_id
  std::string target_ref{};          // target_ref, omitted when empty
  OperationTargetState state{};      // state
  std::string outcome{};           // outcome, omitted ("failed", "already_satisfied", ...)
  std::string code{};              // code, omitted (INTERRUPTED, NOT_ATTEMPTED, ...)
  std::string recovery{};            // recovery, omitted: how a settlement classified it
  bool committed = false;          // committed
  bool verified = false;           // verified
  Time updated_at{};                 // updated_at

  bool operator==(const OperationTargetSnapshot&) const = default;
};

struct OperationSnapshot {
  std::string operation_id{};                              // operation_id
  OperationKind kind{};                                    // kind, omitted
  std::string plan_id{};                                   // plan_id, omitted
  std::string plan_generation{};                           // plan_generation, omitted
  std::string target_set_digest{};                         // target_set_digest, omitted
  std::string scope_id{};                                  // scope_id, omitted
  std::string runtime_id{};                                // runtime_id, omitted
  std::string scope{};                                     // scope, omitted
  std::string action{};                                    // action, omitted
  std::vector<std::string> pending_audits{};               // pending_audits, omitted
  std::vector<std::string> emitted_audits{};               // emitted_audits, omitted
  std::vector<std::string> skipped_audits{};               // skipped_audits, omitted
  std::map<std::string, std::string> audit_provenance{};   // audit_provenance, omitted; keys sorted
  std::vector<std::string> complete_outcomes{};            // complete_outcomes, omitted
  std::vector<OperationTargetSnapshot> targets{};          // targets, omitted
  uint64_t seq = 0;                                      // seq: 1 for the first record
  OperationState state{};                                  // state
  StageID stage{};                                         // stage
  StageTier tier{};                                        // tier
  int percent = 0;                                       // percent
  int64_t bytes = 0;                                     // bytes: -1 when the last event gave none
  int64_t total = 0;                                     // total: likewise
  int64_t eta_ms = 0;                                    // eta_ms: likewise
  ErrorCode code{};                                        // code, omitted
  std::string source_used{};                               // source_used, omitted
  std::string version{};                                   // version, omitted
  bool rollback_restored = false;                        // rollback_restored (only carried over)
  bool committed = false;                                // committed
  bool reconciled = false;                               // reconciled, omitted when false
  Time updated_at{};                                       // updated_at, UTC

  bool operator==(const OperationSnapshot&) const = default;
};

// Compact JSON of `snapshot` through the canonical encoder: keys in the field
// order above, omitted ones left out, `<` `>` `&` escaped, invalid UTF-8 as
// U+FFFD, times as RFC 3339 UTC with trimmed fraction. A snapshot without owned
// fields, code and version carries exactly operation_id, seq, state, stage,
// tier, percent, bytes, total, eta_ms, rollback_restored, committed,
// updated_at. Errors: only the encoder's (none for these values).
Result<std::string> EncodeOperationSnapshot(const OperationSnapshot& snapshot);

// Parses snapshot JSON (any key order; keys it does not know are ignored; a
// missing key leaves its field empty). Errors: malformed JSON, duplicate keys,
// a value of the wrong JSON type (a fraction or negative value where an
// integer or unsigned integer belongs included), an unparsable time.
Result<OperationSnapshot> DecodeOperationSnapshot(std::string_view json);

}  // namespace zolt::cliinstall::opsnapshot
