#include <algorithm>

#include "backend/adapters/cliinstall/installresult/coded_error.h"
#include "backend/adapters/cliinstall/opcoordinator/internal.h"
#include "backend/adapters/cliinstall/opcoordinator/owned.h"
#include "backend/adapters/cliinstall/opsnapshot/operation_errors.h"

namespace zolt::cliinstall::opcoordinator::internal {

using opsnapshot::IsFinalState;

std::optional<Error> Operation::PublicErrLocked() const {
  if (snap.code.empty() || snap.state == opsnapshot::kStateDone) return std::nullopt;
  return opsnapshot::NewOperationError(snap.code);
}

void Operation::FireChangedLocked() {
  changed.Close();
  changed = Signal();
  // A waiter on a final operation must never block on the fresh signal.
  if (IsFinalState(snap.state)) changed.Close();
}

Result<void> Operation::PublishLocked(OperationSnapshot next) {
  const bool next_final = IsFinalState(next.state);
  // The first final state wins.
  if (next_final && IsFinalState(snap.state)) return Ok();
  if (snap.seq >= next.seq) next.seq = snap.seq + 1;
  Result<void> appended =
      journal ? journal->Append(key_hash, next) : Result<void>(Fail("operation journal is closed"));
  if (!appended) {
    if (!next_final) return appended;
    // The operation stays in its last durable state, keeps its journal and
    // locks, and waits for RetryTerminalPersistence.
    pending_terminal = next;
    persistence_err = appended.error();
    FireChangedLocked();
    return appended;
  }
  persistence_err.reset();
  pending_terminal.reset();
  CommitDurableLocked(next);
  return Ok();
}

void Operation::CommitDurableLocked(const OperationSnapshot& next) {
  snap = next;
  FireChangedLocked();
  for (auto& [number, channel] : subs) channel->Put(snap);
  if (!IsFinalState(snap.state)) return;
  for (auto& [number, channel] : subs) channel->Close();
  subs.clear();
  done.Close();
  if (journal) {
    // The record is durable; a close error cannot undo that.
    (void)journal->Close();
    journal.reset();
  }
  (void)owner_lease.Close();
  (void)key_lease.Close();
}

Subscription Operation::SubscribeLocked(const std::shared_ptr<Operation>& self) {
  auto channel = std::make_shared<ChannelState>();
  channel->Put(snap);
  if (IsFinalState(snap.state)) {
    channel->Close();
    return Subscription{SnapshotChannel(channel), [] {}};
  }
  const uint64_t number = ++next_sub;
  subs.emplace(number, channel);
  std::weak_ptr<Operation> weak = self;
  auto once = std::make_shared<std::once_flag>();
  return Subscription{SnapshotChannel(channel), [weak, number, once] {
                        std::call_once(*once, [&] {
                          auto op = weak.lock();
                          if (!op) return;
                          std::lock_guard lock(op->mu);
                          auto it = op->subs.find(number);
                          if (it == op->subs.end()) return;
                          it->second->Close();
                          op->subs.erase(it);
                        });
                      }};
}

Result<void> Operation::RequestCancel() {
  std::lock_guard lock(cancel_mu);
  if (cancel_requested) return Ok();
  if (committing) return Fail(opsnapshot::NewOperationError(installresult::kCodeCancelTooLate));
  cancel_requested = true;
  if (cancel) (*cancel)();
  return Ok();
}

std::pair<bool, std::optional<Error>> Operation::ClaimCommitBarrier() {
  std::lock_guard lock(cancel_mu);
  if (cancel_requested) return {false, opsnapshot::NewOperationError(installresult::kCodeCancelled)};
  if (committing) return {false, std::nullopt};
  committing = true;
  return {true, std::nullopt};
}

void Operation::ReleaseCommitBarrier() {
  std::lock_guard lock(cancel_mu);
  committing = false;
}

void Operation::LatchCommitBarrier() {
  std::lock_guard lock(cancel_mu);
  committing = true;
}

bool Operation::CancelRequestedNow() {
  std::lock_guard lock(cancel_mu);
  return cancel_requested;
}

bool AuditsResolved(const OperationSnapshot& snap) {
  return std::ranges::all_of(snap.pending_audits, [&](const std::string& key) {
    return std::ranges::find(snap.emitted_audits, key) != snap.emitted_audits.end() ||
           std::ranges::find(snap.skipped_audits, key) != snap.skipped_audits.end();
  });
}

bool TargetsComplete(const OperationSnapshot& snap) {
  if (snap.targets.empty()) return false;
  return std::ranges::all_of(snap.targets, [&](const opsnapshot::OperationTargetSnapshot& t) {
    if (t.state != opsnapshot::kTargetTerminal || !t.verified || !t.code.empty()) return false;
    if (std::ranges::find(snap.complete_outcomes, t.outcome) == snap.complete_outcomes.end()) return false;
    return t.outcome == kOutcomeAlreadySatisfied || t.outcome == kOutcomeAlreadyAbsent || t.committed;
  });
}

}  // namespace zolt::cliinstall::opcoordinator::internal
