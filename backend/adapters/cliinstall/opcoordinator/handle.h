#pragma once
// OperationHandle: what a caller of the coordinator holds on one operation, to
// watch it, wait for it, cancel it and finish off a final record that failed to
// persist. Handles are cheap copies; many may point to one operation, and they
// stay usable after the operation was pruned (Cancel then reports "operation
// not found").

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "backend/adapters/cliinstall/installresult/install_result.h"
#include "backend/adapters/cliinstall/opsnapshot/snapshot.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::cliinstall::opcoordinator {

using opsnapshot::OperationSnapshot;

namespace internal {
struct Operation;
struct CoordinatorState;
struct ChannelState;
}  // namespace internal

// A subscriber channel: holds at most one snapshot at a time (a newer one
// replaces one not yet taken) and is closed after the final snapshot or on
// unsubscribing. Cheap copies share one channel. Thread-safety: any thread.
class SnapshotChannel {
 public:
  explicit SnapshotChannel(std::shared_ptr<internal::ChannelState> state) : state_(std::move(state)) {}

  // The held snapshot, taken out; nullopt once the channel is closed and
  // empty. Blocks until one of the two, or fails with the context's error when
  // `context` ends first.
  zolt::Result<std::optional<OperationSnapshot>> Receive(const ctx::Context& context) const;

 private:
  std::shared_ptr<internal::ChannelState> state_;
};

struct Subscription {
  SnapshotChannel channel;
  // Ends the subscription and closes the channel; later calls do nothing.
  std::function<void()> unsubscribe;
};

// Thread-safety: every method may be called from any thread, concurrently.
class OperationHandle {
 public:
  OperationHandle(std::shared_ptr<internal::Operation> op, std::shared_ptr<internal::CoordinatorState> owner,
                  ctx::Context wait_ctx);

  const std::string& ID() const;

  // A copy of the current snapshot: the last record durable in the journal.
  OperationSnapshot Snapshot() const;

  // The coordinator's Cancel for this operation: nothing when the request was
  // taken or the operation has finished; OperationError CANCEL_TOO_LATE once
  // the commit step has begun; "operation not found" after pruning.
  zolt::Result<void> Cancel() const;

  // A copy of the task's result when the operation ran a task and ended DONE.
  std::optional<installresult::Result> Result() const;
  // A copy of the task's result when the operation ran a task and is final.
  std::optional<installresult::Result> TerminalResult() const;

  struct WaitOutcome {
    OperationSnapshot snapshot;
    std::optional<Error> err;  // See WaitContext.
  };

  // WaitContext with the handle's wait context (the caller's context of the
  // start, or the background context).
  WaitOutcome Wait() const;

  // Blocks until the operation is final and recorded, its final record failed
  // to persist, or `context` ends. Returns the snapshot and:
  //  - no error for DONE (also with a post-commit code);
  //  - OperationError with the final code for FAILED, CANCELLED, INTERRUPTED;
  //  - OperationPersistenceError while the final record is pending (call
  //    RetryTerminalPersistence, then wait again);
  //  - the context's error when it ends first (the operation goes on). Once the
  //    operation is final and recorded its outcome wins over an ended context.
  WaitOutcome WaitContext(const ctx::Context& context) const;

  // Retries the pending final record. Nothing when none is pending (or the
  // earlier failure is returned while it is still recorded);
  // OperationPersistenceError when the retry fails too.
  zolt::Result<void> RetryTerminalPersistence() const;

  // A channel that first holds the current snapshot and then always the latest
  // durable one; closed after the final one (at once for a final operation).
  Subscription Subscribe() const;

 private:
  std::shared_ptr<internal::Operation> op_;
  std::shared_ptr<internal::CoordinatorState> owner_;
  ctx::Context wait_ctx_;
};

}  // namespace zolt::cliinstall::opcoordinator
