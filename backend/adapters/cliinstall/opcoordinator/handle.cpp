#include "backend/adapters/cliinstall/opcoordinator/handle.h"

#include "backend/adapters/cliinstall/opcoordinator/coordinator.h"
#include "backend/adapters/cliinstall/opcoordinator/internal.h"
#include "backend/adapters/cliinstall/opsnapshot/operation_errors.h"

namespace zolt::cliinstall::opcoordinator {

using opsnapshot::IsFinalState;

OperationHandle::OperationHandle(std::shared_ptr<internal::Operation> op,
                                 std::shared_ptr<internal::CoordinatorState> owner, ctx::Context wait_ctx)
    : op_(std::move(op)), owner_(std::move(owner)), wait_ctx_(std::move(wait_ctx)) {}

const std::string& OperationHandle::ID() const { return op_->id; }

OperationSnapshot OperationHandle::Snapshot() const {
  std::lock_guard lock(op_->mu);
  return op_->SnapshotLocked();
}

zolt::Result<void> OperationHandle::Cancel() const { return OperationCoordinator(owner_).Cancel(op_->id); }

std::optional<installresult::Result> OperationHandle::Result() const {
  std::lock_guard lock(op_->mu);
  if (!op_->result || op_->snap.state != opsnapshot::kStateDone) return std::nullopt;
  return op_->result;
}

std::optional<installresult::Result> OperationHandle::TerminalResult() const {
  std::lock_guard lock(op_->mu);
  if (!op_->result || !IsFinalState(op_->snap.state)) return std::nullopt;
  return op_->result;
}

OperationHandle::WaitOutcome OperationHandle::Wait() const { return WaitContext(wait_ctx_); }

OperationHandle::WaitOutcome OperationHandle::WaitContext(const ctx::Context& context) const {
  for (;;) {
    OperationSnapshot snapshot;
    std::optional<Error> persistence_err;
    std::optional<internal::Signal> changed;
    bool final = false;
    {
      std::lock_guard lock(op_->mu);
      snapshot = op_->SnapshotLocked();
      persistence_err = op_->persistence_err;
      changed = op_->changed;
      final = IsFinalState(snapshot.state);
    }
    if (final) {
      // Waiters return only once the coordinator has recorded the operation, so
      // a start of the same key after Wait starts a new operation.
      if (!op_->recorded.Wait(context)) return {Snapshot(), context.Err()};
      std::lock_guard lock(op_->mu);
      return {std::move(snapshot), op_->PublicErrLocked()};
    }
    if (persistence_err) {
      return {std::move(snapshot), opsnapshot::NewOperationPersistenceError(*persistence_err)};
    }
    if (!changed->Wait(context)) return {Snapshot(), context.Err()};
  }
}

zolt::Result<void> OperationHandle::RetryTerminalPersistence() const { return owner_->RetryTerminal(op_); }

Subscription OperationHandle::Subscribe() const {
  std::lock_guard lock(op_->mu);
  return op_->SubscribeLocked(op_);
}

}  // namespace zolt::cliinstall::opcoordinator
