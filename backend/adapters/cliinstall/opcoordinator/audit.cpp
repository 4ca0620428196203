#include <algorithm>

#include "backend/adapters/cliinstall/opcoordinator/coordinator.h"
#include "backend/adapters/cliinstall/opcoordinator/internal.h"
#include "backend/adapters/cliinstall/oplocks/operation_key.h"

namespace zolt::cliinstall::opcoordinator {

using opsnapshot::IsFinalState;

namespace internal {

Result<bool> OwnedAuditBacklogFull(CoordinatorState& state, std::string_view flight_contract_id,
                                   std::string_view destination_root) {
  const oplocks::KeyAndHash flight = TRY(oplocks::OperationKey(flight_contract_id, destination_root));
  std::lock_guard lock(state.mu);
  if (auto it = state.active.find(flight.key); it != state.active.end()) {
    std::lock_guard op_lock(it->second->mu);
    if (!IsFinalState(it->second->snap.state)) return false;
  }
  // Finished operations that owe audit keys are never pruned, so their number
  // is capped here.
  const std::size_t cap = static_cast<std::size_t>(std::max(1, state.max_terminal / 2));
  std::size_t owing = 0;
  for (const auto& [id, op] : state.recovered) {
    std::lock_guard op_lock(op->mu);
    if (!AuditsResolved(op->snap)) ++owing;
  }
  return owing >= cap;
}

}  // namespace internal

namespace {

enum class AuditMark { kEmitted, kSkipped };

Result<void> MarkOwnedAudit(internal::CoordinatorState& state, std::string_view operation_id,
                            std::string_view audit_key, AuditMark mark) {
  std::shared_ptr<internal::Operation> op = state.Lookup(operation_id);
  if (!op || audit_key.empty()) return Fail("operation audit identity is invalid");
  std::unique_lock lock(op->mu);
  const OperationSnapshot& current = op->snap;
  if (std::ranges::find(current.pending_audits, audit_key) == current.pending_audits.end()) {
    return Fail("operation audit key is not pending");
  }
  if (std::ranges::find(current.emitted_audits, audit_key) != current.emitted_audits.end() ||
      std::ranges::find(current.skipped_audits, audit_key) != current.skipped_audits.end()) {
    return Ok();
  }
  OperationSnapshot next = current;
  (mark == AuditMark::kEmitted ? next.emitted_audits : next.skipped_audits).emplace_back(audit_key);
  next.seq++;
  next.updated_at = state.Now();
  if (!IsFinalState(op->snap.state)) return op->PublishLocked(std::move(next));

  op->snap = TRY(internal::AppendAmendment(*op, next));
  lock.unlock();
  // Recording again runs retention, which may now prune the operation.
  state.StartRecordTerminal(op);
  return Ok();
}

}  // namespace

std::vector<OperationHandle> OperationCoordinator::PendingOwnedAudits(std::string_view kind,
                                                                      std::string_view scope_id) const {
  std::vector<OperationHandle> handles;
  std::lock_guard lock(state_->mu);
  for (const auto& [id, op] : state_->by_id) {
    std::lock_guard op_lock(op->mu);
    if (op->snap.kind != kind || (!scope_id.empty() && op->snap.scope_id != scope_id)) continue;
    if (internal::AuditsResolved(op->snap)) continue;
    handles.push_back(state_->HandleFor(op, ctx::Context::Background()));
  }
  return handles;
}

Result<void> OperationCoordinator::MarkOwnedAuditEmitted(std::string_view operation_id,
                                                         std::string_view audit_key) {
  return MarkOwnedAudit(*state_, operation_id, audit_key, AuditMark::kEmitted);
}

Result<void> OperationCoordinator::MarkOwnedAuditSkipped(std::string_view operation_id,
                                                         std::string_view audit_key) {
  return MarkOwnedAudit(*state_, operation_id, audit_key, AuditMark::kSkipped);
}

}  // namespace zolt::cliinstall::opcoordinator
