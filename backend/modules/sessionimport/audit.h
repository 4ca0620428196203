#pragma once
// The durable session-import audit port: the audit side that reserves a
// record before the engine publishes an imported conversation, finalizes it
// with a receipt, marks the receipt stored and cancels reservations the
// engine proves unpublished. One process-wide slot holds the installed port;
// readers take it atomically and an empty slot means no audit port.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/adapters/nativehost/service.h"
#include "backend/contract/errors/result.h"

namespace zolt::sessionimport {

// Audit failures, matched by identity (also when wrapped).
extern const Error ErrAuditCapacity;       // "session import audit reservation capacity exceeded"
extern const Error ErrAuditConflict;       // "conflicting session import audit fact"
extern const Error ErrAuditUnknown;        // "unknown session import audit reservation"
extern const Error ErrAuditInvalid;        // "invalid session import audit fact"
extern const Error ErrAuditScopeChanged;   // "session import audit identity scope changed during prepare"
extern const Error ErrAuditUnavailable;    // "session import audit unavailable"

struct SessionImportPrepare {
  std::string operation_id{}, publication_id{}, session_id{}, source{};
  std::int64_t message_count = 0;
  std::uint64_t native_generation = 0;
  bool has_expected_scope = false;
  std::string expected_actor{}, expected_scope{};
  nativehost::IdentityCommitGuard publish{};
  std::string origin_launch_id{};
  std::uint64_t origin_generation = 0;
};

struct SessionImportReceipt {
  std::string preparation_id{}, operation_id{}, publication_id{}, event_id{}, receipt_id{};
  bool operator==(const SessionImportReceipt&) const = default;
};

struct SessionImportReservation {
  std::string preparation_id{}, operation_id{}, publication_id{}, session_hash{}, source{};
  std::int64_t message_count = 0;
  std::string historical_owner_scope{}, native_session_id{};
  std::uint64_t native_generation = 0;
  std::string opaque_origin_launch_id{};
  std::uint64_t origin_generation = 0;
  std::string state{};  // "prepared", "committed_receipt", "native_receipt_stored", "cancelled", "not_required".
  SessionImportReceipt receipt{};
};

struct SessionImportFact {
  std::string preparation_id{}, operation_id{}, publication_id{}, session_id{}, source{};
  std::int64_t message_count = 0;
};

struct SessionImportCancellation {
  std::string preparation_id{}, operation_id{}, publication_id{}, termination_receipt_id{}, outcome{};
  bool has_storage_fence = false;
  std::string session_id{};
  std::uint64_t native_generation = 0, prepared_generation = 0;
  bool operator==(const SessionImportCancellation&) const = default;
};

class DurableSessionImport {
 public:
  virtual ~DurableSessionImport() = default;
  // Whether governed audit is active.
  virtual bool Armed() = 0;
  virtual Result<SessionImportReservation> CancelPreparedSessionImport(const SessionImportCancellation& cancellation) = 0;
  virtual Result<SessionImportReceipt> FinalizeSessionImport(const SessionImportFact& fact) = 0;
  virtual Result<std::vector<SessionImportReservation>> ListSessionImportReservations() = 0;
  virtual Result<void> NativeSessionImportReceiptStored(const SessionImportReceipt& receipt) = 0;
  virtual Result<SessionImportReservation> PrepareSessionImport(const SessionImportPrepare& prepare) = 0;

  // Optional operations: a port that offers them answers true here.
  virtual bool OffersLookup() const { return false; }
  virtual Result<SessionImportReservation> LookupSessionImportReservation(const std::string& /*preparation_id*/) {
    return Fail(ErrAuditUnavailable);
  }
  virtual bool OffersBatchCancel() const { return false; }
  virtual Result<void> CancelPreparedSessionImports(const std::vector<SessionImportCancellation>& /*cancellations*/) {
    return Fail(ErrAuditUnavailable);
  }
};

// Installs (or, with null, clears) the process-wide port.
void SetDurableSessionImport(std::shared_ptr<DurableSessionImport> port);
// The installed port, or null.
std::shared_ptr<DurableSessionImport> DurableSessionImportPort();
// Whether a port is installed and armed.
bool DurableSessionImportArmed();

}  // namespace zolt::sessionimport
