#pragma once
// The least durable session-import audit: reservations, receipts and
// cancellations kept in one owner-only JSON file, rewritten whole on every
// change, so an import prepared before a restart can still be finalized,
// marked stored or cancelled after it. No governed audit events are sent
// from it.
//
// Thread-safety: any thread; one lock serialises the table and its file.

#include <filesystem>
#include <mutex>
#include <vector>

#include "backend/modules/sessionimport/audit.h"

namespace zolt::sessionimport {

class JournalAudit final : public DurableSessionImport {
 public:
  // At most this many reservations are kept, unless the journal is given
  // another capacity.
  static constexpr std::size_t kCapacity = 1024;

  // Reads `path` when it exists; a file that cannot be read leaves the
  // journal unavailable (every operation fails "session import audit
  // unavailable") rather than empty.
  explicit JournalAudit(std::filesystem::path path, std::size_t capacity = kCapacity);

  bool Armed() override;
  Result<SessionImportReservation> CancelPreparedSessionImport(const SessionImportCancellation& cancellation) override;
  Result<SessionImportReceipt> FinalizeSessionImport(const SessionImportFact& fact) override;
  Result<std::vector<SessionImportReservation>> ListSessionImportReservations() override;
  Result<void> NativeSessionImportReceiptStored(const SessionImportReceipt& receipt) override;
  Result<SessionImportReservation> PrepareSessionImport(const SessionImportPrepare& prepare) override;
  bool OffersLookup() const override { return true; }
  Result<SessionImportReservation> LookupSessionImportReservation(const std::string& preparation_id) override;
  bool OffersBatchCancel() const override { return true; }
  Result<void> CancelPreparedSessionImports(const std::vector<SessionImportCancellation>& cancellations) override;

 private:
  SessionImportReservation* FindLocked(const std::string& preparation_id);
  // Checks one cancellation against the table without changing it.
  Result<void> CancellableLocked(const SessionImportCancellation& cancellation);
  // Writes `next` and, once it is on disk, makes it the table.
  Result<void> SaveLocked(std::vector<SessionImportReservation> next);

  const std::filesystem::path path_;
  const std::size_t capacity_;
  std::mutex mu_;
  bool usable_ = true;                                  // Guarded by mu_.
  std::vector<SessionImportReservation> reservations_;  // Guarded by mu_.
};

}  // namespace zolt::sessionimport
