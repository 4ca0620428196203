#include "backend/adapters/workspaceauthority/records.h"

#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "backend/primitives/canonjson/decode.h"
#include "backend/primitives/canonjson/encode.h"
#include "backend/primitives/sha256/sha256.h"

namespace zolt::workspaceauthority {

const Error ErrUnbound = errors::New("workspace_unbound");
const Error ErrOwnerChanged = errors::New("workspace_owner_changed");
const Error ErrConfirmationDenied = errors::New("workspace_confirmation_denied");
const Error ErrAuthorityUnavailable = errors::New("workspace_authority_unavailable");
const Error ErrDirectoryChanged = errors::New("workspace_directory_changed");
const Error ErrAuthorityBusy = errors::New("workspace_authority_busy");

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kFramePrefix = "zolt/session-workspace-binding/v2/";
constexpr std::size_t kMaxAttemptText = 256;

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool ValidAttemptText(std::string_view text) {
  return !text.empty() && text.size() <= kMaxAttemptText &&
         text.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

Json BindingJson(const Binding& b) {
  Json json = Json::object();
  json["sessionId"] = b.session_id;
  json["publicationId"] = b.publication_id;
  json["bindingId"] = b.binding_id;
  json["cwd"] = b.cwd;
  Json identity = Json::object();
  identity["volumeId"] = b.directory_identity.volume_id;
  identity["fileId"] = b.directory_identity.file_id;
  identity["birthTime"] = b.directory_identity.birth_time;
  identity["filesystemId"] = b.directory_identity.filesystem_id;
  json["directoryIdentity"] = std::move(identity);
  json["installId"] = b.install_id;
  json["actorId"] = b.actor_id;
  json["organizationId"] = b.organization_id;
  json["revocationGeneration"] = b.revocation_generation;
  json["proofVersion"] = b.proof_version;
  Json persistent = Json::object();
  persistent["incarnation"] = b.persistent.incarnation;
  persistent["epoch"] = b.persistent.epoch;
  json["persistentIdentity"] = std::move(persistent);
  json["proof"] = b.proof;
  return json;
}

const Error ErrBindingShape = errors::New("workspace binding: missing key or value of the wrong type");

Result<std::string> Text(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return Fail(ErrBindingShape);
  return it->get<std::string>();
}

Result<std::uint64_t> Unsigned(const Json& object, const char* key, std::uint64_t max) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return Fail(ErrBindingShape);
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value <= max) return value;
  } else if (it->get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(it->get<std::int64_t>()) <= max) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return Fail(ErrBindingShape);
}

// Built once, then only read.
const canonjson::Schema& BindingSchema() {
  using canonjson::Schema;
  static const Schema schema = Schema::Object({
      {"sessionId"},
      {"publicationId"},
      {"bindingId"},
      {"cwd"},
      {"directoryIdentity", Schema::Object({{"volumeId"}, {"fileId"}, {"birthTime"}, {"filesystemId"}})},
      {"installId"},
      {"actorId"},
      {"organizationId"},
      {"revocationGeneration"},
      {"proofVersion"},
      {"persistentIdentity", Schema::Object({{"incarnation"}, {"epoch"}})},
      {"proof"},
  });
  return schema;
}

}  // namespace

bool ValidPersistentIdentity(const PersistentIdentity& identity) {
  if (identity.incarnation.size() != 32) return false;
  for (char c : identity.incarnation) {
    if (!IsLowerHex(c)) return false;
  }
  const std::string& epoch = identity.epoch;
  if (epoch.empty() || epoch.front() == '0') return false;
  for (char c : epoch) {
    if (c < '0' || c > '9') return false;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(epoch.data(), epoch.data() + epoch.size(), value);
  return ec == std::errc() && end == epoch.data() + epoch.size() && value != 0;
}

bool ValidAttempt(const Attempt& attempt) {
  return ValidAttemptText(attempt.runtime_session_key) && ValidAttemptText(attempt.session_id) &&
         ValidAttemptText(attempt.publication_id) && ValidAttemptText(attempt.request_id) &&
         attempt.request_generation != 0;
}

std::string EncodeBinding(const Binding& binding) {
  // Plain strings and integers only: the encoder has nothing to refuse.
  return canonjson::Encode(BindingJson(binding)).value();
}

Result<Binding> DecodeBinding(std::string_view json) {
  const Json doc = TRY(canonjson::DecodeStrict(json, {.schema = BindingSchema()}));
  if (!doc.is_object()) return Fail(ErrBindingShape);
  Binding b;
  b.session_id = TRY(Text(doc, "sessionId"));
  b.publication_id = TRY(Text(doc, "publicationId"));
  b.binding_id = TRY(Text(doc, "bindingId"));
  b.cwd = TRY(Text(doc, "cwd"));
  const auto identity = doc.find("directoryIdentity");
  if (identity == doc.end() || !identity->is_object()) return Fail(ErrBindingShape);
  b.directory_identity.volume_id = TRY(Text(*identity, "volumeId"));
  b.directory_identity.file_id = TRY(Text(*identity, "fileId"));
  b.directory_identity.birth_time = TRY(Text(*identity, "birthTime"));
  b.directory_identity.filesystem_id = TRY(Text(*identity, "filesystemId"));
  b.install_id = TRY(Text(doc, "installId"));
  b.actor_id = TRY(Text(doc, "actorId"));
  b.organization_id = TRY(Text(doc, "organizationId"));
  b.revocation_generation =
      TRY(Unsigned(doc, "revocationGeneration", std::numeric_limits<std::uint64_t>::max()));
  b.proof_version =
      static_cast<std::uint32_t>(TRY(Unsigned(doc, "proofVersion", std::numeric_limits<std::uint32_t>::max())));
  const auto persistent = doc.find("persistentIdentity");
  if (persistent == doc.end() || !persistent->is_object()) return Fail(ErrBindingShape);
  b.persistent.incarnation = TRY(Text(*persistent, "incarnation"));
  b.persistent.epoch = TRY(Text(*persistent, "epoch"));
  b.proof = TRY(Text(doc, "proof"));
  return b;
}

Result<std::string> BindingFrame(const Binding& binding) {
  Binding unsigned_binding = binding;
  unsigned_binding.proof.clear();
  return std::string(kFramePrefix) + sha256::Sha256Hex(EncodeBinding(unsigned_binding));
}

}  // namespace zolt::workspaceauthority
