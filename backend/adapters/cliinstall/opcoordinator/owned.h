#pragma once
// Owned operations: long, crash-safe work of another subsystem (task
// worktrees, package transfer, knowledge-source sync, hub exchange, agent
// lifecycle) run under the coordinator with a fixed list of named targets, a
// set of target outcomes that count as complete, and audit keys the owner
// emits and then marks (the audit outbox).

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adapters/cliinstall/installresult/coded_error.h"
#include "backend/adapters/cliinstall/opsnapshot/snapshot.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::cliinstall::opcoordinator {

namespace internal {
struct Operation;
struct CoordinatorState;
}  // namespace internal

// Per-target codes of owned operations.
inline constexpr std::string_view kCodeExecutionFailed = "EXECUTION_FAILED";

// Outcomes that complete a target without a commit.
inline constexpr std::string_view kOutcomeAlreadySatisfied = "already_satisfied";
inline constexpr std::string_view kOutcomeAlreadyAbsent = "already_absent";
inline constexpr std::string_view kOutcomeFailed = "failed";

// Limits of a spec.
inline constexpr std::size_t kMaxOwnedTargets = 64;
inline constexpr std::size_t kMaxOwnedAuditKeys = 66;
inline constexpr std::size_t kMaxOwnedAuditText = 256;  // Audit keys, provenance values.
inline constexpr std::size_t kMaxSettledTargetRef = 256;

// What an owner asks for. An in-memory request, never serialized; the
// coordinator copies it.
struct OwnedOperationSpec {
  std::string contract_id = {};       // First part of the flight contract id.
  std::string destination_root = {};  // The flight root.
  opsnapshot::OperationKind kind = {};
  std::string plan_id = {};
  std::string plan_generation = {};
  std::string target_set_digest = {};
  std::string scope_id = {};  // Also the lease name when lease_id is empty.
  std::string lease_id = {};
  std::string lease_root = {};  // The lock root; empty means destination_root.
  std::string runtime_id = {};
  std::string scope = {};
  std::string action = {};
  std::vector<std::string> audit_keys = {};
  std::map<std::string, std::string> audit_provenance = {};
  std::vector<std::string> target_ids = {};
  std::vector<std::string> target_refs = {};  // Empty, or one per target id.
  std::vector<std::string> complete_outcomes = {};
};

// What a runner returns.
struct OwnedOperationResult {
  bool complete = false;     // The runner believes every target is done.
  bool interrupted = false;  // Record the operation as INTERRUPTED.
  installresult::ErrorCode code = {};
};

class OwnedOperationReporter;

struct OwnedRunOutcome {
  OwnedOperationResult result;
  std::optional<Error> err;
};

// The owner's work: runs once per started operation, on the operation's own
// task, with the operation's context (cancelled by Cancel).
using OwnedOperationFunc =
    std::function<OwnedRunOutcome(const ctx::Context& context, OwnedOperationReporter& reporter)>;

// Records target progress of one owned operation; each call returns once the
// change is durable in the journal. Usable after the run, but every change is
// refused once the operation has finished ("operation is terminal").
// Thread-safety: any thread; calls serialise on the operation.
class OwnedOperationReporter {
 public:
  OwnedOperationReporter() = default;  // A reporter without an operation.
  OwnedOperationReporter(std::shared_ptr<internal::CoordinatorState> owner,
                         std::shared_ptr<internal::Operation> op);

  // The operation's id; empty without an operation.
  std::string OperationID() const;

  // The target enters "executing". Refused with OperationError CANCELLED once a
  // cancel was requested.
  Result<void> TargetExecuting(std::string_view target_id);
  // The target enters "committing", the operation COMMITTING, and the commit
  // barrier is taken (Cancel answers CANCEL_TOO_LATE from here on). Refused
  // with OperationError CANCELLED once a cancel was requested.
  Result<void> TargetCommitting(std::string_view target_id);
  // The target becomes "terminal" with this outcome, code and flags; its
  // reference stays.
  Result<void> TargetSettled(std::string_view target_id, std::string_view outcome, std::string_view code,
                             bool committed, bool verified);
  // As TargetSettled, and the reference becomes `ref` (also when empty).
  // Refused with "invalid settled target ref" when `ref` is longer than 256
  // bytes, or empty while verified.
  Result<void> TargetSettledWithRef(std::string_view target_id, std::string_view outcome,
                                    std::string_view code, std::string_view ref, bool committed,
                                    bool verified);
  // Other errors of the four: "operation is terminal", "operation target not
  // found", "operation target is terminal", the journal's append error (a
  // committed change then survives in memory and reaches the next record).

 private:
  std::shared_ptr<internal::CoordinatorState> owner_;
  std::shared_ptr<internal::Operation> op_;
};

// The length-prefixed join: per part its byte length in decimal, ':' and the
// part ("owned-scope", "sync", "s1" give "11:owned-scope4:sync2:s1").
std::string OwnedOperationContractID(const std::vector<std::string_view>& parts);

}  // namespace zolt::cliinstall::opcoordinator
