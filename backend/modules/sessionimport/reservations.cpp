// The audit steps of session import: prepare, committed, receipt stored and
// reconcile, with the governance check before a reservation and the paging
// of reservations.

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "backend/modules/sessionimport/audit.h"
#include "backend/modules/sessionimport/internal.h"
#include "backend/primitives/canonjson/encode.h"
#include "backend/primitives/operationaccept/operationaccept.h"

namespace zolt::sessionimport::detail {

namespace {

constexpr std::string_view kTaskPackage = "task_package";
// Room kept for the answer's envelope (version, protocol, op, the member
// names and the cursor) below the native host's body cap.
constexpr std::size_t kEnvelopeRoom = 1024;
// The native host refuses answers larger than this.
constexpr std::size_t kHostBodyLimit = 65536;

bool Extended(const std::string& source) {
  return source == "opencode" || source == "kimi_code" || source == "qoder_ide" || source == "trae";
}

std::uint64_t U64(const Json& j, const char* key) { return j.value(key, std::uint64_t{0}); }
std::string Str(const Json& j, const char* key) { return j.value(key, ""); }

Json ReservationJson(const SessionImportReservation& r) {
  Json out{{"sessionId", r.native_session_id},   {"nativeGeneration", r.native_generation},
           {"operationId", r.operation_id},      {"publicationId", r.publication_id},
           {"reservationId", r.preparation_id}};
  if (!r.receipt.receipt_id.empty()) out["receiptId"] = r.receipt.receipt_id;
  if (!r.receipt.event_id.empty()) out["eventId"] = r.receipt.event_id;
  out["state"] = r.state;
  return out;
}

// The cancellations a reconcile completion proves, or the audit error that
// refuses the whole completion.
Result<std::vector<SessionImportCancellation>> Cancellations(const Json& completion,
                                                             const std::vector<SessionImportReservation>& listed) {
  std::map<std::string, std::uint64_t> fences;
  for (const Json& fence : completion.value("storageFences", Json::array())) {
    if (!fences.emplace(Str(fence, "sessionId"), U64(fence, "generation")).second) return Fail(ErrAuditInvalid);
  }
  std::map<std::string, const SessionImportReservation*> by_id;
  for (const auto& r : listed) by_id.emplace(r.preparation_id, &r);
  std::set<std::string> seen;
  std::vector<SessionImportCancellation> out;
  for (const char* list : {"absent", "terminated"}) {
    const bool terminated = std::string_view(list) == "terminated";
    for (const Json& entry : completion.value(list, Json::array())) {
      const std::string id = Str(entry, "reservationId");
      const auto found = by_id.find(id);
      const SessionImportReservation* r = found == by_id.end() ? nullptr : found->second;
      if (r && r->source == kTaskPackage) return Fail(ErrAuditInvalid);
      const auto fence = fences.find(Str(entry, "sessionId"));
      const std::uint64_t fenced = fence == fences.end() ? 0 : fence->second;
      if (!seen.insert(id).second ||
          (r && (r->operation_id != Str(entry, "operationId") || r->publication_id != Str(entry, "publicationId") ||
                 r->native_session_id != Str(entry, "sessionId") ||
                 r->native_generation != U64(entry, "nativeGeneration"))) ||
          fenced <= U64(entry, "nativeGeneration")) {
        return Fail(ErrAuditConflict);
      }
      out.push_back({.preparation_id = id,
                     .operation_id = Str(entry, "operationId"),
                     .publication_id = Str(entry, "publicationId"),
                     .termination_receipt_id =
                         terminated ? Str(entry, "terminationReceiptId") : Str(completion, "reconciliationId"),
                     .outcome = "terminated_unpublished",
                     .has_storage_fence = true,
                     .session_id = Str(entry, "sessionId"),
                     .native_generation = fenced,
                     .prepared_generation = U64(entry, "nativeGeneration")});
    }
  }
  return out;
}

}  // namespace

std::string AuditCode(const Error& err) {
  if (errors::Is(err, ErrAuditCapacity)) return "audit_capacity";
  if (errors::Is(err, ErrAuditConflict)) return "audit_conflict";
  if (errors::Is(err, ErrAuditUnknown)) return "audit_unknown";
  if (errors::Is(err, ErrAuditInvalid)) return "invalid_native_request";
  if (errors::Is(err, ErrAuditScopeChanged)) return "governance_changed";
  return "audit_unavailable";
}

Answer Prepare(Binding& binding, const Json& p) {
  const std::string source = Str(p, "source");
  const bool extended = Extended(source);
  const AuthorityState& s = binding.state;
  const std::uint64_t epoch = U64(p, "epoch");
  if (!s.base_allowed || s.epoch != binding.applied || s.epoch != epoch ||
      U64(p, "baseRevocationSerial") != s.base_serial ||
      (extended && (U64(p, "extendedRevocationSerial") != s.extended_serial || !s.extended_allowed))) {
    return Code("governance_changed");
  }
  const admission::AdmissionHandle& admission = extended ? binding.extended : binding.base;
  if (!admission || admission->Done().Done() || !admission->TryCommit([] { return Ok(); }).result) {
    return Code("governance_changed");
  }
  const std::shared_ptr<DurableSessionImport> audit = DurableSessionImportPort();
  if (!audit) return Code("audit_unavailable");
  auto reservation = audit->PrepareSessionImport({.operation_id = Str(p, "operationId"),
                                                  .publication_id = Str(p, "publicationId"),
                                                  .session_id = Str(p, "sessionId"),
                                                  .source = source,
                                                  .message_count = p.value("messageCount", std::int64_t{0}),
                                                  .native_generation = U64(p, "nativeGeneration"),
                                                  .has_expected_scope = true,
                                                  .expected_actor = binding.peer.actor_id,
                                                  .expected_scope = binding.peer.identity_scope,
                                                  .publish = binding.peer.publish,
                                                  .origin_launch_id = binding.peer.origin_launch_id,
                                                  .origin_generation = binding.peer.generation});
  if (!reservation) return Code(AuditCode(reservation.error()));
  Answer answer;
  if (reservation->state == "not_required") {
    answer.members["notRequired"] = true;
  } else {
    answer.members["reservationId"] = reservation->preparation_id;
  }
  return answer;
}

Answer Commit(const Json& c) {
  const std::shared_ptr<DurableSessionImport> audit = DurableSessionImportPort();
  if (!audit) return Code("audit_unavailable");
  auto receipt = audit->FinalizeSessionImport({.preparation_id = Str(c, "reservationId"),
                                               .operation_id = Str(c, "operationId"),
                                               .publication_id = Str(c, "publicationId"),
                                               .session_id = Str(c, "sessionId"),
                                               .source = Str(c, "source"),
                                               .message_count = c.value("messageCount", std::int64_t{0})});
  if (!receipt) return Code(AuditCode(receipt.error()));
  Answer answer;
  answer.members["receiptId"] = receipt->receipt_id;
  answer.members["eventId"] = receipt->event_id;
  return answer;
}

Answer ReceiptStored(const Json& r) {
  const std::shared_ptr<DurableSessionImport> audit = DurableSessionImportPort();
  if (!audit) return Code("audit_unavailable");
  const std::string id = Str(r, "reservationId");
  std::vector<SessionImportReservation> candidates;
  if (audit->OffersLookup()) {
    auto one = audit->LookupSessionImportReservation(id);
    if (!one) return Code(AuditCode(one.error()));
    candidates.push_back(std::move(*one));
  } else {
    auto all = audit->ListSessionImportReservations();
    if (!all) return Code(AuditCode(all.error()));
    candidates = std::move(*all);
  }
  const auto match = std::find_if(candidates.begin(), candidates.end(), [&](const SessionImportReservation& c) {
    return c.source != kTaskPackage && c.preparation_id == id && c.publication_id == Str(r, "publicationId") &&
           c.receipt.receipt_id == Str(r, "receiptId");
  });
  if (match == candidates.end()) return Code("audit_unknown");
  if (auto stored = audit->NativeSessionImportReceiptStored(match->receipt); !stored) {
    return Code(AuditCode(stored.error()));
  }
  return Answer{};
}

Answer Reconcile(const Json& r) {
  const std::uint64_t limit = U64(r, "limit");
  const std::string cursor = Str(r, "cursor");
  std::string after;
  if (limit < 1 || limit > 100) return Code("invalid_native_request");
  if (!cursor.empty()) {
    if (!cursor.starts_with("after:")) return Code("invalid_native_request");
    after = cursor.substr(6);
    if (after.empty() || after.size() > 160 || after.find_first_of(std::string("\0\r\n", 3)) != std::string::npos) {
      return Code("invalid_native_request");
    }
  }
  const std::shared_ptr<DurableSessionImport> audit = DurableSessionImportPort();
  if (!audit) return Code("audit_unavailable");
  auto listed = audit->ListSessionImportReservations();
  if (!listed) return Code(AuditCode(listed.error()));
  if (const auto completion = r.find("completion"); completion != r.end() && completion->is_object()) {
    auto cancellations = Cancellations(*completion, *listed);
    if (!cancellations) return Code(AuditCode(cancellations.error()));
    if (!cancellations->empty()) {
      if (!audit->OffersBatchCancel()) return Code(AuditCode(ErrAuditUnavailable));
      if (auto cancelled = audit->CancelPreparedSessionImports(*cancellations); !cancelled) {
        return Code(AuditCode(cancelled.error()));
      }
    }
    listed = audit->ListSessionImportReservations();
    if (!listed) return Code(AuditCode(listed.error()));
  }
  std::vector<const SessionImportReservation*> visible;
  for (const auto& one : *listed) {
    if (one.source != kTaskPackage) visible.push_back(&one);
  }
  std::sort(visible.begin(), visible.end(),
            [](const auto* a, const auto* b) { return a->preparation_id < b->preparation_id; });
  auto it = visible.begin();
  if (!after.empty()) {
    it = std::find_if(visible.begin(), visible.end(), [&](const auto* one) { return one->preparation_id > after; });
  }
  // A page also ends before the answer would outgrow the native host's body
  // cap: an engine asking for 100 long reservations still moves on.
  Json page = Json::array();
  std::size_t bytes = kEnvelopeRoom;
  const SessionImportReservation* last = nullptr;
  for (; it != visible.end() && page.size() < limit; ++it) {
    Json one = ReservationJson(**it);
    const std::size_t size = canonjson::Encode(one).value_or(std::string()).size() + 1;
    if (!page.empty() && bytes + size > kHostBodyLimit) break;
    bytes += size;
    page.push_back(std::move(one));
    last = *it;
  }
  Answer answer;
  answer.members["reservations"] = std::move(page);
  if (it != visible.end() && last) answer.members["nextCursor"] = "after:" + last->preparation_id;
  return answer;
}

}  // namespace zolt::sessionimport::detail
