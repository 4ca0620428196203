#pragma once
// Internal to the session import port: the binding table's records and the
// audit steps that share them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/adapters/nativehost/session_import.h"
#include "backend/adapters/workspaceauthority/records.h"
#include "backend/modules/managed-settings/admission/admission.h"
#include "backend/modules/sessionimport/port.h"

namespace zolt::sessionimport::detail {

using Json = nlohmann::ordered_json;

struct ActorScope {
  std::string actor_id, organization_id, install_id;
  std::uint64_t revocation_generation = 0;
  std::optional<workspaceauthority::PersistentIdentity> persistent;
  bool operator==(const ActorScope&) const = default;
};

struct AuthorityState {
  std::uint64_t epoch = 0, base_serial = 0, extended_serial = 0;
  bool base_allowed = false, extended_allowed = false;
  std::string base_reason, extended_reason;
  ActorScope scope;
  bool audit_required = false;
};

Json AuthorityJson(const AuthorityState& state);

struct Binding {
  admission::AdmissionHandle base, extended;
  AuthorityState state;
  std::uint64_t applied = 0;
  nativehost::ImportPeer peer;
  bool workspace_v2 = false;
  std::optional<workspaceauthority::PersistentIdentity> persistent;
};

// A failure answer, or the members of a success.
struct Answer {
  std::string code;
  Json members = Json::object();
};
inline Answer Code(std::string code) { return Answer{.code = std::move(code), .members = Json::object()}; }

// The audit steps, run with the port's lock held on a found, matched and
// refreshed binding.
Answer Prepare(Binding& binding, const Json& prepare);
Answer Commit(const Json& committed);
Answer ReceiptStored(const Json& receipt);
Answer Reconcile(const Json& reconcile);

// The protocol code of an audit failure.
std::string AuditCode(const Error& err);

}  // namespace zolt::sessionimport::detail
