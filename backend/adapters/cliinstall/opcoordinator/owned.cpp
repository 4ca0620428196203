#include "backend/adapters/cliinstall/opcoordinator/owned.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "backend/adapters/cliinstall/opcoordinator/coordinator.h"
#include "backend/adapters/cliinstall/opcoordinator/internal.h"
#include "backend/adapters/cliinstall/opsnapshot/operation_errors.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/bindingsafe/held.h"

namespace zolt::cliinstall::opcoordinator {

using internal::CoordinatorState;
using internal::Operation;
using opsnapshot::IsFinalState;
using opsnapshot::OperationTargetSnapshot;

namespace {

Result<void> ValidateOwnedOperationSpec(const OwnedOperationSpec& spec, const OwnedOperationFunc& runner) {
  if (!runner || ascii::TrimSpace(spec.contract_id).empty() ||
      ascii::TrimSpace(spec.destination_root).empty()) {
    return Fail("owned operation requires runner, contract, and destination");
  }
  if (spec.kind.empty() || spec.plan_id.empty() || spec.plan_generation.empty() ||
      spec.target_set_digest.empty() || spec.scope_id.empty()) {
    return Fail("owned operation requires kind and complete plan identity");
  }
  if (spec.target_ids.empty() || spec.target_ids.size() > kMaxOwnedTargets) {
    return Fail("owned operation target count is out of range");
  }
  if (spec.complete_outcomes.empty()) return Fail("owned operation requires complete outcomes");
  if (!spec.target_refs.empty() && spec.target_refs.size() != spec.target_ids.size()) {
    return Fail("owned operation target refs do not match targets");
  }
  if (spec.audit_keys.size() > kMaxOwnedAuditKeys || spec.audit_provenance.size() > spec.audit_keys.size()) {
    return Fail("owned operation audit metadata is out of range");
  }
  std::set<std::string_view> keys;
  for (const std::string& key : spec.audit_keys) {
    if (key.empty() || key.size() > kMaxOwnedAuditText) return Fail("owned operation audit key is invalid");
    if (!keys.insert(key).second) return Fail("owned operation audit key is duplicated");
  }
  for (const auto& [key, value] : spec.audit_provenance) {
    if (!keys.contains(key) || value.empty() || value.size() > kMaxOwnedAuditText) {
      return Fail("owned operation audit provenance is invalid");
    }
  }
  std::set<std::string_view> targets;
  for (const std::string& id : spec.target_ids) {
    if (id.empty()) return Fail("owned operation target id is empty");
    if (!targets.insert(id).second) return Fail("owned operation target id is duplicated");
  }
  return Ok();
}

OperationSnapshot InitialOwnedSnapshot(const OwnedOperationSpec& spec, const std::string& id,
                                       installresult::Time start) {
  OperationSnapshot snap;
  snap.operation_id = id;
  snap.kind = spec.kind;
  snap.plan_id = spec.plan_id;
  snap.plan_generation = spec.plan_generation;
  snap.target_set_digest = spec.target_set_digest;
  snap.scope_id = spec.scope_id;
  snap.runtime_id = spec.runtime_id;
  snap.scope = spec.scope;
  snap.action = spec.action;
  snap.pending_audits = spec.audit_keys;
  snap.audit_provenance = spec.audit_provenance;
  snap.complete_outcomes = spec.complete_outcomes;
  const bool with_refs = spec.target_refs.size() == spec.target_ids.size();
  for (std::size_t i = 0; i < spec.target_ids.size(); ++i) {
    OperationTargetSnapshot target;
    target.target_id = spec.target_ids[i];
    if (with_refs) target.target_ref = spec.target_refs[i];
    target.state = std::string(opsnapshot::kTargetPlanned);
    target.updated_at = start;
    snap.targets.push_back(std::move(target));
  }
  snap.percent = -1;
  snap.bytes = -1;
  snap.total = -1;
  snap.eta_ms = -1;
  snap.updated_at = start;
  return snap;
}

void FinishOwned(CoordinatorState& state, const std::shared_ptr<Operation>& op,
                 const OwnedOperationResult& result, const std::optional<Error>& err) {
  std::lock_guard lock(op->mu);
  if (IsFinalState(op->snap.state)) return;
  OperationSnapshot next = op->pending_owned ? *op->pending_owned : op->snap;
  op->pending_owned.reset();
  next.seq++;
  next.updated_at = state.Now();

  const bool complete = result.complete && internal::TargetsComplete(next);
  const bool cancelled = (err && errors::Is(*err, ctx::ErrCanceled)) || op->CancelRequestedNow();
  if (!complete) {
    for (OperationTargetSnapshot& target : next.targets) {
      if (target.state == opsnapshot::kTargetTerminal) continue;
      std::string code;
      if (cancelled) {
        code = installresult::kCodeCancelled;
      } else if (target.state == opsnapshot::kTargetExecuting ||
                 target.state == opsnapshot::kTargetCommitting) {
        code = kCodeExecutionFailed;
      } else {
        code = opsnapshot::kCodeNotAttempted;
      }
      target.state = std::string(opsnapshot::kTargetTerminal);
      target.outcome = std::string(kOutcomeFailed);
      target.code = code;
      target.recovery = code;
      target.updated_at = next.updated_at;
    }
  }
  if (result.interrupted) {
    next.state = std::string(opsnapshot::kStateInterrupted);
    next.code = std::string(installresult::kCodeInterrupted);
  } else if (err || !complete) {
    if (cancelled) {
      next.state = std::string(opsnapshot::kStateCancelled);
      next.code = std::string(installresult::kCodeCancelled);
    } else {
      next.state = std::string(opsnapshot::kStateFailed);
      next.code = result.code.empty() ? std::string(installresult::kCodeInterrupted) : result.code;
    }
  } else {
    next.state = std::string(opsnapshot::kStateDone);
    next.code = result.code;
  }
  if (op->PublishLocked(std::move(next))) state.StartRecordTerminal(op);
}

void RunOwned(CoordinatorState& state, const ctx::Context& run_ctx, const std::shared_ptr<Operation>& op,
              const OwnedOperationFunc& runner) {
  internal::RunGuarded(
      op, [&](const Error& err) { FinishOwned(state, op, OwnedOperationResult{}, err); },
      [&] {
        OwnedOperationReporter reporter(state.shared_from_this(), op);
        OwnedRunOutcome outcome = runner(run_ctx, reporter);
        FinishOwned(state, op, outcome.result, outcome.err);
      });
}

struct TargetUpdate {
  std::string_view target_id = {};
  std::string_view state = {};
  std::string_view outcome = {};
  std::string_view code = {};
  std::optional<std::string_view> ref = {};
  bool committed = false;
  bool verified = false;
};

Result<void> PublishTarget(CoordinatorState& state, const std::shared_ptr<Operation>& op,
                           const TargetUpdate& update) {
  if (!op) return Fail("operation not found");
  std::lock_guard lock(op->mu);
  if (IsFinalState(op->snap.state)) return Fail("operation is terminal");
  const bool to_terminal = update.state == opsnapshot::kTargetTerminal;
  if (op->CancelRequestedNow() && !to_terminal) {
    return Fail(opsnapshot::NewOperationError(installresult::kCodeCancelled));
  }
  OperationSnapshot next = op->pending_owned ? *op->pending_owned : op->snap;
  auto target = std::ranges::find(next.targets, update.target_id, &OperationTargetSnapshot::target_id);
  if (target == next.targets.end()) return Fail("operation target not found");
  if (target->state == opsnapshot::kTargetTerminal) return Fail("operation target is terminal");

  const bool to_committing = update.state == opsnapshot::kTargetCommitting;
  if (to_committing) next.state = std::string(opsnapshot::kStateCommitting);
  target->state = std::string(update.state);
  target->outcome = std::string(update.outcome);
  target->code = std::string(update.code);
  target->recovery = std::string(update.code);
  target->committed = update.committed;
  target->verified = update.verified;
  if (update.ref) target->target_ref = std::string(*update.ref);
  target->updated_at = state.Now();
  if (update.committed) next.committed = true;
  next.seq++;
  next.updated_at = target->updated_at;

  bool claimed = false;
  if (to_committing) {
    auto [took, refused] = op->ClaimCommitBarrier();
    if (refused) return Fail(*refused);
    claimed = took;
  }
  if (update.committed) op->LatchCommitBarrier();

  const bool committed = next.committed;
  OperationSnapshot kept = next;
  if (Result<void> published = op->PublishLocked(std::move(next)); !published) {
    // A committed change must never be lost: the next update and the finish
    // start from it.
    if (committed) op->pending_owned = std::move(kept);
    if (claimed) op->ReleaseCommitBarrier();
    return published;
  }
  op->pending_owned.reset();
  return Ok();
}

}  // namespace

std::string OwnedOperationContractID(const std::vector<std::string_view>& parts) {
  std::string joined;
  for (std::string_view part : parts) joined += fmt::format("{}:{}", part.size(), part);
  return joined;
}

OwnedOperationReporter::OwnedOperationReporter(std::shared_ptr<CoordinatorState> owner,
                                               std::shared_ptr<Operation> op)
    : owner_(std::move(owner)), op_(std::move(op)) {}

std::string OwnedOperationReporter::OperationID() const { return op_ ? op_->id : std::string(); }

Result<void> OwnedOperationReporter::TargetExecuting(std::string_view target_id) {
  return PublishTarget(*owner_, op_, {.target_id = target_id, .state = opsnapshot::kTargetExecuting});
}

Result<void> OwnedOperationReporter::TargetCommitting(std::string_view target_id) {
  return PublishTarget(*owner_, op_, {.target_id = target_id, .state = opsnapshot::kTargetCommitting});
}

Result<void> OwnedOperationReporter::TargetSettled(std::string_view target_id, std::string_view outcome,
                                                   std::string_view code, bool committed, bool verified) {
  return PublishTarget(*owner_, op_,
                       {.target_id = target_id,
                        .state = opsnapshot::kTargetTerminal,
                        .outcome = outcome,
                        .code = code,
                        .committed = committed,
                        .verified = verified});
}

Result<void> OwnedOperationReporter::TargetSettledWithRef(std::string_view target_id,
                                                          std::string_view outcome, std::string_view code,
                                                          std::string_view ref, bool committed,
                                                          bool verified) {
  if (ref.size() > kMaxSettledTargetRef || (ref.empty() && verified)) {
    return Fail("invalid settled target ref");
  }
  return PublishTarget(*owner_, op_,
                       {.target_id = target_id,
                        .state = opsnapshot::kTargetTerminal,
                        .outcome = outcome,
                        .code = code,
                        .ref = ref,
                        .committed = committed,
                        .verified = verified});
}

Result<OperationHandle> OperationCoordinator::StartOrJoinOwned(const ctx::Context& context,
                                                               const OwnedOperationSpec& given,
                                                               OwnedOperationFunc runner) {
  TRY(ValidateOwnedOperationSpec(given, runner));
  const OwnedOperationSpec spec = given;  // The caller's later changes have no effect.
  const std::string flight_contract_id =
      OwnedOperationContractID({spec.contract_id, spec.kind, spec.plan_id, spec.plan_generation,
                                spec.target_set_digest, spec.scope_id});
  const std::string lock_contract_id = OwnedOperationContractID(
      {"owned-scope", spec.kind, spec.lease_id.empty() ? spec.scope_id : spec.lease_id});
  const std::string lock_root = spec.lease_root.empty() ? spec.destination_root : spec.lease_root;

  if (TRY(internal::OwnedAuditBacklogFull(*state_, flight_contract_id, spec.destination_root))) {
    return Fail("owned operation audit outbox capacity reached");
  }
  std::shared_ptr<CoordinatorState> state = state_;
  return state->StartOrJoinInternal(
      context, flight_contract_id, lock_contract_id, spec.destination_root, lock_root,
      [spec](const std::string& id, installresult::Time start) {
        return InitialOwnedSnapshot(spec, id, start);
      },
      [state, runner = std::move(runner)](const ctx::Context& run_ctx,
                                          const std::shared_ptr<internal::Operation>& op) {
        RunOwned(*state, run_ctx, op, runner);
      });
}

std::vector<OperationHandle> OperationCoordinator::InterruptedOwnedOperations(std::string_view kind) const {
  std::vector<OperationHandle> handles;
  std::lock_guard lock(state_->mu);
  for (const auto& [id, op] : state_->by_id) {
    std::lock_guard op_lock(op->mu);
    if (op->snap.kind == kind && op->snap.state == opsnapshot::kStateInterrupted && !op->snap.reconciled) {
      handles.push_back(state_->HandleFor(op, ctx::Context::Background()));
    }
  }
  return handles;
}

std::optional<OperationHandle> OperationCoordinator::LatestOwnedOperation(std::string_view kind,
                                                                          std::string_view scope_id) const {
  std::lock_guard lock(state_->mu);
  std::shared_ptr<internal::Operation> latest;
  installresult::Time latest_at;
  for (const auto& [id, op] : state_->by_id) {
    std::lock_guard op_lock(op->mu);
    if (op->snap.kind != kind || op->snap.scope_id != scope_id) continue;
    if (!latest || op->snap.updated_at > latest_at) {
      latest = op;
      latest_at = op->snap.updated_at;
    }
  }
  if (!latest) return std::nullopt;
  return state_->HandleFor(latest, ctx::Context::Background());
}

Result<OperationHandle> OperationCoordinator::ReconcileOwnedInterrupted(
    std::string_view operation_id, const std::vector<OperationTargetSnapshot>& targets) {
  std::shared_ptr<internal::Operation> op = state_->Lookup(operation_id);
  if (!op) return Fail("operation not found");
  std::lock_guard lock(op->mu);
  if (op->snap.state != opsnapshot::kStateInterrupted || op->snap.kind.empty() || op->journal_path.empty()) {
    return Fail("operation is not an interrupted owned operation");
  }
  if (op->snap.reconciled) return state_->HandleFor(op, ctx::Context::Background());
  if (targets.size() != op->snap.targets.size()) return Fail("reconciled target count changed");
  std::set<std::string_view> unmatched;
  for (const OperationTargetSnapshot& target : op->snap.targets) unmatched.insert(target.target_id);
  for (const OperationTargetSnapshot& given : targets) {
    if (!unmatched.erase(given.target_id) || given.state != opsnapshot::kTargetTerminal) {
      return Fail("reconciled target identity is invalid");
    }
  }
  if (!unmatched.empty()) return Fail("reconciled target set is incomplete");

  OperationSnapshot next = op->snap;
  next.targets = targets;
  next.committed = std::ranges::any_of(targets, [](const OperationTargetSnapshot& t) { return t.committed; });
  next.reconciled = true;
  next.seq++;
  next.updated_at = state_->Now();
  op->snap = TRY(internal::AppendAmendment(*op, next));
  return state_->HandleFor(op, ctx::Context::Background());
}

namespace internal {

Result<OperationSnapshot> AppendAmendment(const Operation& op, const OperationSnapshot& next) {
  Result<opjournal::OperationJournal> journal = opjournal::OpenOperationJournalPath(op.journal_path);
  if (!journal) return Fail(journal.error());
  Result<OperationSnapshot> written = journal->AppendTerminalAmendment(op.key_hash, next);
  Result<void> closed = journal->Close();
  if (!written && !closed) return Fail(errors::Join({written.error(), closed.error()}));
  if (!written) return Fail(written.error());
  if (!closed) return Fail(closed.error());
  return written;
}

}  // namespace internal

}  // namespace zolt::cliinstall::opcoordinator
