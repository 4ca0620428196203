#pragma once
// A durable session-import audit port for tests: keeps reservations in
// memory, names them "p<n>" (or by a prefix the test sets), and records every
// cancellation batch.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/modules/sessionimport/audit.h"

namespace zolt::sessionimport {

class RecordingAudit final : public DurableSessionImport {
 public:
  bool Armed() override { return true; }
  Result<SessionImportReservation> CancelPreparedSessionImport(const SessionImportCancellation& c) override {
    return CancelOne(c);
  }
  Result<SessionImportReceipt> FinalizeSessionImport(const SessionImportFact& fact) override {
    std::lock_guard lock(mu_);
    auto* r = Find(fact.preparation_id);
    if (r == nullptr) return Fail(ErrAuditUnknown);
    if (r->operation_id != fact.operation_id || r->publication_id != fact.publication_id) return Fail(ErrAuditConflict);
    r->state = "committed_receipt";
    r->receipt = {.preparation_id = r->preparation_id,
                  .operation_id = r->operation_id,
                  .publication_id = r->publication_id,
                  .event_id = "e-" + r->preparation_id,
                  .receipt_id = "r-" + r->preparation_id};
    return r->receipt;
  }
  Result<std::vector<SessionImportReservation>> ListSessionImportReservations() override {
    std::lock_guard lock(mu_);
    if (fail_list) return Fail(*fail_list);
    return reservations;
  }
  Result<void> NativeSessionImportReceiptStored(const SessionImportReceipt& receipt) override {
    std::lock_guard lock(mu_);
    auto* r = Find(receipt.preparation_id);
    if (r == nullptr) return Fail(ErrAuditUnknown);
    r->state = "native_receipt_stored";
    return Ok();
  }
  Result<SessionImportReservation> PrepareSessionImport(const SessionImportPrepare& p) override {
    std::lock_guard lock(mu_);
    prepares.push_back(p);
    if (fail_prepare) return Fail(*fail_prepare);
    SessionImportReservation r{.preparation_id = prefix + std::to_string(++next_),
                               .operation_id = p.operation_id,
                               .publication_id = p.publication_id,
                               .source = p.source,
                               .message_count = p.message_count,
                               .native_session_id = p.session_id,
                               .native_generation = p.native_generation,
                               .state = not_required ? "not_required" : "prepared"};
    reservations.push_back(r);
    return r;
  }
  bool OffersBatchCancel() const override { return true; }
  Result<void> CancelPreparedSessionImports(const std::vector<SessionImportCancellation>& batch) override {
    std::lock_guard lock(mu_);
    cancelled.push_back(batch);
    for (const auto& c : batch) {
      if (auto* r = Find(c.preparation_id)) r->state = "cancelled";
    }
    return Ok();
  }

  void Add(SessionImportReservation r) {
    std::lock_guard lock(mu_);
    reservations.push_back(std::move(r));
  }

  std::mutex mu_;
  std::vector<SessionImportReservation> reservations;
  std::vector<SessionImportPrepare> prepares;
  std::vector<std::vector<SessionImportCancellation>> cancelled;
  std::optional<Error> fail_prepare, fail_list;
  bool not_required = false;
  std::string prefix = "p";

 private:
  SessionImportReservation* Find(const std::string& id) {
    for (auto& r : reservations) {
      if (r.preparation_id == id) return &r;
    }
    return nullptr;
  }
  Result<SessionImportReservation> CancelOne(const SessionImportCancellation& c) {
    std::lock_guard lock(mu_);
    cancelled.push_back({c});
    auto* r = Find(c.preparation_id);
    if (r == nullptr) return Fail(ErrAuditUnknown);
    r->state = "cancelled";
    return *r;
  }
  int next_ = 0;
};

}  // namespace zolt::sessionimport
