#include "backend/modules/sessionimport/audit.h"

#include <atomic>

namespace zolt::sessionimport {

const Error ErrAuditCapacity = errors::New("session import audit reservation capacity exceeded");
const Error ErrAuditConflict = errors::New("conflicting session import audit fact");
const Error ErrAuditUnknown = errors::New("unknown session import audit reservation");
const Error ErrAuditInvalid = errors::New("invalid session import audit fact");
const Error ErrAuditScopeChanged = errors::New("session import audit identity scope changed during prepare");
const Error ErrAuditUnavailable = errors::New("session import audit unavailable");

namespace {
std::atomic<std::shared_ptr<DurableSessionImport>>& Slot() {
  static std::atomic<std::shared_ptr<DurableSessionImport>> slot;
  return slot;
}
}  // namespace

void SetDurableSessionImport(std::shared_ptr<DurableSessionImport> port) { Slot().store(std::move(port)); }

std::shared_ptr<DurableSessionImport> DurableSessionImportPort() { return Slot().load(); }

bool DurableSessionImportArmed() {
  const std::shared_ptr<DurableSessionImport> port = DurableSessionImportPort();
  return port && port->Armed();
}

}  // namespace zolt::sessionimport
