#include "backend/modules/sidecar/gatewaysecret/gateway_secret.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/atomicfile/atomicfile.h"
#include "backend/primitives/bindingsafe/boundary.h"
#include "backend/primitives/datafile/datafile.h"
#include "backend/primitives/sys/file.h"

namespace zolt::sidecar::gatewaysecret {
namespace {

namespace fs = std::filesystem;

fs::path SecretPath(const fs::path& dir) { return dir / kSecretFileName; }

enum class Restrict { kNo, kYes };

// The stored secret trimmed of white space; nullopt when there is no file. The
// file must be a regular file of ours, reached without a final link; with
// Restrict::kYes one that others may read is made owner-only through the
// descriptor first.
Result<std::optional<std::string>> ReadSecret(const fs::path& dir, Restrict restrict) {
  const fs::path path = SecretPath(dir);
  auto opened = sys::OpenWithoutWaiting(path, O_RDONLY | O_NOFOLLOW);
  if (!opened) {
    if (errors::Is(opened.error(), errors::ErrNotExist)) return std::optional<std::string>();
    return Fail(opened.error());
  }
  sys::File file = std::move(*opened);
  const struct ::stat info = TRY(file.Stat());
  TRY(datafile::Refuse(info, path));
  if (info.st_uid != ::geteuid()) {
    return Fail(Error(std::make_shared<const PathError>("open", path.native(), secretfile::ErrNotOwned)));
  }
  if (restrict == Restrict::kYes) {
    // Reading the secret matters more than the repair; the app host's
    // start-up sweep reports a file that stays open to others.
    (void)secretfile::RestrictOpenFile(file);
  }
  const std::string content = TRY(file.ReadAll());
  return std::optional<std::string>(std::string(ascii::TrimSpace(content)));
}

Result<void> RemoveSecret(const fs::path& dir) {
  auto removed = sys::Remove(SecretPath(dir));
  if (!removed && !errors::Is(removed.error(), errors::ErrNotExist)) return removed;
  return Ok();
}

Result<void> WriteSecret(const fs::path& dir, std::string_view secret) {
  auto written = atomicfile::AtomicWriteFunc(
      SecretPath(dir), [&](sys::File& temp) { return temp.Write(secret); },
      {.unique_temp = true, .fsync = true, .private_file = true});
  // The new secret is in place even when the directory's flush failed.
  if (!written && errors::As<atomicfile::PublishedError>(written.error()) != nullptr) return Ok();
  return written;
}

}  // namespace

GatewaySecretAPI::GatewaySecretAPI(fs::path dir) : dir_(std::move(dir)) {}

bindingsafe::BoundAnswer GatewaySecretAPI::Get() {
  const std::lock_guard lock(mu_);
  return bindingsafe::Boundary("GatewaySecretAPI.Get", [&]() -> Result<std::string> {
    return TRY(ReadSecret(dir_, Restrict::kYes)).value_or("");
  });
}

bindingsafe::BoundAnswer GatewaySecretAPI::Set(std::string secret) {
  const std::lock_guard lock(mu_);
  return bindingsafe::Boundary("GatewaySecretAPI.Set", [&]() -> Result<void> {
    const std::string_view trimmed = ascii::TrimSpace(secret);
    if (trimmed.empty()) return RemoveSecret(dir_);
    return WriteSecret(dir_, trimmed);
  });
}

bindingsafe::BoundAnswer GatewaySecretAPI::Clear() {
  const std::lock_guard lock(mu_);
  return bindingsafe::Boundary("GatewaySecretAPI.Clear", [&]() -> Result<void> { return RemoveSecret(dir_); });
}

GatewaySecretStatusDto GatewaySecretStatus(const fs::path& agent_home) {
  GatewaySecretStatusDto status{.store = std::string(kStoreFile)};
  auto secret = ReadSecret(agent_home, Restrict::kNo);
  if (!secret) {
    status.kind = kStatusFileError;
  } else if (secret->has_value() && !(*secret)->empty()) {
    status.kind = kStatusAvailable;
  } else {
    status.kind = kStatusMissing;
  }
  return status;
}

secretfile::SweepResult HardenStoredGatewaySecret(const fs::path& agent_home) {
  if (agent_home.empty()) return {};
  return secretfile::SweepPaths({SecretPath(agent_home)});
}

}  // namespace zolt::sidecar::gatewaysecret
