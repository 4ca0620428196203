#pragma once
// OperationCoordinator: runs long operations once per key, across processes,
// records every change in a checksummed journal before anyone sees it, and
// settles whatever a crashed process left unfinished when it is built.
//
//   auto coordinator = NewOperationCoordinator(root).value();
//   OperationHandle handle = coordinator.StartOrJoin(ctx, "lark-cli", dest, factory).value();
//   auto [snapshot, err] = handle.Wait();
//
// Lock order: the coordinator lock, then an operation lock, then either that
// operation's cancel lock or the journal's own locks. Each operation holds its
// key lock ("<root>/operation-owners/<key hash>.lock") and its journal's owner
// lock for as long as it runs.
//
// Named background tasks: "cliinstall-operation" (one per started operation:
// factory, task or runner, finish) and "cliinstall-record-terminal" (one per
// final record made durable, and per amendment of a finished operation).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adapters/cliinstall/installresult/install_result.h"
#include "backend/adapters/cliinstall/opcoordinator/handle.h"
#include "backend/adapters/cliinstall/opcoordinator/owned.h"
#include "backend/adapters/cliinstall/opsnapshot/snapshot.h"
#include "backend/contract/clock/clock.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::cliinstall::opcoordinator {

// The work of an install operation as the coordinator drives it. Before Run
// the coordinator sets the three hooks: `emit` (wrapping any earlier one, which
// it still calls first), `before_commit` and `after_commit` (replacing earlier
// ones). The task must call before_commit right before its irreversible commit
// step and abandon the commit when it returns an error, and call after_commit
// once the commit has taken effect; it may call emit from any thread.
class CoordinatedTask {
 public:
  virtual ~CoordinatedTask() = default;

  struct Outcome {
    std::optional<installresult::Result> result;
    std::optional<Error> err;
  };
  // Runs once, on the operation's own task, with the operation's context.
  virtual Outcome Run(const ctx::Context& context) = 0;

  std::function<void(const installresult::StageEvent&)> emit;
  std::function<Result<void>()> before_commit;
  std::function<Result<void>()> after_commit;
};

// Builds the task of a new operation: called at most once, on the
// operation's own task. A null task without an error is a bug of the caller,
// reported as the operation's failure "operation factory returned nil task".
using TaskFactory = std::function<Result<std::unique_ptr<CoordinatedTask>>()>;

// Finished operations retained by default.
inline constexpr int kDefaultMaxTerminal = 128;

// A cheap handle: copies share one coordinator, which lives as long as any
// copy, handle or running operation. Thread-safety: any thread.
class OperationCoordinator {
 public:
  explicit OperationCoordinator(std::shared_ptr<internal::CoordinatorState> state)
      : state_(std::move(state)) {}

  // Starts an operation for (contract id, destination root), or joins the
  // running one of that key (the factory is then not used). `context` bounds
  // only the lock waits of the start and becomes the handle's wait context.
  // Errors: the key's ("contract id required", "invalid destination root");
  // "operation journal has a live owner" when another process (or coordinator)
  // runs the key; the context's error; journal creation and first-append
  // errors. Blocks for the start only.
  Result<OperationHandle> StartOrJoin(const ctx::Context& context, std::string_view contract_id,
                                      std::string_view dest_root, TaskFactory factory);

  // Requests cancellation: nothing when taken or when the operation has
  // already finished; OperationError CANCEL_TOO_LATE once its commit began;
  // "operation not found" for an id not known here.
  Result<void> Cancel(std::string_view operation_id);

  // A handle on a retained finished operation (background wait context).
  std::optional<OperationHandle> Recovered(std::string_view operation_id) const;

  // The last failure to delete a pruned journal; never cleared.
  std::optional<Error> CleanupError() const;

  // The quarantine reports of construction ("quarantined:<name>", ...).
  std::vector<std::string> QuarantinedJournals() const;

  // --- Owned operations ---------------------------------------------------

  // Starts an owned operation, or joins the running one with the same flight
  // key (the new spec and runner are dropped). Errors: one of the validation
  // texts ("owned operation requires runner, contract, and destination", ...);
  // "owned operation audit outbox capacity reached"; the key's and the start's
  // errors, "operation journal has a live owner" among them when another
  // operation holds the lease.
  Result<OperationHandle> StartOrJoinOwned(const ctx::Context& context, const OwnedOperationSpec& spec,
                                           OwnedOperationFunc runner);

  // Known operations of `kind` that are INTERRUPTED and not reconciled.
  std::vector<OperationHandle> InterruptedOwnedOperations(std::string_view kind) const;

  // The known operation of exactly this kind and scope id updated last.
  std::optional<OperationHandle> LatestOwnedOperation(std::string_view kind, std::string_view scope_id) const;

  // Records the owner's findings on every target of an INTERRUPTED owned
  // operation as a terminal amendment and marks it reconciled; a second call
  // changes nothing. Errors: "operation not found", "operation is not an
  // interrupted owned operation", "reconciled target count changed",
  // "reconciled target identity is invalid", "reconciled target set is
  // incomplete", the journal's.
  Result<OperationHandle> ReconcileOwnedInterrupted(
      std::string_view operation_id, const std::vector<opsnapshot::OperationTargetSnapshot>& targets);

  // A handle on a known operation, running or retained.
  std::optional<OperationHandle> Operation(std::string_view operation_id) const;

  // --- Audit outbox --------------------------------------------------------

  // Known operations of `kind` (and `scope_id` when not empty) with audit keys
  // neither emitted nor skipped.
  std::vector<OperationHandle> PendingOwnedAudits(std::string_view kind, std::string_view scope_id) const;

  // Resolves an audit key as emitted or skipped (nothing changes when it is
  // already resolved either way). Errors: "operation audit identity is
  // invalid" (unknown id, empty key), "operation audit key is not pending",
  // the journal's.
  Result<void> MarkOwnedAuditEmitted(std::string_view operation_id, std::string_view audit_key);
  Result<void> MarkOwnedAuditSkipped(std::string_view operation_id, std::string_view audit_key);

  // --- Test seams -----------------------------------------------------------

  // Stamps times from `clock` (must outlive the coordinator) instead of the
  // system clock. Call before starting operations.
  void SetClockForTest(const clock::Clock& clock);
  // Replaces the deletion of pruned journals.
  void SetRemoveJournalForTest(std::function<Result<void>(const std::filesystem::path&)> remove);

 private:
  std::shared_ptr<internal::CoordinatorState> state_;
};

// A coordinator over `root` (absolute) retaining 128 finished operations.
Result<OperationCoordinator> NewOperationCoordinator(const std::filesystem::path& root);

// A coordinator over `root` retaining `max_terminal` finished operations (128
// when below 1). Construction reads every journal under the root, quarantines
// corrupt ones and settles every unfinished one (normally as INTERRUPTED)
// before it returns. Errors: the recovery's ("operation journal has a live
// owner" while another process runs an operation here, ...), "recovered
// operation owner lock missing", a settling append's. Blocks on disk I/O.
Result<OperationCoordinator> NewOperationCoordinatorWithOptions(const std::filesystem::path& root,
                                                                int max_terminal);

// The last durable snapshot of operation `id` under `root`, read straight from
// its journal (no lock, no repair; a torn last line is left out), also from
// another process. Errors: the context's; "invalid operation id" (not 1 to 128
// of [A-Za-z0-9_-]); the journal reading's (a missing file matches
// errors::ErrNotExist); "operation evidence missing" (no record); "operation
// evidence identity mismatch" (the last record is another operation's).
Result<OperationSnapshot> ReadOperationSnapshot(const ctx::Context& context,
                                                const std::filesystem::path& root, std::string_view id);

}  // namespace zolt::cliinstall::opcoordinator
