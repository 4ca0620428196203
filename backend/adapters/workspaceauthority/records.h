#pragma once
// The records of the workspace authority: what binds one runtime session of
// the engine to one directory, what names such a binding afterwards, and the
// fixed errors callers turn into error codes of the same text.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"

namespace zolt::workspaceauthority {

// Compared by identity; callers turn them into error codes of the same text.
extern const Error ErrUnbound;               // "workspace_unbound" (never returned by the service)
extern const Error ErrOwnerChanged;          // "workspace_owner_changed"
extern const Error ErrConfirmationDenied;    // "workspace_confirmation_denied"
extern const Error ErrAuthorityUnavailable;  // "workspace_authority_unavailable"
extern const Error ErrDirectoryChanged;      // "workspace_directory_changed"
extern const Error ErrAuthorityBusy;         // "workspace_authority_busy"

// What a directory is, beyond its path. All four are lowercase hexadecimal
// without leading zeros ("0" for zero): the device and inode number, and,
// because inode numbers are reused once a directory is deleted, its birth time
// (nanoseconds since the epoch; "0" where the file system keeps none) and the
// file system's id. JSON keys: volumeId, fileId, birthTime, filesystemId.
struct DirectoryIdentity {
  std::string volume_id;
  std::string file_id;
  std::string birth_time;
  std::string filesystem_id;

  bool operator==(const DirectoryIdentity&) const = default;
};

// JSON keys: incarnation, epoch.
struct PersistentIdentity {
  std::string incarnation;
  std::string epoch;

  bool operator==(const PersistentIdentity&) const = default;
};

// True when the incarnation is exactly 32 lowercase hexadecimal digits and the
// epoch the canonical decimal form of a non-zero unsigned 64-bit number.
bool ValidPersistentIdentity(const PersistentIdentity& identity);

// Who asks. Two identities are equal when all six values are.
struct Identity {
  std::string install_id;
  std::string actor_id;
  std::string organization_id;
  std::uint64_t revocation_generation = 0;
  PersistentIdentity persistent;

  bool operator==(const Identity&) const = default;
};

// The party behind a request. `current` tells whether it is still the current
// one; it is called with the service's lock held, so it must be cheap and must
// not call into the service.
struct Owner {
  Identity identity;
  std::function<bool()> current;
};

// JSON keys: runtimeSessionKey, sessionId, publicationId, requestId,
// requestGeneration.
struct Attempt {
  std::string runtime_session_key;
  std::string session_id;
  std::string publication_id;
  std::string request_id;
  std::uint64_t request_generation = 0;
};

// True when each text has 1 to 256 bytes without NUL, CR or LF and the
// generation is not 0.
bool ValidAttempt(const Attempt& attempt);

// JSON keys: attempt, candidateCwd, directoryIdentity.
struct ConfirmRequest {
  Attempt attempt;
  std::string candidate_cwd;
  DirectoryIdentity directory_identity;
};

// A session bound to a directory. A confirmed binding carries proof version 2
// and the signature of its frame (see BindingFrame); a native one only the
// session id, binding id, cwd and directory identity. JSON keys, in this
// order: sessionId, publicationId, bindingId, cwd, directoryIdentity,
// installId, actorId, organizationId, revocationGeneration, proofVersion,
// persistentIdentity, proof.
struct Binding {
  std::string session_id;
  std::string publication_id;
  std::string binding_id;
  std::string cwd;
  DirectoryIdentity directory_identity;
  std::string install_id;
  std::string actor_id;
  std::string organization_id;
  std::uint64_t revocation_generation = 0;
  std::uint32_t proof_version = 0;
  PersistentIdentity persistent;
  std::string proof;

  bool operator==(const Binding&) const = default;
};

// JSON keys: attempt, binding.
struct RestoreRequest {
  Attempt attempt;
  Binding binding;
};

// What the engine's runtime states about a native session. JSON keys:
// runtimeSessionKey, sessionId, requestId, requestGeneration, cwd.
struct RuntimeStatement {
  std::string runtime_session_key;
  std::string session_id;
  std::string request_id;
  std::uint64_t request_generation = 0;
  std::string cwd;
};

// Names a live binding when all five values equal those stored with it. JSON
// keys: runtimeSessionKey, sessionId, publicationId, bindingId,
// requestGeneration.
struct Reference {
  std::string runtime_session_key;
  std::string session_id;
  std::string publication_id;
  std::string binding_id;
  std::uint64_t request_generation = 0;

  bool operator==(const Reference&) const = default;
};

// The media grant exchange between the page and media access; the service
// itself does not read them. JSON keys: cwd, reference, requestGeneration,
// selectorId (left out when empty), beginSelector (left out when false).
struct MediaGrantRequest {
  std::string cwd;
  Reference reference;
  std::uint64_t request_generation = 0;
  std::string selector_id;
  bool begin_selector = false;
};

// JSON keys: selectorId, generation.
struct MediaGrantResult {
  std::string selector_id;
  std::uint64_t generation = 0;
};

// The binding as compact JSON in the key order above (the form that travels
// to the engine and back).
std::string EncodeBinding(const Binding& binding);
// The binding from that JSON. Unknown or duplicate keys, missing keys and
// values of the wrong type are refused with a decode error.
Result<Binding> DecodeBinding(std::string_view json);

// What is signed and verified for a binding: "zolt/session-workspace-binding/v2/"
// followed by the 64 lowercase hexadecimal digits of the SHA-256 of the
// binding's JSON with an empty proof (98 characters). Does not fail: a digest
// the crypto library cannot compute is a bug.
Result<std::string> BindingFrame(const Binding& binding);

}  // namespace zolt::workspaceauthority
