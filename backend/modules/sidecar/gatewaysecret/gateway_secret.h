#pragma once
// The gateway secret: a text the user sets for the engine's gateway from the
// page, kept in the agent home as the owner-only file `gateway-token` (not the
// engine's own `gateway.token`). The page reads, sets and clears it through
// GatewaySecretAPI; the engine information reports its status; the app host
// restricts the file to its owner at start-up.
//
//   GatewaySecretAPI secrets(agent_home);
//   bindingsafe::BoundAnswer answer = secrets.Set("  s3cret\n");   // stores "s3cret"
//   GatewaySecretStatusDto status = GatewaySecretStatus(agent_home);  // {"kind":"available","store":"file"}
//
// The file is opened without following a final link and only as a regular file
// owned by this user; writes replace it whole, so a reader sees the old or the
// new secret, never a part. Nothing here logs.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "backend/primitives/secretfile/secretfile.h"

namespace zolt::bindingsafe {
struct BoundAnswer;
}

namespace zolt::sidecar::gatewaysecret {

inline constexpr std::string_view kSecretFileName = "gateway-token";

// The kinds of GatewaySecretStatusDto::kind, and its only store.
inline constexpr std::string_view kStatusAvailable = "available";    // Non-blank text stored.
inline constexpr std::string_view kStatusMissing = "missing";        // No file, or only white space.
inline constexpr std::string_view kStatusFileError = "file_error";   // The file exists but cannot be read.
inline constexpr std::string_view kStoreFile = "file";

struct GatewaySecretStatusDto {
  std::string kind{};
  std::string store{};
};

// {"kind": ..., "store": ...}, in that order, for any JSON type of nlohmann's.
template <typename Json>
void to_json(Json& j, const GatewaySecretStatusDto& dto) {
  j = Json::object();
  j["kind"] = dto.kind;
  j["store"] = dto.store;
}

// The bound object of the page. Each member holds the object's mutex for its
// whole run, so a Set and a Clear never interleave, and runs its body through
// the binding guard: a panic becomes the guard's "failed internally" error.
// Blocks on disk I/O; any thread.
class GatewaySecretAPI {
 public:
  explicit GatewaySecretAPI(std::filesystem::path dir);
  GatewaySecretAPI(const GatewaySecretAPI&) = delete;
  GatewaySecretAPI& operator=(const GatewaySecretAPI&) = delete;

  // "GatewaySecretAPI.Get": the stored secret trimmed of white space, "" when
  // none is stored. A file that others may read is first restricted to its
  // owner (a failure there does not stop the read). Errors: any read failure
  // but a missing file (a directory, a link, a file of another user, ...),
  // with "" as the result.
  bindingsafe::BoundAnswer Get();
  // "GatewaySecretAPI.Set": stores `secret` trimmed of white space, atomically
  // and owner-only; a secret that is only white space clears instead.
  // Errors: the write's or the removal's.
  bindingsafe::BoundAnswer Set(std::string secret);
  // "GatewaySecretAPI.Clear": removes the stored secret; none stored is no
  // failure. Errors: any other removal failure.
  bindingsafe::BoundAnswer Clear();

 private:
  const std::filesystem::path dir_;
  std::mutex mu_;  // Serializes the members.
};

// The status of the secret in `agent_home`; never fails: a file that cannot be
// read is "file_error". Does not wait for a GatewaySecretAPI's members; sees
// the file before or after a concurrent write, never a part of it.
GatewaySecretStatusDto GatewaySecretStatus(const std::filesystem::path& agent_home);

// Restricts `agent_home`/gateway-token to its owner when others may read it (a
// missing file is skipped): `repaired` counts the files restricted, `err` the
// failure. An empty path touches nothing and gives {0, none}.
secretfile::SweepResult HardenStoredGatewaySecret(const std::filesystem::path& agent_home);

}  // namespace zolt::sidecar::gatewaysecret
