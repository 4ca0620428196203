#include "backend/modules/sessionimport/journal.h"

#include <nlohmann/json.hpp>

#include "backend/primitives/atomicfile/atomicfile.h"
#include "backend/primitives/boundedread/boundedread.h"
#include "backend/primitives/sys/random.h"

namespace zolt::sessionimport {

namespace {

using Json = nlohmann::ordered_json;
constexpr std::int64_t kFileLimit = 16 << 20;

Json ToJson(const SessionImportReservation& r) {
  return Json{{"preparationId", r.preparation_id},
              {"operationId", r.operation_id},
              {"publicationId", r.publication_id},
              {"source", r.source},
              {"messageCount", r.message_count},
              {"historicalOwnerScope", r.historical_owner_scope},
              {"nativeSessionId", r.native_session_id},
              {"nativeGeneration", r.native_generation},
              {"originLaunchId", r.opaque_origin_launch_id},
              {"originGeneration", r.origin_generation},
              {"state", r.state},
              {"eventId", r.receipt.event_id},
              {"receiptId", r.receipt.receipt_id}};
}

SessionImportReservation FromJson(const Json& j) {
  SessionImportReservation r;
  r.preparation_id = j.value("preparationId", "");
  r.operation_id = j.value("operationId", "");
  r.publication_id = j.value("publicationId", "");
  r.source = j.value("source", "");
  r.message_count = j.value("messageCount", std::int64_t{0});
  r.historical_owner_scope = j.value("historicalOwnerScope", "");
  r.native_session_id = j.value("nativeSessionId", "");
  r.native_generation = j.value("nativeGeneration", std::uint64_t{0});
  r.opaque_origin_launch_id = j.value("originLaunchId", "");
  r.origin_generation = j.value("originGeneration", std::uint64_t{0});
  r.state = j.value("state", "");
  r.receipt = {.preparation_id = r.preparation_id,
               .operation_id = r.operation_id,
               .publication_id = r.publication_id,
               .event_id = j.value("eventId", ""),
               .receipt_id = j.value("receiptId", "")};
  return r;
}

}  // namespace

JournalAudit::JournalAudit(std::filesystem::path path, std::size_t capacity)
    : path_(std::move(path)), capacity_(capacity) {
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) return;
  auto text = boundedread::ReadBoundedFile(path_, kFileLimit, "session import audit journal");
  const Json doc = text ? Json::parse(*text, nullptr, false) : Json();
  if (!doc.is_object() || !doc.contains("reservations") || !doc["reservations"].is_array()) {
    usable_ = false;
    return;
  }
  for (const Json& one : doc["reservations"]) reservations_.push_back(FromJson(one));
}

bool JournalAudit::Armed() {
  std::lock_guard lock(mu_);
  return usable_;
}

SessionImportReservation* JournalAudit::FindLocked(const std::string& preparation_id) {
  for (auto& r : reservations_) {
    if (r.preparation_id == preparation_id) return &r;
  }
  return nullptr;
}

Result<void> JournalAudit::SaveLocked(std::vector<SessionImportReservation> next) {
  Json list = Json::array();
  for (const auto& r : next) list.push_back(ToJson(r));
  const std::string text = Json{{"version", 1}, {"reservations", std::move(list)}}.dump() + "\n";
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);  // A failure shows in the write.
  auto written = atomicfile::AtomicWriteFunc(path_, [&](sys::File& temp) { return temp.Write(text); },
                                             {.perm = 0600, .fsync = true, .private_file = true});
  if (!written && !errors::As<atomicfile::PublishedError>(written.error())) {
    return Fail(errors::Wrap(ErrAuditUnavailable, written.error().Text()));
  }
  reservations_ = std::move(next);
  return Ok();
}

Result<SessionImportReservation> JournalAudit::PrepareSessionImport(const SessionImportPrepare& p) {
  auto id = sys::RandomHex(16);
  if (!id) return Fail(ErrAuditUnavailable);
  std::lock_guard lock(mu_);
  if (!usable_) return Fail(ErrAuditUnavailable);
  for (const auto& r : reservations_) {
    if (r.operation_id != p.operation_id) continue;
    // The engine repeats a prepare it did not hear back from: the same answer.
    if (r.publication_id == p.publication_id && r.native_session_id == p.session_id && r.state == "prepared") return r;
    return Fail(ErrAuditConflict);
  }
  if (reservations_.size() >= capacity_) return Fail(ErrAuditCapacity);
  SessionImportReservation r;
  r.preparation_id = *id;
  r.operation_id = p.operation_id;
  r.publication_id = p.publication_id;
  r.source = p.source;
  r.message_count = p.message_count;
  r.historical_owner_scope = p.expected_scope;
  r.native_session_id = p.session_id;
  r.native_generation = p.native_generation;
  r.opaque_origin_launch_id = p.origin_launch_id;
  r.origin_generation = p.origin_generation;
  r.state = "prepared";
  r.receipt = {.preparation_id = r.preparation_id, .operation_id = r.operation_id,
               .publication_id = r.publication_id, .event_id = "", .receipt_id = ""};
  std::vector<SessionImportReservation> next = reservations_;
  next.push_back(r);
  // Written only while the launch that asked is still the one it claims to be.
  const auto save = [&]() -> Result<void> { return SaveLocked(std::move(next)); };
  if (p.publish) {
    if (auto published = p.publish(save); !published) {
      if (errors::Is(published.error(), ErrAuditUnavailable)) return Fail(published.error());
      return Fail(errors::Wrap(ErrAuditScopeChanged, published.error().Text()));
    }
  } else {
    TRY(save());
  }
  return r;
}

Result<SessionImportReceipt> JournalAudit::FinalizeSessionImport(const SessionImportFact& fact) {
  auto event = sys::RandomHex(16);
  auto receipt = sys::RandomHex(16);
  if (!event || !receipt) return Fail(ErrAuditUnavailable);
  std::lock_guard lock(mu_);
  if (!usable_) return Fail(ErrAuditUnavailable);
  SessionImportReservation* r = FindLocked(fact.preparation_id);
  if (r == nullptr) return Fail(ErrAuditUnknown);
  if (r->operation_id != fact.operation_id || r->publication_id != fact.publication_id ||
      r->native_session_id != fact.session_id || r->source != fact.source) {
    return Fail(ErrAuditConflict);
  }
  if (r->state == "committed_receipt" || r->state == "native_receipt_stored") return r->receipt;
  if (r->state != "prepared") return Fail(ErrAuditConflict);
  std::vector<SessionImportReservation> next = reservations_;
  SessionImportReservation& changed = next[static_cast<std::size_t>(r - reservations_.data())];
  changed.state = "committed_receipt";
  changed.message_count = fact.message_count;
  changed.receipt.event_id = *event;
  changed.receipt.receipt_id = *receipt;
  const SessionImportReceipt out = changed.receipt;
  TRY(SaveLocked(std::move(next)));
  return out;
}

Result<std::vector<SessionImportReservation>> JournalAudit::ListSessionImportReservations() {
  std::lock_guard lock(mu_);
  if (!usable_) return Fail(ErrAuditUnavailable);
  return reservations_;
}

Result<SessionImportReservation> JournalAudit::LookupSessionImportReservation(const std::string& preparation_id) {
  std::lock_guard lock(mu_);
  if (!usable_) return Fail(ErrAuditUnavailable);
  const SessionImportReservation* r = FindLocked(preparation_id);
  if (r == nullptr) return Fail(ErrAuditUnknown);
  return *r;
}

Result<void> JournalAudit::NativeSessionImportReceiptStored(const SessionImportReceipt& receipt) {
  std::lock_guard lock(mu_);
  if (!usable_) return Fail(ErrAuditUnavailable);
  SessionImportReservation* r = FindLocked(receipt.preparation_id);
  if (r == nullptr || r->receipt.receipt_id.empty() || r->receipt.receipt_id != receipt.receipt_id) {
    return Fail(ErrAuditUnknown);
  }
  if (r->state == "native_receipt_stored") return Ok();
  std::vector<SessionImportReservation> next = reservations_;
  next[static_cast<std::size_t>(r - reservations_.data())].state = "native_receipt_stored";
  return SaveLocked(std::move(next));
}

Result<void> JournalAudit::CancellableLocked(const SessionImportCancellation& c) {
  SessionImportReservation* r = FindLocked(c.preparation_id);
  if (r == nullptr) return Fail(ErrAuditUnknown);
  if (r->operation_id != c.operation_id || r->publication_id != c.publication_id ||
      (r->state != "prepared" && r->state != "cancelled")) {
    return Fail(ErrAuditConflict);
  }
  return Ok();
}

Result<SessionImportReservation> JournalAudit::CancelPreparedSessionImport(const SessionImportCancellation& c) {
  TRY(CancelPreparedSessionImports({c}));
  std::lock_guard lock(mu_);
  return *FindLocked(c.preparation_id);
}

Result<void> JournalAudit::CancelPreparedSessionImports(const std::vector<SessionImportCancellation>& cancellations) {
  std::lock_guard lock(mu_);
  if (!usable_) return Fail(ErrAuditUnavailable);
  for (const auto& c : cancellations) TRY(CancellableLocked(c));
  std::vector<SessionImportReservation> next = reservations_;
  for (const auto& c : cancellations) {
    for (auto& r : next) {
      if (r.preparation_id == c.preparation_id) r.state = "cancelled";
    }
  }
  return SaveLocked(std::move(next));
}

}  // namespace zolt::sessionimport
