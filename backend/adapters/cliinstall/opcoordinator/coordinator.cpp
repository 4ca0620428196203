#include "backend/adapters/cliinstall/opcoordinator/coordinator.h"

#include <algorithm>
#include <chrono>

#include "backend/adapters/cliinstall/installresult/coded_error.h"
#include "backend/adapters/cliinstall/opcoordinator/internal.h"
#include "backend/adapters/cliinstall/opjournal/recovery.h"
#include "backend/adapters/cliinstall/oplocks/locks.h"
#include "backend/adapters/cliinstall/oplocks/operation_key.h"
#include "backend/adapters/cliinstall/opsnapshot/operation_errors.h"
#include "backend/contract/errors/panic.h"
#include "backend/primitives/bindingsafe/held.h"
#include "backend/primitives/safego/safego.h"
#include "backend/primitives/sys/random.h"

namespace zolt::cliinstall::opcoordinator {

using installresult::StageEvent;
using internal::CoordinatorState;
using internal::Operation;
using opsnapshot::IsFinalState;
using opsnapshot::OperationTargetSnapshot;

namespace internal {

installresult::Time CoordinatorState::Now() const {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(now.load()->Now());
}

std::shared_ptr<Operation> CoordinatorState::Lookup(std::string_view id) {
  std::lock_guard lock(mu);
  auto it = by_id.find(std::string(id));
  return it == by_id.end() ? nullptr : it->second;
}

OperationHandle CoordinatorState::HandleFor(const std::shared_ptr<Operation>& op, ctx::Context wait_ctx) {
  return OperationHandle(op, shared_from_this(), std::move(wait_ctx));
}

void CoordinatorState::StartRecordTerminal(const std::shared_ptr<Operation>& op) {
  safego::Go("cliinstall-record-terminal", [self = shared_from_this(), op] { self->RecordTerminal(op); });
}

void CoordinatorState::RecordTerminal(const std::shared_ptr<Operation>& op) {
  {
    auto held = bindingsafe::Hold(mu);
    // A newer operation of the same key may hold the slot already; leave it.
    if (auto it = active.find(op->key); it != active.end() && it->second == op) active.erase(it);
    by_id[op->id] = op;
    recovered[op->id] = op;
    PruneTerminalLocked();
  }
  op->recorded.Close();
}

void CoordinatorState::PruneTerminalLocked() {
  while (recovered.size() > static_cast<std::size_t>(max_terminal)) {
    std::shared_ptr<Operation> oldest;
    installresult::Time oldest_at;
    uint64_t oldest_seq = 0;
    for (const auto& [id, op] : recovered) {
      std::lock_guard lock(op->mu);
      if (!IsFinalState(op->snap.state) || !AuditsResolved(op->snap)) continue;
      if (!oldest || op->snap.updated_at < oldest_at ||
          (op->snap.updated_at == oldest_at && op->snap.seq < oldest_seq)) {
        oldest = op;
        oldest_at = op->snap.updated_at;
        oldest_seq = op->snap.seq;
      }
    }
    // Operations that still owe audit keys are never pruned, even past the limit.
    if (!oldest) return;
    Result<void> removed = remove_journal(opjournal::OperationJournalPath(root, oldest->id));
    // Gone already: another coordinator over this root pruned it first.
    if (!removed && !errors::Is(removed.error(), errors::ErrNotExist)) {
      cleanup_err = removed.error();
      return;
    }
    recovered.erase(oldest->id);
    by_id.erase(oldest->id);
  }
}

Result<void> CoordinatorState::RetryTerminal(const std::shared_ptr<Operation>& op) {
  std::lock_guard lock(op->mu);
  if (!op->pending_terminal) {
    if (op->persistence_err) return Fail(*op->persistence_err);
    return Ok();
  }
  Result<opjournal::DurableTail> tail =
      op->journal ? op->journal->AppendAgainstDurableTail(op->key_hash, *op->pending_terminal)
                  : Result<opjournal::DurableTail>(Fail("operation journal is closed"));
  if (!tail) {
    op->persistence_err = tail.error();
    op->FireChangedLocked();
    return Fail(opsnapshot::NewOperationPersistenceError(tail.error()));
  }
  op->pending_terminal.reset();
  op->persistence_err.reset();
  op->CommitDurableLocked(tail->snapshot);
  StartRecordTerminal(op);
  return Ok();
}

Result<OperationHandle> CoordinatorState::StartOrJoinInternal(
    const ctx::Context& context, std::string_view flight_contract_id, std::string_view lock_contract_id,
    std::string_view flight_root, std::string_view lock_root, const SnapshotFactory& factory, Runner runner) {
  const oplocks::KeyAndHash flight = TRY(oplocks::OperationKey(flight_contract_id, flight_root));
  const oplocks::KeyAndHash lock_key = TRY(oplocks::OperationKey(lock_contract_id, lock_root));
  const std::string& key = flight.key;
  const std::string& key_hash = lock_key.key_hash;

  auto held = bindingsafe::Hold(mu);
  if (auto it = active.find(key); it != active.end()) {
    std::shared_ptr<Operation> running = it->second;
    bool final = false;
    {
      std::lock_guard op_lock(running->mu);
      final = IsFinalState(running->snap.state);
    }
    if (!final) {
      held.Unlock();
      return HandleFor(running, context);
    }
  }

  // From here on every failure drops what was taken, in the order owner lock,
  // key lock, journal; the coordinator lock goes with `held`.
  filelock::Lock key_lease = TRY(oplocks::AcquireOperationKeyLock(context, root, key_hash));
  const std::string id = TRY(sys::RandomHex(16));

  // The owner lock comes before the journal exists: a recovery walk in another
  // process, which removes an empty journal whose owner lock it gets, must never
  // meet this one empty and unowned.
  if (Result<void> ready = opjournal::EnsureOperationJournalDir(root); !ready) {
    (void)key_lease.Close();
    return Fail(ready.error());
  }
  Result<filelock::Lock> owner_lease =
      oplocks::AcquireOperationOwnerLock(context, opjournal::OperationJournalPath(root, id));
  if (!owner_lease) {
    (void)key_lease.Close();
    return Fail(owner_lease.error());
  }
  Result<opjournal::OperationJournal> journal = opjournal::OpenOperationJournal(root, id);
  if (!journal) {
    (void)owner_lease->Close();
    (void)key_lease.Close();
    return Fail(journal.error());
  }

  const installresult::Time start = Now();
  OperationSnapshot initial = factory(id, start);
  initial.operation_id = id;
  initial.seq = 1;
  initial.state = std::string(opsnapshot::kStateRunning);
  initial.updated_at = start;
  if (Result<void> appended = journal->Append(key_hash, initial); !appended) {
    (void)owner_lease->Close();
    (void)key_lease.Close();
    (void)journal->Close();
    return Fail(appended.error());
  }

  ctx::Cancelable run = ctx::WithCancel(ctx::Context::Background());
  auto op = std::make_shared<Operation>(id, key, key_hash);
  op->snap = std::move(initial);
  op->cancel = run.cancel;
  op->journal_path = journal->path();
  op->journal = std::move(*journal);
  op->owner_lease = std::move(*owner_lease);
  op->key_lease = std::move(key_lease);
  active[key] = op;
  by_id[id] = op;
  held.Unlock();

  // The task keeps the coordinator alive while the operation runs.
  safego::Go("cliinstall-operation", [self = shared_from_this(), run_ctx = run.context, op,
                                      runner = std::move(runner)] { runner(run_ctx, op); });
  return HandleFor(op, context);
}

}  // namespace internal

namespace {

constexpr std::string_view kErrPanicked = "cliinstall: operation work panicked";

void Progress(CoordinatorState& state, const std::shared_ptr<Operation>& op, const StageEvent& event) {
  std::lock_guard lock(op->mu);
  if (IsFinalState(op->snap.state)) return;
  OperationSnapshot next = op->snap;
  next.seq++;
  next.stage = event.stage;
  next.tier = event.tier;
  next.percent = event.percent;
  next.bytes = event.bytes == 0 ? -1 : event.bytes;
  next.total = event.total == 0 ? -1 : event.total;
  next.eta_ms = event.eta_ms == 0 ? -1 : event.eta_ms;
  next.code = event.code;
  next.updated_at = event.at ? event.at : state.Now();
  // A progress record that cannot be written is lost; the snapshot stays.
  (void)op->PublishLocked(std::move(next));
}

Result<void> EnterCommit(CoordinatorState& state, const std::shared_ptr<Operation>& op) {
  auto [claimed, refused] = op->ClaimCommitBarrier();
  if (refused) return Fail(*refused);
  std::lock_guard lock(op->mu);
  OperationSnapshot next = op->snap;
  next.seq++;
  next.state = std::string(opsnapshot::kStateCommitting);
  next.stage = std::string(installresult::kStageAdopt);
  next.updated_at = state.Now();
  if (Result<void> published = op->PublishLocked(std::move(next)); !published) {
    if (claimed) op->ReleaseCommitBarrier();
    return Fail(opsnapshot::NewOperationPersistenceError(published.error()));
  }
  return Ok();
}

Result<void> MarkCommitted(CoordinatorState& state, const std::shared_ptr<Operation>& op) {
  std::lock_guard lock(op->mu);
  OperationSnapshot next = op->snap;
  next.seq++;
  next.committed = true;
  next.updated_at = state.Now();
  return op->PublishLocked(std::move(next));
}

void Finish(CoordinatorState& state, const std::shared_ptr<Operation>& op,
            std::optional<installresult::Result> result, const std::optional<Error>& err) {
  std::lock_guard lock(op->mu);
  if (IsFinalState(op->snap.state)) return;
  OperationSnapshot next = op->snap;
  next.seq++;
  next.updated_at = state.Now();
  op->result = result;
  if (result) {
    next.stage = result->stage;
    next.code = result->code;
    next.source_used = result->source_used;
    next.version = result->version;
    next.committed = result->committed;
  }
  if (result && result->state == installresult::kTaskDone) {
    next.state = std::string(opsnapshot::kStateDone);
    next.code.clear();
  } else if (result && result->state == installresult::kTaskDonePostCommitError) {
    next.state = std::string(opsnapshot::kStateDone);
    next.code = result->post_commit_code;
  } else if ((result && result->state == installresult::kTaskCancelled) ||
             (err && errors::Is(*err, ctx::ErrCanceled)) || op->CancelRequestedNow()) {
    next.state = std::string(opsnapshot::kStateCancelled);
    next.code = std::string(installresult::kCodeCancelled);
  } else {
    next.state = std::string(opsnapshot::kStateFailed);
    if (next.code.empty()) next.code = std::string(installresult::kCodeInterrupted);
  }
  // On failure the final record stays pending for RetryTerminalPersistence.
  if (op->PublishLocked(std::move(next))) state.StartRecordTerminal(op);
}

void RunTask(CoordinatorState& state, const ctx::Context& run_ctx, const std::shared_ptr<Operation>& op,
             const TaskFactory& factory) {
  Result<std::unique_ptr<CoordinatedTask>> made = factory();
  if (made && *made == nullptr) made = Fail("operation factory returned nil task");
  if (!made) {
    Finish(state, op, std::nullopt, made.error());
    return;
  }
  CoordinatedTask& task = **made;
  task.emit = [previous = std::move(task.emit), &state, op](const StageEvent& event) {
    if (previous) previous(event);
    Progress(state, op, event);
  };
  task.before_commit = [&state, op] { return EnterCommit(state, op); };
  task.after_commit = [&state, op] { return MarkCommitted(state, op); };
  CoordinatedTask::Outcome outcome = task.Run(run_ctx);
  Finish(state, op, std::move(outcome.result), outcome.err);
}

}  // namespace

namespace internal {

void RunGuarded(const std::shared_ptr<Operation>& op, const std::function<void(const Error&)>& finish,
                const std::function<void()>& work) {
  try {
    work();
  } catch (...) {
    if (op->cancel) (*op->cancel)();
    finish(Error(std::string(kErrPanicked)));
    throw;  // On to the task wrapper, which logs and reports it.
  }
}

}  // namespace internal

Result<OperationHandle> OperationCoordinator::StartOrJoin(const ctx::Context& context,
                                                          std::string_view contract_id,
                                                          std::string_view dest_root, TaskFactory factory) {
  auto snapshot_factory = [](const std::string& id, installresult::Time start) {
    OperationSnapshot snap;
    snap.operation_id = id;
    snap.updated_at = start;
    return snap;
  };
  std::shared_ptr<CoordinatorState> state = state_;
  return state->StartOrJoinInternal(
      context, contract_id, contract_id, dest_root, dest_root, snapshot_factory,
      [state, factory = std::move(factory)](const ctx::Context& run_ctx,
                                            const std::shared_ptr<internal::Operation>& op) {
        internal::RunGuarded(
            op, [&](const Error& err) { Finish(*state, op, std::nullopt, err); },
            [&] { RunTask(*state, run_ctx, op, factory); });
      });
}

Result<void> OperationCoordinator::Cancel(std::string_view operation_id) {
  std::shared_ptr<internal::Operation> op = state_->Lookup(operation_id);
  if (!op) return Fail("operation not found");
  if (op->done.Closed()) return Ok();
  return op->RequestCancel();
}

std::optional<OperationHandle> OperationCoordinator::Recovered(std::string_view operation_id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->recovered.find(std::string(operation_id));
  if (it == state_->recovered.end()) return std::nullopt;
  return state_->HandleFor(it->second, ctx::Context::Background());
}

std::optional<OperationHandle> OperationCoordinator::Operation(std::string_view operation_id) const {
  std::shared_ptr<internal::Operation> op = state_->Lookup(operation_id);
  if (!op) return std::nullopt;
  return state_->HandleFor(op, ctx::Context::Background());
}

std::optional<Error> OperationCoordinator::CleanupError() const {
  std::lock_guard lock(state_->mu);
  return state_->cleanup_err;
}

std::vector<std::string> OperationCoordinator::QuarantinedJournals() const {
  std::lock_guard lock(state_->mu);
  return state_->quarantined;
}

void OperationCoordinator::SetClockForTest(const clock::Clock& clock) { state_->now = &clock; }

void OperationCoordinator::SetRemoveJournalForTest(
    std::function<Result<void>(const std::filesystem::path&)> remove) {
  std::lock_guard lock(state_->mu);
  state_->remove_journal = std::move(remove);
}

Result<OperationCoordinator> NewOperationCoordinator(const std::filesystem::path& root) {
  return NewOperationCoordinatorWithOptions(root, 0);
}

namespace {

// Gives a journal found unfinished its final state: by the complete-outcome
// rule when every target of an owned operation is terminal, else INTERRUPTED
// with every open target failed.
void Settle(OperationSnapshot& snap, installresult::Time now) {
  const bool all_terminal = !snap.complete_outcomes.empty() && !snap.targets.empty() &&
                            std::ranges::all_of(snap.targets, [](const OperationTargetSnapshot& t) {
                              return t.state == opsnapshot::kTargetTerminal;
                            });
  if (all_terminal) {
    snap.committed =
        std::ranges::any_of(snap.targets, [](const OperationTargetSnapshot& t) { return t.committed; });
    if (internal::TargetsComplete(snap)) {
      snap.state = std::string(opsnapshot::kStateDone);
      snap.code.clear();
    } else {
      snap.state = std::string(opsnapshot::kStateFailed);
      snap.code = std::string(installresult::kCodeInterrupted);
    }
  } else {
    for (OperationTargetSnapshot& target : snap.targets) {
      if (target.state == opsnapshot::kTargetTerminal) continue;
      const bool started =
          target.state == opsnapshot::kTargetExecuting || target.state == opsnapshot::kTargetCommitting;
      const std::string code(started ? installresult::kCodeInterrupted : opsnapshot::kCodeNotAttempted);
      target.state = std::string(opsnapshot::kTargetTerminal);
      target.outcome = std::string(kOutcomeFailed);
      target.code = code;
      target.recovery = code;
      target.updated_at = now;
    }
    snap.state = std::string(opsnapshot::kStateInterrupted);
    snap.code = std::string(installresult::kCodeInterrupted);
  }
  snap.updated_at = now;
}

}  // namespace

Result<OperationCoordinator> NewOperationCoordinatorWithOptions(const std::filesystem::path& root,
                                                                int max_terminal) {
  auto state = std::make_shared<CoordinatorState>();
  state->root = root;
  state->now = &clock::System();
  state->max_terminal = max_terminal < 1 ? kDefaultMaxTerminal : max_terminal;
  state->remove_journal = opjournal::RemoveOperationJournal;

  opjournal::OperationJournalRecovery recovery = TRY(opjournal::RecoverOperationJournals(root));
  state->quarantined = recovery.quarantined;

  for (opjournal::OperationJournalRecord& record : recovery.records) {
    OperationSnapshot snap = std::move(record.snapshot);
    if (!IsFinalState(snap.state)) {
      std::optional<filelock::Lock> owner_lock;
      if (auto node = recovery.owner_locks.extract(snap.operation_id)) owner_lock = std::move(node.mapped());
      auto key_lock = recovery.key_locks.find(record.key_hash);
      if (!owner_lock || key_lock == recovery.key_locks.end()) {
        if (owner_lock) (void)owner_lock->Close();
        opjournal::CloseJournalRecoveryLocks(recovery);
        return Fail("recovered operation owner lock missing");
      }
      snap.seq++;
      Settle(snap, state->Now());

      Result<opjournal::OperationJournal> journal = opjournal::OpenOperationJournalPath(record.journal_path);
      Result<opjournal::DurableTail> tail = journal ? journal->AppendAgainstDurableTail(record.key_hash, snap)
                                                    : Result<opjournal::DurableTail>(Fail(journal.error()));
      if (journal) (void)journal->Close();
      (void)owner_lock->Close();
      if (!tail) {
        (void)key_lock->second.Close();
        opjournal::CloseJournalRecoveryLocks(recovery);
        return Fail(tail.error());
      }
      snap = std::move(tail->snapshot);
    }
    auto op = std::make_shared<Operation>(snap.operation_id, "", record.key_hash);
    op->snap = std::move(snap);
    op->journal_path = record.journal_path;
    op->done.Close();
    op->recorded.Close();
    op->changed.Close();
    state->recovered[op->id] = op;
    state->by_id[op->id] = op;
  }
  opjournal::CloseJournalRecoveryLocks(recovery);
  {
    std::lock_guard lock(state->mu);
    state->PruneTerminalLocked();
  }
  return OperationCoordinator(std::move(state));
}

}  // namespace zolt::cliinstall::opcoordinator
